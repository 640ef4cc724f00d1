#include "cloud/CloudText.h"

#include "model/ShownText.h"

#include <QDateTime>

namespace orvane {

QString translateCloudText(const QString& text) { return shownCloudText(text); }

QString translateCloudTextUtf8(const char* text) { return translateCloudText(QString::fromUtf8(text)); }

QString cloudLocalTimeText(const QString& serviceTime)
{
    // "yyyy-MM-dd" alone has no time of day to move into the local zone.
    if (serviceTime.size() <= 10)
        return serviceTime;
    QDateTime time = QDateTime::fromString(serviceTime, Qt::ISODateWithMs);
    if (!time.isValid())
        time = QDateTime::fromString(serviceTime, Qt::ISODate);
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) : serviceTime;
}

} // namespace orvane
