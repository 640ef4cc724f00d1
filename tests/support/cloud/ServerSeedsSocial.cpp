/*
 * Seeds growth balances, ledger lines, shop products, orders and notifications, and reads some of
 * them back for checks. Where the server has a function for the job, it is called first and the
 * row it wrote is then re-dated, since tests need times in the past; balances and orders are
 * written with plain SQL. Functions that write several dependent rows do so in one transaction,
 * ended by an explicit commit. Times are stored as milliseconds since the epoch.
 */
#include "support/cloud/ServerSeedsSocial.h"

#include "contract/catalog/Catalog.h"
#include "contract/social/Community.h"
#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"
#include "support/cloud/TestCloudService.h"

#include <QJsonDocument>

#include <stdexcept>

namespace orvane::test {

namespace {

namespace json = server::json;

std::int64_t msOf(const QDateTime& at)
{
    return at.toMSecsSinceEpoch();
}

// The server's JSON and Qt's are different types, so the object crosses over as serialized text.
QJsonObject qtJson(const json::object& object)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(json::serialize(object))).object();
}

std::string compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

} // namespace

void setGrowth(TestCloudService& service, qint64 userId, const GrowthSeed& growth)
{
    CloudServerBridge& bridge = service.server();
    {
        server::Store::Lease lease = bridge.store().connection();
        // Replaces the five amounts rather than adding to them, whether or not the user already
        // has a row, so calling it twice with the same seed leaves the same balance. No ledger
        // line is written, so the ledger need not add up to these amounts.
        lease->exec("INSERT INTO growth_balances (user_id, points, frozen_points, reputation, pending_reputation, "
                    "convertible_reputation, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET "
                    "points = excluded.points, frozen_points = excluded.frozen_points, reputation = excluded.reputation, "
                    "pending_reputation = excluded.pending_reputation, "
                    "convertible_reputation = excluded.convertible_reputation, updated_at = excluded.updated_at",
                    {std::int64_t{userId}, std::int64_t{growth.points}, std::int64_t{growth.frozen},
                     std::int64_t{growth.reputation}, std::int64_t{growth.pendingReputation},
                     std::int64_t{growth.convertibleReputation}, server::nowMs()});
    }
}

QJsonObject growthOf(CloudServerBridge& bridge, qint64 userId)
{
    server::Store::Lease lease = bridge.store().connection();
    return qtJson(server::growthSummary(*lease, userId));
}

void addLedgerLine(CloudServerBridge& bridge, qint64 userId, qint64 delta, qint64 frozenDelta, const QString& note,
                   const QDateTime& at)
{
    server::Store::Lease lease = bridge.store().connection();
    server::SqlTransaction transaction(*lease);
    // Goes through the server's own recording, with both deltas and the note; the three other
    // amounts of the change stay zero.
    server::recordGrowth(*lease, userId, server::GrowthChange{"reward", delta, frozenDelta, 0, 0, 0, note.toStdString(), {}});
    // The line just recorded is found as the user's highest ledger id, which is why this follows
    // recordGrowth within the same transaction. Its time is then moved to `at`.
    lease->exec("UPDATE growth_ledger SET created_at = ? WHERE id = (SELECT MAX(id) FROM growth_ledger WHERE user_id = ?)",
                {msOf(at), std::int64_t{userId}});
    transaction.commit();
}

void loadProducts(CloudServerBridge& bridge, const QJsonArray& products)
{
    // The catalogue import takes an object, so the array is wrapped under "shop_products" and
    // passed as text from Qt's JSON to the server's.
    const json::value parsed = json::parse(QJsonDocument(QJsonObject{{QStringLiteral("shop_products"), products}})
                                               .toJson(QJsonDocument::Compact)
                                               .toStdString());
    server::importCatalog(bridge.services(), parsed.as_object());
}

