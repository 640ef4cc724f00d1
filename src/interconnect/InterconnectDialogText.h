#pragma once

// Small readers shared by the files of the interconnect window.

#include "cloud/CloudText.h"

#include <QJsonObject>
#include <QLatin1String>
#include <QString>

namespace orvane::interconnect_dialog {

inline QString text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

// An endpoint as the window names it: its label, or its client when it has none.
inline QString endpointLabel(const QJsonObject& record)
{
    return record.contains(QLatin1String("label")) ? text(record, "label") : text(record, "client");
}

// A Chinese text of the window, in the interface language at the moment it is shown.
inline QString tr_(const char* chinese)
{
    return translateCloudTextUtf8(chinese);
}

} // namespace orvane::interconnect_dialog
