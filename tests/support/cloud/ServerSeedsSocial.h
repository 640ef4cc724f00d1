#pragma once

// The community's rows in the store of the stand-in's server side, as the service's own actions
// leave them: growth balances and ledger lines, shop products, orders and notifications.

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <vector>

namespace orvane::test {

class CloudServerBridge;
class TestCloudService;
struct CloudServiceUser;

// A user's growth balances.
struct GrowthSeed {
    qint64 points = 0;
    qint64 frozen = 0;
    qint64 reputation = 0;
    qint64 pendingReputation = 0;
    qint64 convertibleReputation = 0;
};

// Sets the user's balances in the store, without a ledger line (as an account carried over with
// them).
void setGrowth(TestCloudService& service, qint64 userId, const GrowthSeed& growth);
// The store's growth summary of the user, as "me" and the conversion answer carry it.
QJsonObject growthOf(CloudServerBridge& bridge, qint64 userId);

// A line of the ledger that moved `delta` points and `frozenDelta` frozen points at `at`; the
// balances move with it.
void addLedgerLine(CloudServerBridge& bridge, qint64 userId, qint64 delta, qint64 frozenDelta, const QString& note,
                   const QDateTime& at = QDateTime::currentDateTimeUtc());

// Shop products as an administrator loads them: records of the catalogue's "shop_products"
// ({"id", "name", "kind", "points", "stock", "description", "shipping_note", "shipping_regions",
// "image": a picture file's path}).
void loadProducts(CloudServerBridge& bridge, const QJsonArray& products);

struct OrderEventSeed {
    QString label;
    QString note;
    QDateTime at;
};

// An order as the shop leaves it once it reached `state` ("pending", "approved", "shipped",
// "completed", "cancelled", "rejected"). A pending order holds its points frozen.
struct OrderSeed {
    qint64 userId = 0;
    qint64 productId = 1;
    QString productName = QStringLiteral("商品");
    QString kind = QStringLiteral("physical");
    qint64 points = 30;
    QString state = QStringLiteral("pending");
    QJsonObject shipping;
    QString shippingNote;
    QString note;
    QString tracking;
    QDateTime createdAt = QDateTime::currentDateTimeUtc();
    std::vector<OrderEventSeed> events; // "已下单" at createdAt when empty
};
// The order's id.
qint64 addOrder(CloudServerBridge& bridge, const OrderSeed& order);
// The orders of the user, every state.
int orderCount(CloudServerBridge& bridge, qint64 userId);

// A notification of the user; its id. Later ones get larger ids and are listed first.
qint64 addNotification(CloudServerBridge& bridge, qint64 userId, const QString& title, const QString& body,
                       const QString& link = {}, const QDateTime& createdAt = QDateTime::currentDateTimeUtc(),
                       bool read = false);
void setNotificationRead(CloudServerBridge& bridge, qint64 id, bool read);

} // namespace orvane::test
