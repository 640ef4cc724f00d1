// The community: the points ledger, the shop and its orders, notifications and reputation
// conversion. Mutations that carry a "request_key" answer a repeated key with the first answer
// and change nothing again.

#include "support/cloud/CloudServiceRoutes.h"

#include "support/cloud/CloudServiceState.h"

#include <QDateTime>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace orvane::test {

namespace {

using Reply = CloudServiceReply;

// Also the answer for an order that belongs to another user, because ownOrder gives the same
// nullptr for a foreign order as for an unknown one.
Reply notFound()
{
    return Reply::error(404, QStringLiteral("未找到。"), QStringLiteral("not_found"));
}

// A well-formed request that conflicts with the current state gets 409 here, such as too few
// points or a changed price. Input that is missing or malformed is answered with 400 by the
// handlers themselves.
Reply refused(const QString& text, const QString& code)
{
    return Reply::error(409, text, code);
}

QString now()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
}

// One page of `records` as the community lists answer it.
Reply listPage(const CloudCommunityStore& store, const CloudRouteCall& call, const QJsonArray& records)
{
    // An absent or empty "page" means page 1. Text that is not a number clears `valid` and ends in
    // the 404 below.
    const QString requested = QUrlQuery(call.request.query).queryItemValue(QStringLiteral("page"));
    bool valid = true;
    const qsizetype number = requested.isEmpty() ? 1 : requested.toLongLong(&valid);
    // At least one record per page, since a size of 0 would leave `start` at 0 for every page and
    // offer a next page without end.
    const qsizetype size = std::max(store.pageSize, 1);
    const qsizetype start = (number - 1) * size;
    // Page 1 is valid even when there are no records, so an empty list answers 200. Later pages
    // must hold something: with 40 records and a size of 20, page 3 starts at 40 and is refused.
    if (!valid || number < 1 || (number > 1 && start >= records.size()))
        return Reply::error(404, QStringLiteral("无效页面。"), QStringLiteral("invalid_page"));
    QJsonArray results;
    for (qsizetype i = start; i < std::min(records.size(), start + size); ++i)
        results.append(records.at(i));
    QJsonObject answer{{QStringLiteral("results"), results}};
    // With 45 records and a size of 20, page 2 ends at 40 and links to page 3, while page 3 would
    // end at 60 and has no next. The link is the request path with only "page" in its query. On
    // the last page `emptyTextNext` chooses between an empty string and null, so clients can be
    // tried against both forms.
    if (start + size < records.size())
        answer.insert(QStringLiteral("next"), QStringLiteral("%1?page=%2").arg(call.request.path).arg(number + 1));
    else
        answer.insert(QStringLiteral("next"), store.emptyTextNext ? QJsonValue(QString()) : QJsonValue());
    // The total over all pages, not the number of records in this one.
    if (!store.omitCount)
        answer.insert(QStringLiteral("count"), records.size());
    return Reply::json(200, answer);
}

// Finds the caller's order by the id in the path. The result points at the stored order itself, so
// cancelOrder and afterSales change the store by writing through it.
QJsonObject* ownOrder(CloudServiceState& state, const CloudRouteCall& call)
{
    for (QJsonObject& order : state.community.orders) {
        // The path parameter is text while an id may be a JSON number, so both are compared as
        // text: id 7 matches "7".
        if (order.value(QLatin1String("id")).toVariant().toString() == call.params.value(0)
            && order.value(QLatin1String("user_id")).toInteger() == call.userId)
            return &order;
    }
    return nullptr;
}

// Replaces the whole "growth" object. Callers therefore start from communityGrowth, change single
// fields and pass everything back; a partial object would drop the user's other values.
void setGrowth(CloudServiceUser& user, const QJsonObject& growth)
{
    user.extra.insert(QStringLiteral("growth"), growth);
}

// Runs `mutation` once per key: a repeated key answers what the first request was answered.
Reply onceByKey(CloudServiceState& state, const CloudRouteCall& call, const std::function<Reply()>& mutation)
{
    // A request without a key is refused before the mutation runs, so nothing has changed at that
    // point.
    const QString key = requestJson(call.request).value(QLatin1String("request_key")).toString();
    if (key.isEmpty())
        return Reply::error(400, QStringLiteral("缺少请求标识。"), QStringLiteral("request_key_missing"));
    // The key counts per user and path: user 5 redeeming product 7 with key "abc" gets
    // "5|/api/v1/shop/products/7/redeem/|abc", and the same key on another product is a new
    // request. Path and key go into one arg() call, so a "%1" inside the path cannot be taken for
    // a placeholder.
    const QString slot = QStringLiteral("%1|%2|%3").arg(call.userId).arg(call.request.path, key);
    const auto known = state.community.keyedAnswers.find(slot);
    if (known != state.community.keyedAnswers.end())
        return known->second;
    // Refusals are stored like successes. A redeem that failed with "out_of_stock" keeps failing
    // under its key even after the stock has grown; a new attempt needs a new key.
    const Reply reply = mutation();
    state.community.keyedAnswers.emplace(slot, reply);
    return reply;
}

