// The community: the growth ledger and reputation conversion, the shop with its orders (review,
// shipping, settlement, cancellation, after-sales) and the notifications the service writes.
//
// An order freezes its points when it is placed; approving it spends them, rejecting or
// cancelling it gives them back; an accepted refund credits them again. Every movement is a line
// of the ledger.

#include "contract/Listing.h"
#include "contract/social/Community.h"

#include "contract/Services.h"
#include "contract/social/SocialRoutes.h"
#include "contract/teams/Organisation.h"
#include "store/Store.h"

#include <algorithm>
#include <functional>

namespace orvane::server {

namespace {

// One order state as stored in the database and as shown to users. Both views point at the string
// literals of kOrderStates, which live as long as the program, so nothing here owns memory.
struct OrderState {
    std::string_view key;
    std::string_view label;
};
// The keys are the exact strings kept in shop_orders.state and compared throughout the order code.
// A new state needs an entry here and also a look at reviewAllows, cancelOrder, afterSalesOpen and
// the filter of reviewQueue, which spell the keys out themselves.
constexpr OrderState kOrderStates[] = {
    {"pending", "待审核"}, {"approved", "已通过"},  {"shipped", "已发货"},
    {"completed", "已完成"}, {"cancelled", "已取消"}, {"rejected", "已拒绝"},
};

// Looks the key up by a linear scan. "shipped" gives 已发货, while a state missing from the table
// comes back unchanged, so a record always has some label to show.
std::string stateLabel(std::string_view state)
{
    for (const OrderState& known : kOrderStates) {
        if (known.key == state)
            return std::string(known.label);
    }
    return std::string(state);
}

// Where an administrator may move an order from each state.
bool reviewAllows(std::string_view from, std::string_view to)
{
    // Shipping may be skipped, since approved leads straight to completed as well. Nothing leads
    // out of completed, cancelled or rejected, and cancelled is no target here because cancelOrder
    // handles it. A state string the table does not know matches no branch and is refused.
    return (from == "pending" && (to == "approved" || to == "rejected")) || (from == "approved" && to == "shipped")
        || ((from == "approved" || from == "shipped") && to == "completed");
}

// Runs a community mutation once per ("request_key", user, path): its writes and the answer it
// gave are committed together, and a repeat of the key gets that first answer again, a refusal
// (4xx) included, with "Idempotent-Replayed: true". A request without a key is refused (400).
// `mutation` runs inside the transaction and answers with a reply or throws ApiError.
Reply onceByRequestKey(Services& services, Request& request,
                       const std::function<Reply(SqlConnection&, const json::object& body)>& mutation)
{
    const json::object body = request.jsonBody();
    const std::string key = textOf(body, "request_key");
    // The length is counted in bytes, so 128 bytes pass and 129 are refused. This happens before
    // any row is read or written, so such a refusal is not stored as an answer.
    if (key.empty() || key.size() > 128)
        throw ApiError(400, "缺少请求标识。", "request_key_missing");
    const std::int64_t user = request.caller.userId;
    // The lease is declared before the transaction because locals are destroyed in reverse order:
    // the transaction has to end while the connection is still held.
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // The path is part of the lookup, so one key sent to two different orders or products counts
    // as two requests. A hit returns before the mutation is called, which is what keeps a retried
    // redemption from taking points twice.
    if (const std::optional<SqlRow> stored = lease->queryOne(
            "SELECT status, body FROM community_replies WHERE user_id = ? AND path = ? AND request_key = ?",
            {user, request.path, key})) {
        // Status and body are all that is stored, so a header set by a mutation would be missing
        // from the replay. Whatever the client needs must be in the body.
        Reply replay;
        replay.status = static_cast<int>(stored->integer(0));
        replay.body = stored->text(1);
        replay.headers.emplace_back("Idempotent-Replayed", "true");
        return replay;
    }
    // A refusal keeps nothing of what the mutation wrote, but is itself the key's answer.
    lease->exec("SAVEPOINT community_mutation");
    Reply reply;
    try {
        // A mutation has to throw its refusals. A 4xx reply that it returns instead goes through
        // the release below, and what it had written up to then is committed with the answer.
        reply = mutation(*lease, body);
        lease->exec("RELEASE SAVEPOINT community_mutation");
    } catch (const ApiError& error) {
        // Server errors are not remembered: the exception leaves before the commit, no answer is
        // stored, and the client may try again with the same key.
        if (error.status() >= 500)
            throw;
        // Rolling back to the savepoint undoes the mutation's writes but keeps the outer
        // transaction open, so the refusal can still be inserted and committed below.
        lease->exec("ROLLBACK TO SAVEPOINT community_mutation");
        reply = Reply::error(error.status(), error.detail(), error.code());
    }
    // Same rule for a 5xx reply that was returned and not thrown: leaving without commit drops the
    // mutation's writes and keeps the key free for another attempt.
    if (reply.status >= 500)
        return reply;
    lease->exec("INSERT INTO community_replies (user_id, path, request_key, status, body, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?)",
                {user, request.path, key, std::int64_t{reply.status}, reply.body, nowMs()});
    transaction.commit();
    return reply;
}

// These limits are compared with utf16Length, not with the byte size of the string, and are
// inclusive: a reason of exactly 5 or exactly 500 passes.
constexpr std::int64_t kMaxShippingField = 100;
constexpr std::int64_t kMaxAddress = 500;
constexpr std::int64_t kMinReason = 5;
constexpr std::int64_t kMaxReason = 500;
constexpr std::int64_t kMaxReviewText = 500;

// Shared by anyOrder and ownOrder, so a missing order and somebody else's order give the very same
// answer. Being noreturn, it lets both callers dereference their optional after the check.
[[noreturn]] void orderNotFound()
{
    throw ApiError(404, "未找到订单。", "not_found");
}

// Puts the first 16 characters of the hash into the path, so a new picture gets a new address.
// productImage insists on exactly that length; the two must change together.
std::string imageUrl(std::int64_t productId, std::string_view sha256)
{
    return "/api/v1/shop/products/" + std::to_string(productId) + "/image/" + std::string(sha256.substr(0, 16)) + "/";
}

// The order of these columns is a contract: productJson and redeem read them by position, for
// example 3 for the price and 7 for the regions. Insert a column in the middle and both read the
// wrong values; append it instead.
constexpr const char* kProductColumns =
    "id, name, kind, points, stock, description, shipping_note, shipping_regions, image_sha256";

json::object productJson(const SqlRow& row)
{
    // A product without a picture gets an empty image_url, so the key is present in every record.
    return json::object{{"id", row.integer(0)},
                        {"name", row.text(1)},
                        {"kind", row.text(2)},
                        {"points", row.integer(3)},
                        {"stock", row.integer(4)},
                        {"description", row.text(5)},
                        {"shipping_note", row.text(6)},
                        {"shipping_regions", row.text(7)},
                        {"image_url", row.isNull(8) ? std::string() : imageUrl(row.integer(0), row.text(8))}};
}

// One row of shop_orders. Name, kind, points and shipping note are the order's own copies taken by
// redeem, so cancelling or refunding returns what was charged then, even if the product's price
// has changed since.
struct Order {
    std::int64_t id = 0;
    std::int64_t userId = 0;
    std::int64_t productId = 0;
    std::string productName;
    std::string kind;
    std::int64_t points = 0;
    std::string state;
    std::string shipping;
    std::string shippingNote;
    std::string note;
    std::string tracking;
    std::int64_t createdAt = 0;
};

// Must list the columns in the order in which Order declares its fields, because orderOf fills the
// struct by position. A new column has to be added at the same place in all three.
constexpr const char* kOrderColumns =
    "id, user_id, product_id, product_name, kind, points, state, shipping, shipping_note, note, tracking, created_at";

Order orderOf(const SqlRow& row)
{
    return Order{row.integer(0), row.integer(1), row.integer(2), row.text(3), row.text(4),  row.integer(5),
                 row.text(6),    row.text(7),    row.text(8),    row.text(9), row.text(10), row.integer(11)};
}

std::optional<Order> findOrder(SqlConnection& connection, std::string_view idText)
{
    // Text that is not an acceptable id is treated like an id without a row, so callers answer 404
    // in both cases and need no separate check.
    const std::optional<std::int64_t> id = canonicalDecimal(idText, 1);
    if (!id)
        return std::nullopt;
    const std::optional<SqlRow> row =
        connection.queryOne(std::string("SELECT ") + kOrderColumns + " FROM shop_orders WHERE id = ?", {*id});
    return row ? std::optional<Order>(orderOf(*row)) : std::nullopt;
}

// The order a review route names.
Order anyOrder(SqlConnection& connection, const Request& request)
{
    std::optional<Order> order = findOrder(connection, request.params.at(0));
    if (!order)
        orderNotFound();
    return *order;
}

// The caller's own order; anybody else's is unknown to them.
Order ownOrder(SqlConnection& connection, const Request& request)
{
    std::optional<Order> order = findOrder(connection, request.params.at(0));
    if (!order || order->userId != request.caller.userId)
        orderNotFound();
    return *order;
}

// An after-sales request may be made for a delivered order, once at a time, and not after one
// was accepted.
bool afterSalesOpen(SqlConnection& connection, const Order& order)
{
    if (order.state != "shipped" && order.state != "completed")
        return false;
    // A rejected request does not count, so the user may ask again after a refusal. An accepted
    // one closes the matter for good, whatever its kind: after an accepted replacement no refund
    // can be requested.
    return !connection.queryOne("SELECT 1 FROM shop_after_sales WHERE order_id = ? AND state IN ('pending', 'accepted')",
                                {order.id});
}

// Builds the full record from the given order plus its events and after-sales rows, which it
// queries itself. Inside a transaction it sees rows just written on the same connection, but the
// order's own fields are as old as the argument, so callers that changed the order pass it through
// reloadOrder first.
json::object orderJson(SqlConnection& connection, const Order& order)
{
    json::array events;
    for (const SqlRow& row : connection.query(
             "SELECT label, note, created_at FROM shop_order_events WHERE order_id = ? ORDER BY id", {order.id}))
        events.push_back(json::object{{"created_at", isoTime(row.integer(2), false)}, {"label", row.text(0)}, {"note", row.text(1)}});
    json::array afterSales;
    for (const SqlRow& row : connection.query(
             "SELECT kind, state, reason, decision_note FROM shop_after_sales WHERE order_id = ? ORDER BY id", {order.id}))
        afterSales.push_back(json::object{{"kind", row.text(0)}, {"state", row.text(1)}, {"reason", row.text(2)},
                                          {"decision_note", row.text(3)}});
    // The error code overload keeps a malformed stored address from throwing and making the whole
    // order unreadable. Anything that does not parse to an object is shown as an empty one, just
    // like an order that needs no delivery.
    boost::system::error_code error;
    json::value shipping = json::parse(order.shipping, error);
    return json::object{{"id", order.id},
                        {"product_id", order.productId},
                        {"product_name", order.productName},
                        {"kind", order.kind},
                        {"state", order.state},
                        {"state_label", stateLabel(order.state)},
                        {"points", order.points},
                        {"tracking", order.tracking},
                        {"shipping", !error && shipping.is_object() ? shipping : json::object{}},
                        {"shipping_note", order.shippingNote},
                        {"note", order.note},
                        {"created_at", isoTime(order.createdAt, false)},
                        {"events", std::move(events)},
                        {"after_sales", std::move(afterSales)},
                        {"can_cancel", order.state == "pending"},
                        {"can_request_after_sales", afterSalesOpen(connection, order)}};
}

// The row must exist, since the result is dereferenced without a check. Callers pass an id they
// have just read or inserted on the same connection.
Order reloadOrder(SqlConnection& connection, std::int64_t id)
{
    return orderOf(*connection.queryOne(std::string("SELECT ") + kOrderColumns + " FROM shop_orders WHERE id = ?", {id}));
}

// Adds a line to the order's history, which orderJson lists by id and so in the order of
// insertion. Call it before building the answer, or the answer lacks the newest step.
void addOrderEvent(SqlConnection& connection, std::int64_t orderId, std::string_view label, std::string_view note = {})
{
    connection.exec("INSERT INTO shop_order_events (order_id, label, note, created_at) VALUES (?, ?, ?, ?)",
                    {orderId, std::string(label), std::string(note), nowMs()});
}

// Writes the state without checking the transition and moves neither points nor stock. cancelOrder
// and reviewOrder check first and do the rest in the same transaction.
void setOrderState(SqlConnection& connection, std::int64_t orderId, std::string_view state)
{
    connection.exec("UPDATE shop_orders SET state = ?, updated_at = ? WHERE id = ?", {std::string(state), nowMs(), orderId});
}

// Gives every ledger line about an order the same reference, so its redemption, settlement,
// cancellation, rejection and refund can be matched up.
std::string orderReference(std::int64_t orderId)
{
    return "order:" + std::to_string(orderId);
}

// The review routes are registered for any signed-in user, so this check is what limits them to
// administrators. Each review handler calls it before it reads the body or the database.
bool mayReviewOrders(const Caller& caller)
{
    return caller.admin || isAdministratorRole(caller.role);
}

// One "?page=N" page of the caller's rows of `table` that pass `filter`, newest first.
Reply ownRows(Services& services, Request& request, std::string_view table, std::string_view columns,
              std::string_view filter, const std::function<json::object(const SqlRow&)>& rowJson)
{
    const std::int64_t me = request.caller.userId;
    ListQuery query;
    // The table, the filter and the columns become part of the SQL text, so they must be literals
    // from the code and never request data. The filter follows the user condition and therefore
    // has to be empty or begin with " AND".
    query.from = " FROM " + std::string(table) + " WHERE user_id = ?" + std::string(filter);
    query.params = {me};
    Store::Lease lease = services.store.connection();
    return Reply::json(200, pageOfRows(*lease, request, std::move(query), columns, "id DESC", rowJson));
}

// ---- growth ----

Reply ledger(Services& services, Request& request)
{
    // Reputation alone is not a movement of points; the ledger lists what changed points.
    return ownRows(services, request, "growth_ledger", "id, points_delta, frozen_delta, note, created_at, reputation_delta",
                   " AND (points_delta <> 0 OR frozen_delta <> 0)", [](const SqlRow& row) {
                       // The indexes follow the column list above, where reputation_delta comes
                       // last and is therefore number 5, although the record places it earlier.
                       return json::object{{"id", row.integer(0)},
                                           {"delta", row.integer(1)},
                                           {"frozen_delta", row.integer(2)},
                                           {"reputation_delta", row.integer(5)},
                                           {"note", row.text(3)},
                                           {"created_at", isoTime(row.integer(4), false)}};
                   });
}

Reply convert(Services& services, Request& request)
{
    return onceByRequestKey(services, request, [&](SqlConnection& connection, const json::object&) {
        const std::int64_t converted = convertReputation(connection, request.caller.userId);
        // Thrown inside the mutation, this refusal becomes the stored answer of the key. A user
        // who earns more reputation later needs a new key to convert it.
        if (converted == 0)
            throw ApiError(409, "可转换威望不足。", "nothing_to_convert");
        return Reply::json(200, json::object{{"converted", converted},
                                             {"growth", growthSummary(connection, request.caller.userId)}});
    });
}

// ---- shop ----

Reply products(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    ListQuery query;
    query.from = " FROM shop_products WHERE is_active = 1";
    // The id breaks ties between products with equal sort_order. Without it their order could
    // differ between two queries, and a product could show up on two pages or on none.
    return Reply::json(200, pageOfRows(*lease, request, std::move(query), kProductColumns, "sort_order, id", productJson));
}

Reply productImage(Services& services, Request& request)
{
    const std::optional<std::int64_t> id = canonicalDecimal(request.params.at(0), 1);
    const std::string& prefix = request.params.at(1);
    Store::Lease lease = services.store.connection();
    // There is no condition on is_active, so the picture of a product taken off the shop still
    // loads, for instance from a page opened earlier.
    const std::optional<SqlRow> row =
        id ? lease->queryOne("SELECT image_sha256, image_type FROM shop_products WHERE id = ? AND image_sha256 IS NOT NULL", {*id})
           : std::nullopt;
    // The address names the picture's content, so an old address never shows a newer picture.
    if (!row || prefix.size() != 16 || !row->text(0).starts_with(prefix))
        throw ApiError(404, "未找到。", "not_found");
    // The file is looked up by the full hash from the row; the prefix in the address merely has to
    // agree with it. A row whose file is gone answers 404 like an unknown product.
    const std::optional<std::filesystem::path> path = services.store.files().find(row->text(0));
    if (!path)
        throw ApiError(404, "未找到。", "not_found");
    std::error_code error;
    // On failure this overload returns the largest uintmax_t instead of throwing, so the error is
    // tested before the value is used as a size.
    const auto size = std::filesystem::file_size(*path, error);
    Reply reply = Reply::sendFile(FileReply{*path, static_cast<std::int64_t>(error ? 0 : size), {}}, row->text(1));
    // Caching for a year (31536000 seconds) without asking again works because the address
    // contains part of the content hash: other content means another address.
    reply.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    return reply;
}

// A JSON number may be held as a signed, unsigned or floating value, so each is compared in its
// own type. For a price of 300, both 300 and 300.0 match, while the string "300", null or a
// missing field do not, and redeem then answers price_changed.
bool samePoints(const json::value* expected, std::int64_t points)
{
    if (!expected)
        return false;
    if (expected->is_int64())
        return expected->as_int64() == points;
    if (expected->is_uint64())
        return expected->as_uint64() == static_cast<std::uint64_t>(points);
    if (expected->is_double())
        return expected->as_double() == static_cast<double>(points);
    return false;
}

// Splits a comma-separated list, trimming each part and dropping empty ones. "CN, US" gives CN
// from positions 0 to 2, then US from 3 to 6; start becomes 7, past the size of 6, and the loop
// ends. Empty text gives an empty list.
std::vector<std::string> regionsOf(std::string_view text)
{
    std::vector<std::string> regions;
    std::size_t start = 0;
    while (start <= text.size()) {
        // The minimum turns npos into the end of the text, so the last part is taken too. Without
        // it comma + 1 would wrap round to 0 and the loop would never end.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view part = trimBlanks(text.substr(start, comma - start));
        if (!part.empty())
            regions.emplace_back(part);
        start = comma + 1;
    }
    return regions;
}

// The shipping address of a physical product, trimmed; refuses what cannot be delivered.
json::object shippingOf(const json::object& body, std::string_view offeredRegions)
{
    const json::value* value = body.if_contains("shipping");
    // A missing or non-object "shipping" becomes an empty object, so it fails the check for empty
    // fields below with the same message as a blank form.
    const json::object shipping = value && value->is_object() ? value->as_object() : json::object{};
    const std::string region(trimBlanks(textOf(shipping, "region")));
    const std::string name(trimBlanks(textOf(shipping, "name")));
    const std::string contact(trimBlanks(textOf(shipping, "contact")));
    const std::string address(trimBlanks(textOf(shipping, "address")));
    if (region.empty() || name.empty() || contact.empty() || address.empty() || utf16Length(name) > kMaxShippingField
        || utf16Length(contact) > kMaxShippingField || utf16Length(address) > kMaxAddress || utf16Length(region) != 2)
        throw ApiError(400, "请填写收货信息。", "shipping_missing");
    // An empty list means the product has no regional limit. Otherwise the region must equal an
    // entry exactly, case included: "cn" is refused where "CN" is offered.
    const std::vector<std::string> offered = regionsOf(offeredRegions);
    if (!offered.empty() && std::find(offered.begin(), offered.end(), region) == offered.end())
        throw ApiError(400, "该地区暂不支持配送。", "region_not_supported");
    // Rebuilt from the four checked fields, so anything else the client put into the object is not
    // stored with the order.
    return json::object{{"region", region}, {"name", name}, {"contact", contact}, {"address", address}};
}

// The price the client showed must still hold; the points move from available to frozen.
Reply redeem(Services& services, Request& request)
{
    return onceByRequestKey(services, request, [&](SqlConnection& connection, const json::object& body) {
        const std::int64_t me = request.caller.userId;
        const std::optional<std::int64_t> id = canonicalDecimal(request.params.at(0), 1);
        const std::optional<SqlRow> row =
            id ? connection.queryOne(std::string("SELECT ") + kProductColumns + " FROM shop_products WHERE id = ? AND is_active = 1", {*id})
               : std::nullopt;
        if (!row)
            throw ApiError(404, "未找到商品。", "not_found");
        const std::string name = row->text(1);
        const std::string kind = row->text(2);
        const std::int64_t price = row->integer(3);
        // The checks run from the product to the price, stock, balance and address, and all of
        // them come before the first write. The first that fails decides which error the client
        // sees.
        if (!samePoints(body.if_contains("expected_points"), price))
            throw ApiError(409, "商品价格已变化。", "price_changed");
        if (row->integer(4) < 1)
            throw ApiError(409, "商品库存不足。", "out_of_stock");
        // Refuses early with a plain message. recordGrowth below still guards the balance itself,
        // at the moment it is moved.
        if (growthSummary(connection, me).at("points").as_int64() < price)
            throw ApiError(409, "可用积分不足。", "insufficient_points");
        const json::object shipping = kind == "physical" ? shippingOf(body, row->text(7)) : json::object{};

        // This update settles who gets the last item. The stock read above may be out of date, but
        // the condition lets the row change only while stock is left, and a count of 0 means
        // somebody else was quicker.
        if (connection.exec("UPDATE shop_products SET stock = stock - 1 WHERE id = ? AND stock > 0", {*id}) == 0)
            throw ApiError(409, "商品库存不足。", "out_of_stock");
        const std::int64_t now = nowMs();
        // The order is inserted before the points move because the ledger line needs its id.
        // Price, name and shipping note are copied from the product row, so later edits to the
        // product leave the order alone.
        const std::int64_t orderId =
            connection
                .queryOne("INSERT INTO shop_orders (user_id, product_id, product_name, kind, points, state, shipping, "
                          "shipping_note, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'pending', ?, ?, ?, ?) RETURNING id",
                          {me, *id, name, kind, price, json::serialize(shipping), row->text(6), now, now})
                ->integer(0);
        // With 500 points available and a price of 300, this leaves 200 available and 300 frozen;
        // the sum stays 500 until the order is approved, rejected or cancelled.
        recordGrowth(connection, me, GrowthChange{"redeem", -price, price, 0, 0, 0, "兑换：" + name, orderReference(orderId)});
        addOrderEvent(connection, orderId, "已下单");
        // Reads the row back because the insert leaves out note and tracking, whose values come
        // from the table.
        return Reply::json(201, orderJson(connection, reloadOrder(connection, orderId)));
    });
}

Reply orders(Services& services, Request& request)
{
    return ownRows(services, request, "shop_orders", "id, product_name, state, points, created_at", "", [](const SqlRow& row) {
        return json::object{{"id", row.integer(0)},
                            {"product_name", row.text(1)},
                            {"state", row.text(2)},
                            {"state_label", stateLabel(row.text(2))},
                            {"points", row.integer(3)},
                            {"created_at", isoTime(row.integer(4), false)}};
    });
}

Reply orderDetails(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    return Reply::json(200, orderJson(*lease, ownOrder(*lease, request)));
}

// A cancelled order answers a repeated cancel as it is: the client sends no key with a cancel.
Reply cancelOrder(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Order order = ownOrder(*lease, request);
    // Returns before any write, so a second cancel neither returns the points nor raises the stock
    // again. Leaving without commit loses nothing.
    if (order.state == "cancelled")
        return Reply::json(200, orderJson(*lease, order));
    // Once approved, the frozen points are spent and there is nothing left to release, so only a
    // pending order can be cancelled. The can_cancel field of orderJson states the same rule and
    // must change with this one.
    if (order.state != "pending")
        throw ApiError(409, "订单已无法取消。", "not_cancellable");
    setOrderState(*lease, order.id, "cancelled");
    lease->exec("UPDATE shop_products SET stock = stock + 1 WHERE id = ?", {order.productId});
    // The exact reverse of redeem: for an order of 300, 300 points leave the frozen balance and
    // become available again, and the item taken from stock was put back above.
    recordGrowth(*lease, order.userId,
                 GrowthChange{"cancel", order.points, -order.points, 0, 0, 0, "取消订单：" + order.productName,
                              orderReference(order.id)});
    addOrderEvent(*lease, order.id, "已取消");
    json::object answer = orderJson(*lease, reloadOrder(*lease, order.id));
    transaction.commit();
    return Reply::json(200, answer);
}

Reply afterSales(Services& services, Request& request)
{
    return onceByRequestKey(services, request, [&](SqlConnection& connection, const json::object& body) {
        const Order order = ownOrder(connection, request);
        // Checked in the same transaction as the insert. Once the request is in, the answer
        // already reports can_request_after_sales as false.
        if (!afterSalesOpen(connection, order))
            throw ApiError(409, "该订单不能申请售后。", "after_sales_closed");
        const std::string kind = textOf(body, "kind");
        const std::string reason(trimBlanks(textOf(body, "reason")));
        if ((kind != "refund" && kind != "replacement") || utf16Length(reason) < kMinReason || utf16Length(reason) > kMaxReason)
            throw ApiError(400, "售后类型或原因无效。", "invalid_after_sales");
        connection.exec("INSERT INTO shop_after_sales (order_id, kind, state, reason, created_at) VALUES (?, ?, 'pending', ?, ?)",
                        {order.id, kind, reason, nowMs()});
        addOrderEvent(connection, order.id, "申请售后", kind == "refund" ? "退款" : "换货");
        return Reply::json(201, orderJson(connection, reloadOrder(connection, order.id)));
    });
}

// ---- order review (administrators) ----

// Orders that wait for an administrator: not yet settled or delivered, or with an open
// after-sales request; oldest first.
Reply reviewQueue(Services& services, Request& request)
{
    if (!mayReviewOrders(request.caller))
        throwForbidden();
    Store::Lease lease = services.store.connection();
    ListQuery query;
    // The second condition brings a completed order back into the queue while a request on it is
    // undecided. The filter takes no request data, so no parameters are bound.
    query.from = " FROM shop_orders WHERE state IN ('pending', 'approved', 'shipped') OR id IN "
                 "(SELECT order_id FROM shop_after_sales WHERE state = 'pending')";
    return Reply::json(200, pageOfRows(*lease, request, std::move(query), kOrderColumns, "id", [&](const SqlRow& row) {
        const Order order = orderOf(row);
        json::object record = orderJson(*lease, order);
        record["user_id"] = order.userId;
        // The name is looked up for each row on the leased connection. If the user's row no longer
        // exists, the record has no username but keeps the user_id.
        if (const std::optional<SqlRow> user = lease->queryOne("SELECT username FROM users WHERE id = ?", {order.userId}))
            record["username"] = user->text(0);
        return record;
    }));
}

// Returns the trimmed text, so a note made of blanks counts as empty, which the review handlers
// treat as not given.
std::string reviewText(const json::object& body, std::string_view key)
{
    const std::string text(trimBlanks(textOf(body, key)));
    if (utf16Length(text) > kMaxReviewText)
        throwBadRequest("说明过长。", "invalid_request");
    return text;
}

// Moves an order on: approval spends the frozen points, rejection gives them back; shipping and
// completion only record the step. Asking for the state the order is in changes nothing.
Reply reviewOrder(Services& services, Request& request)
{
    if (!mayReviewOrders(request.caller))
        throwForbidden();
    const json::object body = request.jsonBody();
    const std::string state = textOf(body, "state");
    const std::string note = reviewText(body, "note");
    const std::string tracking = reviewText(body, "tracking");
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Order order = anyOrder(*lease, request);
    // A repeated request ends here, which keeps a second approval from spending the points twice.
    // A note or tracking text sent along with an unchanged state is not stored either.
    if (order.state == state)
        return Reply::json(200, orderJson(*lease, order));
    if (!reviewAllows(order.state, state))
        throw ApiError(409, "订单当前状态不能变更为该状态。", "invalid_transition");
    setOrderState(*lease, order.id, state);
    // Empty fields leave the stored text alone, so completing an order without a tracking value
    // keeps the one entered when it was shipped.
    if (!note.empty())
        lease->exec("UPDATE shop_orders SET note = ? WHERE id = ?", {note, order.id});
    if (!tracking.empty())
        lease->exec("UPDATE shop_orders SET tracking = ? WHERE id = ?", {tracking, order.id});
    const std::string reference = orderReference(order.id);
    // Only the frozen side moves, because the available points already fell at redemption. With
    // 200 available and 300 frozen, approving an order of 300 leaves 200 and 0.
    if (state == "approved")
        recordGrowth(*lease, order.userId,
                     GrowthChange{"settle", 0, -order.points, 0, 0, 0, "订单已通过：" + order.productName, reference});
    // Can be reached only from pending, when the points are still frozen: 200 available and 300
    // frozen become 500 and 0, and the item goes back into stock as in cancelOrder.
    if (state == "rejected") {
        recordGrowth(*lease, order.userId,
                     GrowthChange{"reject", order.points, -order.points, 0, 0, 0, "订单未通过：" + order.productName, reference});
        lease->exec("UPDATE shop_products SET stock = stock + 1 WHERE id = ?", {order.productId});
    }
    addOrderEvent(*lease, order.id, stateLabel(state), note);
    // Written in the same transaction as the change, so the user is not told of a step that was
    // not kept.
    notifyUser(*lease, order.userId, "订单" + stateLabel(state),
               "“" + order.productName + "”的订单" + stateLabel(state) + "。" + (note.empty() ? "" : note));
    json::object answer = orderJson(*lease, reloadOrder(*lease, order.id));
    transaction.commit();
    return Reply::json(200, answer);
}

// Decides the order's open after-sales request; an accepted refund credits the points again.
Reply reviewAfterSales(Services& services, Request& request)
{
    if (!mayReviewOrders(request.caller))
        throwForbidden();
    const json::object body = request.jsonBody();
    const json::value* accept = body.if_contains("accept");
    // The decision must be an explicit true or false. A missing field or the string "true" is
    // refused and not taken as a rejection.
    if (!accept || !accept->is_bool())
        throwBadRequest("请求格式无效。", "invalid_request");
    const std::string note = reviewText(body, "note");
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const Order order = anyOrder(*lease, request);
    // afterSalesOpen allows one open request at a time, so this normally finds one row at most;
    // the ordering makes the oldest win in any case. Once decided it no longer matches, so a
    // repeated decision gets 409 and cannot credit twice.
    const std::optional<SqlRow> open = lease->queryOne(
        "SELECT id, kind FROM shop_after_sales WHERE order_id = ? AND state = 'pending' ORDER BY id LIMIT 1", {order.id});
    if (!open)
        throw ApiError(409, "没有待处理的售后申请。", "no_after_sales");
    const bool accepted = accept->as_bool();
    lease->exec("UPDATE shop_after_sales SET state = ?, decision_note = ?, decided_at = ? WHERE id = ?",
                {std::string(accepted ? "accepted" : "rejected"), note, nowMs(), open->integer(0)});
    const std::string label = accepted ? "售后已受理" : "售后已拒绝";
    // The frozen change is 0 here because a request needs a shipped or completed order, and both
    // come after approval, where the frozen points were spent. An order of 300 adds 300 available
    // points. An accepted replacement moves none.
    if (accepted && open->text(1) == "refund")
        recordGrowth(*lease, order.userId,
                     GrowthChange{"refund", order.points, 0, 0, 0, 0, "售后退款：" + order.productName,
                                  orderReference(order.id)});
    addOrderEvent(*lease, order.id, label, note);
    notifyUser(*lease, order.userId, label,
               "“" + order.productName + "”的售后申请" + (accepted ? "已受理。" : "未通过。") + (note.empty() ? "" : note));
    // The order read earlier can be used again, since a decision leaves its state as it was. The
    // decided request and the new event are queried afresh by orderJson.
    json::object answer = orderJson(*lease, order);
    transaction.commit();
    return Reply::json(200, answer);
}

// ---- notifications ----

Reply notifications(Services& services, Request& request)
{
    return ownRows(services, request, "notifications", "id, title, body, link, created_at, read_at", "", [](const SqlRow& row) {
        // read_at is null while the notification is unread, which is how a client tells the two
        // apart.
        return json::object{{"id", row.integer(0)},
                            {"title", row.text(1)},
                            {"body", row.text(2)},
                            {"link", row.text(3)},
                            {"created_at", isoTime(row.integer(4), false)},
                            {"read_at", row.isNull(5) ? json::value(nullptr) : json::value(isoTime(row.integer(5), false))}};
    });
}

// A notification read earlier keeps the time it was first read.
Reply readNotification(Services& services, Request& request)
{
    const std::optional<std::int64_t> id = canonicalDecimal(request.params.at(0), 1);
    Store::Lease lease = services.store.connection();
    // The separate query is needed because the update below changes no row for a notification
    // already read, which would look the same as one that does not exist. It also checks the
    // owner, so the update can go by id alone.
    if (!id || !lease->queryOne("SELECT 1 FROM notifications WHERE id = ? AND user_id = ?", {*id, request.caller.userId}))
        throw ApiError(404, "未找到通知。", "not_found");
    lease->exec("UPDATE notifications SET read_at = ? WHERE id = ? AND read_at IS NULL", {nowMs(), *id});
    return Reply::json(200, json::object{{"ok", true}});
}

Reply readAllNotifications(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    // Rows already read are skipped and keep their earlier time. With nothing unread, the answer
    // is still ok.
    lease->exec("UPDATE notifications SET read_at = ? WHERE user_id = ? AND read_at IS NULL", {nowMs(), request.caller.userId});
    return Reply::json(200, json::object{{"ok", true}});
}

} // namespace

// Handlers read the placeholders by position: {id} is params.at(0) and {digest} is params.at(1),
// so changing a pattern means checking its handler.
void addCommunityRoutes(Router& router)
{
    router.add({"GET", "/api/v1/growth/ledger/", Access::SignedIn, ledger});
    router.add({"POST", "/api/v1/growth/convert/", Access::SignedIn, convert});
    router.add({"GET", "/api/v1/shop/products/", Access::SignedIn, products});
    // The one route here that needs no sign-in, so its handler must not rely on request.caller.
    router.add({"GET", "/api/v1/shop/products/{id}/image/{digest}/", Access::Anyone, productImage});
    router.add({"POST", "/api/v1/shop/products/{id}/redeem/", Access::SignedIn, redeem});
    router.add({"GET", "/api/v1/shop/orders/", Access::SignedIn, orders});
    router.add({"GET", "/api/v1/shop/orders/{id}/", Access::SignedIn, orderDetails});
    router.add({"POST", "/api/v1/shop/orders/{id}/cancel/", Access::SignedIn, cancelOrder});
    router.add({"POST", "/api/v1/shop/orders/{id}/after-sales/", Access::SignedIn, afterSales});
    router.add({"GET", "/api/v1/shop/review/", Access::SignedIn, reviewQueue});
    router.add({"POST", "/api/v1/shop/orders/{id}/review/", Access::SignedIn, reviewOrder});
    router.add({"POST", "/api/v1/shop/orders/{id}/after-sales/review/", Access::SignedIn, reviewAfterSales});
    router.add({"GET", "/api/v1/notifications/", Access::SignedIn, notifications});
    router.add({"POST", "/api/v1/notifications/{id}/read/", Access::SignedIn, readNotification});
    router.add({"POST", "/api/v1/notifications/read-all/", Access::SignedIn, readAllNotifications});
}

} // namespace orvane::server
