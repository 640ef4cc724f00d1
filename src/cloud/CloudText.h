#pragma once

#include "model/InterfaceLanguage.h"

#include <QString>

namespace orvane {

// A cloud-interface text, or a text the service passes on (a reader's words on a work it could
// not read), in the interface's language: shownCloudText, which prefers the cloud interface's rows.
QString translateCloudText(const QString& text);
QString translateCloudTextUtf8(const char* text);

// A date and time the service sent (ISO 8601, usually UTC) as local "yyyy-MM-dd HH:mm:ss"; a bare
// date, or a text that is no such time, stays as it is.
QString cloudLocalTimeText(const QString& serviceTime);

} // namespace orvane
