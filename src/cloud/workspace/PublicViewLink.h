#pragma once

#include <QJsonObject>
#include <QString>

class QUrl;

namespace orvane {

// The address of a work's public page, or the empty text when the work does not allow public
// viewing. The service's own "public_view_url" wins when it is a usable absolute http(s) address
// (the service knows its public address; the program may reach it by another). Without one, a
// work whose "public_preview" is true has its page at "/view/<id>/" on `serviceBase`, the
// program's service address, as a service that does not send the field serves it. A work in the
// trash ("deleted_at" set) or without a UUID id has none. Pure and safe from any thread.
QString publicViewLink(const QJsonObject& asset, const QUrl& serviceBase);

} // namespace orvane
