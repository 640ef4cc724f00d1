#pragma once

#include "model/InterfaceLanguage.h"

#include <QString>

namespace orvane {

// The English form of a Chinese cloud-interface text when the English interface is on, else the
// text unchanged. Texts filled in from templates are found through the table's rows with
// placeholders; unknown texts stay Chinese. Safe from any thread.
QString translateCloudText(const QString& text);
QString translateCloudTextUtf8(const char* text);

// A date and time the service sent (ISO 8601, usually UTC) as local "yyyy-MM-dd HH:mm:ss"; a bare
// date, or a text that is no such time, stays as it is.
QString cloudLocalTimeText(const QString& serviceTime);

} // namespace orvane
