/*
 * Turns service records about members into role names, presence lines and device icons. The
 * software functions look up a client's entry and keep a missing entry apart from an entry whose
 * state is not usable. The status line is built from those words after the record has passed
 * through parsePresenceReply.
 */
#include "cloud/workspace/WorkspacePresence.h"

#include "cloud/CloudText.h"
#include "cloud/OnlinePermissions.h"

#include <QJsonArray>
#include <QPainter>
#include <QPen>
#include <QPixmap>
#include <QStringList>

namespace orvane {

namespace {

// The first software entry of `client`; an empty object when there is none.
QJsonObject softwareEntry(const QJsonObject& presence, const QString& client, bool* found)
{
    // A missing or non-array member reads as an empty array and a non-object element as an empty
    // object, so malformed input finds nothing instead of failing.
    for (const QJsonValue& value : presence.value(QLatin1String("software")).toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue name = entry.value(QLatin1String("client"));
        if (name.isString() && name.toString() == client) {
            *found = true;
            return entry;
        }
    }
    *found = false;
    return QJsonObject();
}

} // namespace

QString cloudRoleLabel(const QString& role, const QString& serverLabel)
{
    struct Role {
        const char* key;
        const char* text;
    };
    static constexpr Role kRoles[] = {{"super_administrator", "超级管理员"},
                                      {"administrator", "管理员"},
                                      {"moderator", "版主"},
                                      {"member", "会员"},
                                      {"guest", "游客"}};
    for (const Role& known : kRoles) {
        if (role == QLatin1String(known.key))
            return translateCloudTextUtf8(known.text);
    }
    // The service names every role it uses; a key it sent no label for is shown as it came.
    return serverLabel.isEmpty() ? role : translateCloudText(serverLabel);
}

QString presenceSoftwareState(const QJsonObject& presence, const QString& client)
{
    bool found = false;
    const QJsonObject entry = softwareEntry(presence, client, &found);
    if (!found)
        return QString();
    const QJsonValue state = entry.value(QLatin1String("state"));
    // A state that is not text becomes unknown, the value presenceDeviceIcon paints amber.
    return state.isString() ? state.toString() : QStringLiteral("unknown");
}

QString presenceSoftwareLabel(const QJsonObject& presence, const QString& client)
{
    bool found = false;
    const QJsonObject entry = softwareEntry(presence, client, &found);
    if (!found)
        return QStringLiteral("—");
    // A missing or non-text state reads as empty text here, which matches no word and ends at the
    // last return.
    const QString state = entry.value(QLatin1String("state")).toString();
    if (state == QLatin1String("open"))
        return translateCloudTextUtf8("开启");
    if (state == QLatin1String("closed"))
        return translateCloudTextUtf8("关闭");
    if (state == QLatin1String("unreported"))
        return translateCloudTextUtf8("未上报");
    return translateCloudTextUtf8("未知");
}

QString presenceStatusText(const QJsonObject& record)
{
    // The reads below go to filtered, not to record, so the line shows only what
    // parsePresenceReply returned.
    const QJsonObject filtered =
        parsePresenceReply(record, record.value(QLatin1String("permissions")).toObject());
    QStringList parts;
    const QJsonValue online = filtered.value(QLatin1String("online"));
    // A missing or non-boolean value adds no part rather than counting as offline.
    if (online.isBool())
        parts.push_back(translateCloudTextUtf8(online.toBool() ? "在线" : "离线"));
    const QString desktop = presenceSoftwareLabel(filtered, QLatin1String(kDesktopClient));
    // The dash is presenceSoftwareLabel's mark for a missing entry; if the two texts differed, a
    // client without an entry would appear in the line.
    if (desktop != QStringLiteral("—"))
        parts.push_back(QStringLiteral("PC ") + desktop);
    const QString mobile = presenceSoftwareLabel(filtered, QLatin1String(kMobileClient));
    if (mobile != QStringLiteral("—"))
        parts.push_back(translateCloudTextUtf8("手机 ") + mobile);
    return parts.join(QStringLiteral(" · "));
}

QIcon presenceDeviceIcon(bool phone, const QString& state)
{
    QPixmap pixmap(48, 48);
    // 48 device pixels at ratio 2 give a logical area of 24 by 24, the units of the coordinates
    // below.
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    const QColor colour = state == QLatin1String("open")      ? QColor(0x36, 0xc8, 0x78)
                          : state == QLatin1String("unknown") ? QColor(0xd7, 0xab, 0x55)
                                                              : QColor(0x8b, 0x98, 0xa9);
    {
        // The inner block destroys the painter, which ends the painting before the pixmap goes
        // into the icon.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colour, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        if (phone) {
            painter.drawRoundedRect(QRectF(6, 2, 12, 20), 2, 2);
            painter.drawLine(QPointF(10, 5), QPointF(14, 5));
            painter.drawLine(QPointF(11, 19), QPointF(13, 19));
        } else {
            painter.drawRoundedRect(QRectF(2, 3, 20, 14), 1.5, 1.5);
            painter.drawLine(QPointF(12, 17), QPointF(12, 21));
            painter.drawLine(QPointF(7, 21), QPointF(17, 21));
        }
    }
    QIcon icon;
    icon.addPixmap(pixmap, QIcon::Normal);
    // Without a pixmap for the disabled mode QIcon derives a greyed one, and the colour of the
    // state would be lost.
    icon.addPixmap(pixmap, QIcon::Disabled);
    return icon;
}

} // namespace orvane