// A user without ledger entries gets an empty first page rather than a 404, as listPage accepts
// page 1 of an empty list.
Reply ledger(CloudServiceState& state, const CloudRouteCall& call)
{
    return listPage(state.community, call, state.community.ledger[call.userId]);
}

Reply products(CloudServiceState& state, const CloudRouteCall& call)
{
    return listPage(state.community, call, state.community.products);
}

// Filters by user before paging, so "count" and the page borders cover the caller's orders alone.
// New orders come last, as redeem appends them.
Reply orders(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonArray summaries;
    for (const QJsonObject& order : state.community.orders) {
        if (order.value(QLatin1String("user_id")).toInteger() != call.userId)
            continue;
        QJsonObject summary;
        // Only these fields go into the list; shipping, events and after-sales requests are left
        // to orderDetails. A field the order lacks is left out, because inserting an undefined
        // value into a QJsonObject adds no key.
        for (const char* key : {"id", "product_name", "state_label", "points", "created_at"})
            summary.insert(QLatin1String(key), order.value(QLatin1String(key)));
        summaries.append(summary);
    }
    return listPage(state.community, call, summaries);
}

Reply orderDetails(CloudServiceState& state, const CloudRouteCall& call)
{
    const QJsonObject* order = ownOrder(state, call);
    return order ? Reply::json(200, *order) : notFound();
}

Reply notifications(CloudServiceState& state, const CloudRouteCall& call)
{
    return listPage(state.community, call, state.community.notifications[call.userId]);
}

// The price the client saw must still hold; points move from available to frozen until the order
// is settled or cancelled.
Reply redeem(CloudServiceState& state, const CloudRouteCall& call)
{
    // Every check comes before the first write, so a refusal leaves points, stock and orders as
    // they were. Keep that order when adding a check.
    return onceByKey(state, call, [&]() -> Reply {
        const QJsonObject body = requestJson(call.request);
        QJsonArray& shop = state.community.products;
        qsizetype index = -1;
        // The loop runs to the end, so if two products share an id the last one is taken.
        for (qsizetype i = 0; i < shop.size(); ++i) {
            if (shop.at(i).toObject().value(QLatin1String("id")).toVariant().toString() == call.params.value(0))
                index = i;
        }
        CloudServiceUser* user = state.user(call.userId);
        if (index < 0 || !user)
            return notFound();
        // toObject() gives a copy. The lowered stock reaches the shop only through the replace()
        // further down.
        QJsonObject product = shop.at(index).toObject();
        const double price = product.value(QLatin1String("points")).toDouble();
        // A missing or non-numeric "expected_points" becomes -1 and so differs from any price of 0
        // or more. A default of 0 would let such a request pass for a free product.
        if (body.value(QLatin1String("expected_points")).toDouble(-1) != price)
            return refused(QStringLiteral("商品价格已变化。"), QStringLiteral("price_changed"));
        if (product.value(QLatin1String("stock")).toInt() < 1)
            return refused(QStringLiteral("商品库存不足。"), QStringLiteral("out_of_stock"));
        QJsonObject growth = communityGrowth(*user);
        if (growth.value(QLatin1String("points")).toDouble() < price)
            return refused(QStringLiteral("可用积分不足。"), QStringLiteral("insufficient_points"));
        // Only physical products need an address. For other kinds the shipping data is neither
        // checked nor stored.
        const bool physical = product.value(QLatin1String("kind")).toString() == QLatin1String("physical");
        const QJsonObject shipping = body.value(QLatin1String("shipping")).toObject();
        if (physical && shipping.value(QLatin1String("address")).toString().isEmpty())
            return Reply::error(400, QStringLiteral("请填写收货信息。"), QStringLiteral("shipping_missing"));

        // With 500 points, none frozen and a price of 120, this leaves 380 available and 120
        // frozen. The sum stays the same, which lets cancelOrder reverse the step exactly.
        growth.insert(QStringLiteral("points"), growth.value(QLatin1String("points")).toDouble() - price);
        growth.insert(QStringLiteral("frozen_points"), growth.value(QLatin1String("frozen_points")).toDouble() + price);
        setGrowth(*user, growth);
        product.insert(QStringLiteral("stock"), product.value(QLatin1String("stock")).toInt() - 1);
        shop.replace(index, product);
        // The order keeps its own copy of the price and product name, so a later change in the
        // shop does not alter what a cancellation gives back. "can_cancel" is the flag cancelOrder
        // checks. "can_request_after_sales" is not set here, and afterSales reads a missing flag
        // as false.
        QJsonObject order{{QStringLiteral("id"), state.community.nextOrderId++},
                          {QStringLiteral("user_id"), call.userId},
                          {QStringLiteral("product_name"), product.value(QLatin1String("name"))},
                          {QStringLiteral("state"), QStringLiteral("pending")},
                          {QStringLiteral("state_label"), QStringLiteral("待审核")},
                          {QStringLiteral("points"), price},
                          {QStringLiteral("created_at"), now()},
                          {QStringLiteral("tracking"), QString()},
                          {QStringLiteral("shipping_note"), product.value(QLatin1String("shipping_note"))},
                          {QStringLiteral("note"), QString()},
                          {QStringLiteral("events"), QJsonArray{QJsonObject{{QStringLiteral("created_at"), now()},
                                                                            {QStringLiteral("label"), QStringLiteral("已下单")},
                                                                            {QStringLiteral("note"), QString()}}}},
                          {QStringLiteral("after_sales"), QJsonArray()},
                          {QStringLiteral("can_cancel"), true}};
        if (physical)
            order.insert(QStringLiteral("shipping"), shipping);
        state.community.orders.push_back(order);
        return Reply::json(201, order);
    });
}