qint64 addOrder(CloudServerBridge& bridge, const OrderSeed& order)
{
    server::Store::Lease lease = bridge.store().connection();
    server::SqlTransaction transaction(*lease);
    // Serves as both created_at and updated_at, so the order looks untouched since it was placed,
    // even when its events are later.
    const std::int64_t created = msOf(order.createdAt);
    // RETURNING hands back the new id from the insert itself; the events below need it as their
    // order_id.
    const std::int64_t id =
        lease
            ->queryOne("INSERT INTO shop_orders (user_id, product_id, product_name, kind, points, state, shipping, "
                       "shipping_note, note, tracking, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                       "RETURNING id",
                       {std::int64_t{order.userId}, std::int64_t{order.productId}, order.productName.toStdString(),
                        order.kind.toStdString(), std::int64_t{order.points}, order.state.toStdString(),
                        compact(order.shipping), order.shippingNote.toStdString(), order.note.toStdString(),
                        order.tracking.toStdString(), created, created})
            ->integer(0);
    // A copy, because `order` is const and an order seeded without events is given one here, dated
    // at its creation. Events that were passed in are stored as they are, with nothing added.
    std::vector<OrderEventSeed> events = order.events;
    if (events.empty())
        events.push_back(OrderEventSeed{QStringLiteral("已下单"), {}, order.createdAt});
    for (const OrderEventSeed& event : events)
        lease->exec("INSERT INTO shop_order_events (order_id, label, note, created_at) VALUES (?, ?, ?, ?)",
                    {id, event.label.toStdString(), event.note.toStdString(), msOf(event.at)});
    // A pending order adds its points to what is already frozen: 30 frozen and an order of 50 give
    // 80, and a user without a balance row gets one with 50 frozen. Orders in another state leave
    // the balance alone. Since setGrowth overwrites frozen_points, it has to be called before
    // this, not after.
    if (order.state == QLatin1String("pending")) {
        // What the redeem froze; the ledger's line of it is left out.
        lease->exec("INSERT INTO growth_balances (user_id, frozen_points, updated_at) VALUES (?, ?, ?) "
                    "ON CONFLICT (user_id) DO UPDATE SET frozen_points = growth_balances.frozen_points + excluded.frozen_points",
                    {std::int64_t{order.userId}, std::int64_t{order.points}, server::nowMs()});
    }
    transaction.commit();
    return id;
}

int orderCount(CloudServerBridge& bridge, qint64 userId)
{
    server::Store::Lease lease = bridge.store().connection();
    return static_cast<int>(
        lease->queryOne("SELECT COUNT(*) FROM shop_orders WHERE user_id = ?", {std::int64_t{userId}})->integer(0));
}

qint64 addNotification(CloudServerBridge& bridge, qint64 userId, const QString& title, const QString& body,
                       const QString& link, const QDateTime& createdAt, bool read)
{
    server::Store::Lease lease = bridge.store().connection();
    server::SqlTransaction transaction(*lease);
    server::notifyUser(*lease, userId, title.toStdString(), body.toStdString(), link.toStdString());
    // The id is read back as the user's highest one, inside the transaction that holds the new
    // notification.
    const std::int64_t id =
        lease->queryOne("SELECT MAX(id) FROM notifications WHERE user_id = ?", {std::int64_t{userId}})->integer(0);
    lease->exec("UPDATE notifications SET created_at = ? WHERE id = ?", {msOf(createdAt), id});
    // Copies created_at, so it must come after the update that sets it; otherwise read_at would
    // keep the time of the insert instead of `createdAt`.
    if (read)
        lease->exec("UPDATE notifications SET read_at = created_at WHERE id = ?", {id});
    transaction.commit();
    return id;
}

void setNotificationRead(CloudServerBridge& bridge, qint64 id, bool read)
{
    server::Store::Lease lease = bridge.store().connection();
    // Marking as read uses the current time, unlike addNotification, and marking as unread clears
    // it to NULL. An unknown id changes nothing and is not reported.
    if (read)
        lease->exec("UPDATE notifications SET read_at = ? WHERE id = ?", {server::nowMs(), std::int64_t{id}});
    else
        lease->exec("UPDATE notifications SET read_at = NULL WHERE id = ?", {std::int64_t{id}});
}

} // namespace orvane::test
