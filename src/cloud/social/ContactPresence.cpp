/*
 * Turns the JSON the service sends about people and their devices into what the contact views
 * show: a presence state, short texts, an avatar icon and a group row. A person's object is first
 * reduced to a ContactPresence, and presenceText words that result, so the order of checks in one
 * must fit the flags set by the other. Nothing is kept between calls. Missing or mistyped fields
 * fall back to false or empty text rather than fail.
 */
#include "cloud/social/ContactPresence.h"

#include "cloud/CloudText.h"

#include <QJsonArray>
#include <QPainter>
#include <QPixmap>
#include <QTreeWidget>

namespace orvane {

ContactPresence contactPresence(const QJsonObject& person)
{
    ContactPresence presence;
    const QJsonValue online = person.value(QLatin1String("online"));
    if (online.isBool()) {
        presence.online = online.toBool();
        presence.known = true;
        return presence;
    }
    // Qt tells an explicit null from a missing key, which is undefined, so a person without
    // "online" passes this test and is judged by the endpoints below.
    if (online.isNull()) {
        presence.hidden = true;
        return presence;
    }
    const QJsonArray endpoints = person.value(QLatin1String("endpoints")).toArray();
    for (const QJsonValue& endpoint : endpoints) {
        if (endpoint.toObject().value(QLatin1String("online")).toBool(false)) {
            presence.online = true;
            presence.known = true;
            return presence;
        }
    }
    // Devices listed and none of them online: the person is offline, not of unknown presence.
    presence.known = !endpoints.isEmpty();
    return presence;
}

ContactPresence contactPresence(const QJsonObject& person, bool serviceReachable)
{
    ContactPresence presence = contactPresence(person);
    if (!serviceReachable) {
        presence.known = false;
        presence.online = false;
    }
    return presence;
}

QString presenceText(const ContactPresence& presence)
{
    // Tested first because a hidden presence also has `known` false and would otherwise read as
    // not fetched.
    if (presence.hidden)
        return translateCloudTextUtf8("状态未公开");
    if (presence.known)
        return presence.online ? translateCloudTextUtf8("在线") : translateCloudTextUtf8("离线");
    return translateCloudTextUtf8("状态未获取");
}

QString contactDisplayName(const QJsonObject& person)
{
    const QString display = person.value(QLatin1String("display_name")).toString();
    return display.isEmpty() ? person.value(QLatin1String("username")).toString() : display;
}

QString endpointStatusText(const QJsonObject& endpoint)
{
    // "connectable" outranks "online": a device that is online but not connectable gets the middle
    // text, and one with neither flag counts as offline.
    if (endpoint.value(QLatin1String("connectable")).toBool(false))
        return translateCloudTextUtf8("在线");
    if (endpoint.value(QLatin1String("online")).toBool(false))
        return translateCloudTextUtf8("暂不可连接");
    return translateCloudTextUtf8("离线");
}

QIcon contactAvatarIcon(const QString& text, bool online, bool phone)
{
    QPixmap pixmap(64, 64);
    // With a ratio of 2 the 64 pixels span 32 logical units, so all coordinates below stay within
    // 0 to 32. It must be set before the painter starts.
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x42, 0x61, 0x7a));
    painter.drawEllipse(QRectF(1, 1, 28, 28));
    painter.setPen(QColor(0xe5, 0xed, 0xf7));
    painter.setBrush(Qt::NoBrush);
    if (phone) {
        painter.drawRoundedRect(QRectF(10, 5, 11, 19), 2, 2);
        painter.drawPoint(QPointF(15, 21));
    } else {
        QFont font = painter.font();
        font.setPixelSize(14);
        font.setBold(true);
        painter.setFont(font);
        // A letter outside the basic plane keeps both halves.
        const qsizetype length = !text.isEmpty() && text.front().isHighSurrogate() ? 2 : 1;
        painter.drawText(QRectF(1, 1, 28, 28), Qt::AlignCenter, text.left(length).toUpper());
    }
    // The dot is drawn last, over the lower right edge of the disc, and its dark outline sets it
    // off from the disc.
    painter.setPen(QPen(QColor(0x30, 0x37, 0x43), 2));
    painter.setBrush(online ? QColor(0x36, 0xc8, 0x78) : QColor(0x7d, 0x88, 0x98));
    painter.drawEllipse(QRectF(22, 22, 8, 8));
    // Painting ends before the pixmap is copied into the icon, so that no painter is still active
    // on the shared pixels.
    painter.end();
    return QIcon(pixmap);
}

QTreeWidgetItem* makeGroupItem(QTreeWidget* tree, const QString& key, const QString& title)
{
    // The constructor appends the row to the tree, which then owns it. Spanning and expanding
    // below act through the view, so they need the row to be in the tree already.
    auto* item = new QTreeWidgetItem(tree);
    item->setText(0, title);
    item->setData(0, Qt::UserRole + 1, key);
    item->setFlags(Qt::ItemIsEnabled);
    item->setFirstColumnSpanned(true);
    QFont font = item->font(0);
    font.setBold(true);
    item->setFont(0, font);
    item->setExpanded(true);
    return item;
}

} // namespace orvane