// Takes no "request_key". The cleared "can_cancel" flag does that work: a repeated cancel gets
// 409, and the points are returned only once.
Reply cancelOrder(CloudServiceState& state, const CloudRouteCall& call)
{
    QJsonObject* order = ownOrder(state, call);
    CloudServiceUser* user = state.user(call.userId);
    if (!order || !user)
        return notFound();
    if (!order->value(QLatin1String("can_cancel")).toBool())
        return refused(QStringLiteral("订单已无法取消。"), QStringLiteral("not_cancellable"));
    // The price comes from the order, not from the product, so exactly the amount frozen by redeem
    // moves back: 380 available and 120 frozen become 500 and 0.
    const double price = order->value(QLatin1String("points")).toDouble();
    QJsonObject growth = communityGrowth(*user);
    growth.insert(QStringLiteral("points"), growth.value(QLatin1String("points")).toDouble() + price);
    growth.insert(QStringLiteral("frozen_points"), growth.value(QLatin1String("frozen_points")).toDouble() - price);
    setGrowth(*user, growth);
    order->insert(QStringLiteral("state"), QStringLiteral("cancelled"));
    order->insert(QStringLiteral("state_label"), QStringLiteral("已取消"));
    order->insert(QStringLiteral("can_cancel"), false);
    return Reply::json(200, *order);
}

Reply afterSales(CloudServiceState& state, const CloudRouteCall& call)
{
    return onceByKey(state, call, [&]() -> Reply {
        QJsonObject* order = ownOrder(state, call);
        if (!order)
            return notFound();
        // A missing flag counts as false, so an order accepts a request only while the flag is
        // explicitly true.
        if (!order->value(QLatin1String("can_request_after_sales")).toBool())
            return refused(QStringLiteral("该订单不能申请售后。"), QStringLiteral("after_sales_closed"));
        const QJsonObject body = requestJson(call.request);
        const QString kind = body.value(QLatin1String("kind")).toString();
        const QString reason = body.value(QLatin1String("reason")).toString();
        // The reason must have 5 to 500 UTF-16 units, both ends included, and is counted without
        // trimming.
        if ((kind != QLatin1String("refund") && kind != QLatin1String("replacement")) || reason.size() < 5
            || reason.size() > 500)
            return Reply::error(400, QStringLiteral("售后类型或原因无效。"), QStringLiteral("invalid_after_sales"));
        // toArray() returns a copy, so the longer list has to be inserted into the order again.
        QJsonArray requests = order->value(QLatin1String("after_sales")).toArray();
        requests.append(QJsonObject{{QStringLiteral("kind"), kind},
                                    {QStringLiteral("state"), QStringLiteral("pending")},
                                    {QStringLiteral("reason"), reason}});
        order->insert(QStringLiteral("after_sales"), requests);
        // Closes the order to further requests. onceByKey stops only repeats of the same key; this
        // flag stops a second request under a new one.
        order->insert(QStringLiteral("can_request_after_sales"), false);
        return Reply::json(201, *order);
    });
}

// Marks the notifications of `call`'s user whose id is `id` (all of them when empty) read.
Reply markRead(CloudServiceState& state, const CloudRouteCall& call, const QString& id)
{
    // A reference to the stored list, so the replace() calls below take effect in the store.
    QJsonArray& list = state.community.notifications[call.userId];
    bool found = false;
    for (qsizetype i = 0; i < list.size(); ++i) {
        QJsonObject notification = list.at(i).toObject();
        if (!id.isEmpty() && notification.value(QLatin1String("id")).toVariant().toString() != id)
            continue;
        found = true;
        // Only an explicit null counts as unread. A time already set is kept, so reading twice
        // does not move it, and a notification without the field stays without it.
        if (notification.value(QLatin1String("read_at")).isNull())
            notification.insert(QStringLiteral("read_at"), now());
        list.replace(i, notification);
    }
    // With an empty id the answer is ok even if the user has no notifications. A given id must
    // match at least one.
    return found || id.isEmpty() ? Reply::json(200, QJsonObject{{QStringLiteral("ok"), true}}) : notFound();
}

// Whole blocks of convertible reputation become points; reputation and level stay.
Reply convert(CloudServiceState& state, const CloudRouteCall& call)
{
    return onceByKey(state, call, [&]() -> Reply {
        CloudServiceUser* user = state.user(call.userId);
        if (!user)
            return notFound();
        QJsonObject growth = communityGrowth(*user);
        // A block size that is missing or not a number counts as 100.
        const double block = growth.value(QLatin1String("conversion_block")).toInt(100);
        const double convertible = growth.value(QLatin1String("convertible_reputation")).toDouble();
        // Rounds down to whole blocks: 250 convertible with a block of 100 gives 200 and leaves
        // 50. With 99 the result is 0, which is below one block and refused.
        const double converted = std::floor(convertible / block) * block;
        if (converted < block)
            return refused(QStringLiteral("可转换威望不足。"), QStringLiteral("nothing_to_convert"));
        // Each unit of reputation becomes one point. Only the convertible part shrinks;
        // "reputation" itself is not touched.
        growth.insert(QStringLiteral("convertible_reputation"), convertible - converted);
        growth.insert(QStringLiteral("points"), growth.value(QLatin1String("points")).toDouble() + converted);
        setGrowth(*user, growth);
        return Reply::json(200, QJsonObject{{QStringLiteral("converted"), converted}, {QStringLiteral("growth"), growth}});
    });
}

} // namespace

// Lays the user's stored "growth" over a full set of defaults, so readers find each of these
// fields even for a user with none stored. It returns a copy; a change lasts only once setGrowth
// writes it back.
QJsonObject communityGrowth(const CloudServiceUser& user)
{
    QJsonObject growth{{QStringLiteral("is_administrator"), false},
                       {QStringLiteral("level"), 1},
                       {QStringLiteral("level_label"), QStringLiteral("新手")},
                       {QStringLiteral("reputation"), 0},
                       {QStringLiteral("points"), 0},
                       {QStringLiteral("frozen_points"), 0},
                       {QStringLiteral("pending_reputation"), 0},
                       {QStringLiteral("convertible_reputation"), 0},
                       {QStringLiteral("progress"), 0},
                       {QStringLiteral("next_threshold"), 100},
                       {QStringLiteral("conversion_block"), 100}};
    const QJsonObject own = user.extra.value(QLatin1String("growth")).toObject();
    // Stored values win key by key: a user with only "points" set to 500 keeps level 1 and a block
    // of 100. Keys unknown to the defaults are carried over too.
    for (auto it = own.begin(); it != own.end(); ++it)
        growth.insert(it.key(), it.value());
    return growth;
}

// Appends to `routes` and leaves existing entries alone. The handlers take the user from
// `call.userId` without checking it, so these routes need SignedIn. The "{id}" of a path arrives
// as `params.value(0)`.
void addCommunityRoutes(std::vector<CloudRoute>& routes)
{
    using enum CloudRouteAccess;
    routes.push_back({"GET", QStringLiteral("/api/v1/growth/ledger/"), SignedIn, ledger, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/growth/convert/"), SignedIn, convert, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/shop/products/"), SignedIn, products, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/shop/products/{id}/redeem/"), SignedIn, redeem, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/shop/orders/"), SignedIn, orders, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/shop/orders/{id}/"), SignedIn, orderDetails, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/shop/orders/{id}/cancel/"), SignedIn, cancelOrder, false});
    routes.push_back({"POST", QStringLiteral("/api/v1/shop/orders/{id}/after-sales/"), SignedIn, afterSales, false});
    routes.push_back({"GET", QStringLiteral("/api/v1/notifications/"), SignedIn, notifications, false});
    // The empty id makes markRead cover all of the user's notifications.
    routes.push_back({"POST", QStringLiteral("/api/v1/notifications/read-all/"), SignedIn,
                      [](CloudServiceState& state, const CloudRouteCall& call) { return markRead(state, call, {}); },
                      false});
    // Has one path segment more than "read-all/", so the two patterns cannot match the same path.
    routes.push_back({"POST", QStringLiteral("/api/v1/notifications/{id}/read/"), SignedIn,
                      [](CloudServiceState& state, const CloudRouteCall& call) {
                          return markRead(state, call, call.params.value(0));
                      },
                      false});
}

} // namespace orvane::test
