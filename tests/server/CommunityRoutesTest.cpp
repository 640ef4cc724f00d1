// The community through HTTP: growth and levels, reputation conversion, the shop and its orders
// from redemption to settlement, after-sales, notifications, keyed requests that answer a repeat
// with their first answer, and the products an administrator imports with their pictures.

#include "contract/Secrets.h"
#include "contract/catalog/Catalog.h"
#include "contract/social/Community.h"
#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace orvane::server::test {
namespace {

// "prefix" followed by the number (GCC 12 warns wrongly about literal + to_string at -O3).
std::string numbered(std::string prefix, std::int64_t number)
{
    // The prefix is the function's own copy, so appending to it leaves the caller's string alone.
    prefix += std::to_string(number);
    return prefix;
}

// The smallest PNG: its signature is what the import checks.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\x01');

// Each test gets a new fixture, and so its own server and store. The helpers work on two levels:
// person signs in over HTTP, and growth, redeem and review are plain requests as a client would
// send them, while grant, import and stockOf go straight to the store or services in this process.
// Tests use the second kind to set up a state or to look behind the answers.
class CommunityRoutes : public ::testing::Test {
protected:
    // The id serves direct store access, the token serves requests made as this person.
    struct Person {
        std::int64_t id = 0;
        std::string token;
    };

    // Adds the account directly, without the registration route, then signs in over HTTP. The
    // password follows from the name, "password alice" for alice, so both calls must build it the
    // same way.
    Person person(const std::string& name, const std::string& role = "member", bool admin = false)
    {
        Person result;
        result.id = server.addUser(TestUser(name, "password " + name, role, admin));
        result.token = signIn(client, name, "password " + name);
        return result;
    }

    // The reputation is passed twice because it counts in two balances: the accumulated one that
    // sets the level, and the convertible one that conversion uses up. After grant(alice, 10, 250)
    // both stand at 250, and converting 200 lowers only the second to 50.
    void grant(const Person& who, std::int64_t points, std::int64_t reputation = 0)
    {
        Store::Lease lease = server.store().connection();
        recordGrowth(*lease, who.id, GrowthChange{"grant", points, 0, reputation, 0, reputation, "奖励", {}});
    }

    // Wraps the products as the catalogue file would hold them. Returns the report lines and
    // throws when the import is refused.
    std::vector<std::string> import(const json::value& products)
    {
        return importCatalog(server.services(), json::object{{"shop_products", products}});
    }

    // Reads the balances as the user sees them, through the account route, so a test also covers
    // how they are reported.
    json::object growth(const Person& who)
    {
        const HttpAnswer me = client.get("/api/v1/auth/me/", who.token);
        EXPECT_EQ(me.status, 200) << me.body;
        return me.object().at("growth").as_object();
    }

    // The default key is made anew at each call, so two plain calls are two separate redemptions.
    // A test that wants a retry passes the same key twice. The body is taken by value because the
    // key is added to it.
    HttpAnswer redeem(const Person& who, std::int64_t product, json::object body, const std::string& key = newUuid())
    {
        body["request_key"] = key;
        return client.post(numbered("/api/v1/shop/products/", product) + "/redeem/?client=orvane-qt&version=1.0",
                           body, who.token);
    }

    // The row is dereferenced unchecked, so the product must have been imported first.
    std::int64_t stockOf(std::int64_t product)
    {
        return server.store().connection()->queryOne("SELECT stock FROM shop_products WHERE id = ?", {product})->integer(0);
    }

    // Returns the answer without checking it, since callers also use it for reviews that must be
    // refused.
    HttpAnswer review(const Person& admin, std::int64_t order, const json::object& body)
    {
        return client.post(numbered("/api/v1/shop/orders/", order) + "/review/", body, admin.token);
    }

    // A valid product that ships to CN and HK. Tests copy it and change or erase one field to get
    // the variant they need.
    static json::object product(std::int64_t id, std::int64_t points, std::int64_t stock, const std::string& kind = "space")
    {
        return json::object{{"id", id}, {"name", numbered("Product ", id)}, {"kind", kind}, {"points", points},
                            {"stock", stock}, {"shipping_regions", "CN,HK"}};
    }

    // The server must be declared before the client: members are initialised in this order, and
    // the client needs the server's address. Destruction runs in reverse, so the client goes
    // first.
    TestServer server;
    TestHttpClient client{server.baseAddress()};
};

TEST_F(CommunityRoutes, TheLevelFollowsAccumulatedReputation)
{
    struct Case {
        std::int64_t reputation;
        std::int64_t level;
        const char* label;
        std::int64_t progress;
        json::value next;
    };
    // The rows sit on both sides of the thresholds. Progress is the share of the current level,
    // rounded down: 200 lies between 100 and 300, so (200 - 100) / (300 - 100) gives 50, and 9999
    // shows 99 rather than 100. The top level has no next threshold and stays at 100.
    const Case cases[] = {
        {0, 1, "新手", 0, json::value(100)},       {99, 1, "新手", 99, json::value(100)},
        {100, 2, "学徒", 0, json::value(300)},     {200, 2, "学徒", 50, json::value(300)},
        {9999, 5, "专家", 99, json::value(10000)}, {10000, 6, "大师", 100, json::value(nullptr)},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case needs a new user, because reputation adds up and would carry over from the
        // case before.
        const Person who = person(numbered("user", n++));
        grant(who, 0, c.reputation);
        const json::object summary = growth(who);
        EXPECT_EQ(summary.at("level").as_int64(), c.level) << c.reputation;
        EXPECT_EQ(summary.at("level_label").as_string(), c.label) << c.reputation;
        EXPECT_EQ(summary.at("progress").as_int64(), c.progress) << c.reputation;
        EXPECT_EQ(summary.at("next_threshold"), c.next) << c.reputation;
        EXPECT_EQ(summary.at("conversion_block").as_int64(), 100);
        EXPECT_FALSE(summary.at("is_administrator").as_bool());
    }
    EXPECT_TRUE(growth(person("root", "super_administrator", true)).at("is_administrator").as_bool());
}

TEST_F(CommunityRoutes, ConversionTurnsWholeBlocksIntoPointsOncePerKey)
{
    const Person alice = person("alice");
    // 250 reputation holds two whole blocks of 100, so 200 is converted: points go from 10 to 210
    // and 50 reputation waits for the next block.
    grant(alice, 10, 250);
    const std::string key = newUuid();
    const HttpAnswer converted = client.post("/api/v1/growth/convert/", json::object{{"request_key", key}}, alice.token);
    ASSERT_EQ(converted.status, 200) << converted.body;
    EXPECT_EQ(converted.object().at("converted").as_int64(), 200);
    json::object summary = growth(alice);
    EXPECT_EQ(summary.at("points").as_int64(), 210);
    EXPECT_EQ(summary.at("convertible_reputation").as_int64(), 50);
    EXPECT_EQ(summary.at("reputation").as_int64(), 250) << "the level stays";

    // The retry after a lost answer gets the same answer and converts nothing more.
    grant(alice, 0, 100);
    // The grant raised the convertible reputation from 50 to 150, so a second conversion would
    // have a block to take. That it still reads 150 below shows that the request was answered from
    // the first result and not run again.
    const HttpAnswer replay = client.post("/api/v1/growth/convert/", json::object{{"request_key", key}}, alice.token);
    EXPECT_EQ(replay.body, converted.body);
    EXPECT_EQ(replay.header("idempotent-replayed"), "true");
    EXPECT_EQ(growth(alice).at("convertible_reputation").as_int64(), 150);

    const std::string emptyKey = newUuid();
    Store::Lease lease = server.store().connection();
    // Sets the balance directly to less than one block, which leaves nothing to convert.
    lease->exec("UPDATE growth_balances SET convertible_reputation = 40 WHERE user_id = ?", {alice.id});
    const HttpAnswer refused = client.post("/api/v1/growth/convert/", json::object{{"request_key", emptyKey}}, alice.token);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.code(), "nothing_to_convert");
    // A refusal is the key's answer too, even once there is something to convert.
    lease->exec("UPDATE growth_balances SET convertible_reputation = 400 WHERE user_id = ?", {alice.id});
    // With 400 there are four blocks to convert, yet the key keeps its refusal. A client that
    // wants to try again needs a new key.
    EXPECT_EQ(client.post("/api/v1/growth/convert/", json::object{{"request_key", emptyKey}}, alice.token).code(),
              "nothing_to_convert");
    EXPECT_EQ(client.post("/api/v1/growth/convert/", json::object{}, alice.token).code(), "request_key_missing");

    // Newest first: the conversion, then the grant of 10. The grant of reputation alone and the
    // direct updates left no entry.
    const json::array ledger = client.get("/api/v1/growth/ledger/", alice.token).object().at("results").as_array();
    ASSERT_EQ(ledger.size(), 2u) << "reputation alone moves no points";
    EXPECT_EQ(ledger[0].at("delta").as_int64(), 200);
    EXPECT_EQ(ledger[0].at("note").as_string(), "威望转换积分");
    EXPECT_EQ(ledger[1].at("delta").as_int64(), 10);
}

TEST_F(CommunityRoutes, RedemptionsThatAreRefusedChangeNothing)
{
    const Person alice = person("alice");
    grant(alice, 100);
    import(json::array{product(1, 60, 5, "physical"), product(2, 500, 5), product(3, 10, 0)});
    // A complete address in a served region, so the cases that use it can fail only for their
    // price.
    const json::object address{{"region", "CN"}, {"name", "Li"}, {"contact", "123"}, {"address", "Road 1"}};
    struct Case {
        const char* what;
        std::int64_t product;
        json::object body;
        int status;
        const char* code;
    };
    // Each case breaks one condition, against a balance of 100 points. Product 1 is affordable and
    // in stock, product 2 costs too much and product 3 is sold out. The price the buyer saw must
    // match as a number: the text "60" is refused although the digits agree. A name of blanks
    // counts as missing.
    const Case cases[] = {
        {"unknown product", 9, json::object{{"expected_points", 60}}, 404, "not_found"},
        {"a new price", 1, json::object{{"expected_points", 50}, {"shipping", address}}, 409, "price_changed"},
        {"a price as text", 1, json::object{{"expected_points", "60"}, {"shipping", address}}, 409, "price_changed"},
        {"sold out", 3, json::object{{"expected_points", 10}}, 409, "out_of_stock"},
        {"too few points", 2, json::object{{"expected_points", 500}}, 409, "insufficient_points"},
        {"no address", 1, json::object{{"expected_points", 60}}, 400, "shipping_missing"},
        {"blank name", 1, json::object{{"expected_points", 60}, {"shipping", json::object{{"region", "CN"}, {"name", " "}, {"contact", "1"}, {"address", "R"}}}}, 400, "shipping_missing"},
        {"a region not served", 1, json::object{{"expected_points", 60}, {"shipping", json::object{{"region", "US"}, {"name", "Li"}, {"contact", "1"}, {"address", "R"}}}}, 400, "region_not_supported"},
    };
    for (const Case& c : cases) {
        // Uses a new key for each case, so no case is answered with the stored refusal of another.
        const HttpAnswer answer = redeem(alice, c.product, c.body);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_EQ(answer.code(), c.code) << c.what;
    }
    // Points, stock and the order list are checked once after all cases; a single refusal that
    // left something behind would show here.
    EXPECT_EQ(growth(alice).at("points").as_int64(), 100);
    EXPECT_EQ(stockOf(1), 5);
    EXPECT_EQ(client.get("/api/v1/shop/orders/", alice.token).object().at("count").as_int64(), 0);
}

TEST_F(CommunityRoutes, AnOrderFreezesPointsUntilCancelledAndARetryOrdersNothingTwice)
{
    const Person alice = person("alice");
    grant(alice, 100);
    import(json::array{product(1, 60, 5, "physical")});
    // The blanks around the name are deliberate: the order must store it trimmed, as "Li".
    const json::object body{{"expected_points", 60},
                            {"shipping", json::object{{"region", "HK"}, {"name", " Li "}, {"contact", "123"}, {"address", "Road 1"}}}};
    const std::string key = newUuid();
    const HttpAnswer created = redeem(alice, 1, body, key);
    ASSERT_EQ(created.status, 201) << created.body;
    const json::object order = created.object();
    EXPECT_EQ(order.at("state_label").as_string(), "待审核");
    EXPECT_TRUE(order.at("can_cancel").as_bool());
    EXPECT_EQ(order.at("shipping").at("name").as_string(), "Li");
    EXPECT_EQ(order.at("events").as_array()[0].at("label").as_string(), "已下单");
    // Same key and same body, so the answer must be identical to the first. The figures below show
    // a single order: 100 points become 40 free and 60 frozen, and the stock drops from 5 to 4.
    EXPECT_EQ(redeem(alice, 1, body, key).body, created.body);
    json::object summary = growth(alice);
    EXPECT_EQ(summary.at("points").as_int64(), 40);
    EXPECT_EQ(summary.at("frozen_points").as_int64(), 60);
    EXPECT_EQ(stockOf(1), 4);

    const std::string path = "/api/v1/shop/orders/" + std::to_string(order.at("id").as_int64()) + "/";
    const HttpAnswer cancelled = client.post(path + "cancel/", json::object{}, alice.token);
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(cancelled.object().at("state_label").as_string(), "已取消");
    EXPECT_FALSE(cancelled.object().at("can_cancel").as_bool());
    // A cancel carries no key: its repeat must not give the points back twice.
    EXPECT_EQ(client.post(path + "cancel/", json::object{}, alice.token).status, 200);
    // Cancelling undoes both sides of the order: the 60 frozen points are free again and the item
    // is back in stock. The second cancel succeeded but added nothing to either.
    summary = growth(alice);
    EXPECT_EQ(summary.at("points").as_int64(), 100);
    EXPECT_EQ(summary.at("frozen_points").as_int64(), 0);
    EXPECT_EQ(stockOf(1), 5);

    const json::array ledger = client.get("/api/v1/growth/ledger/", alice.token).object().at("results").as_array();
    // Three entries, newest first: the release, the freeze and the grant. Each order entry moves
    // the same 60 between free and frozen points, so the two cancel out. A fourth entry would mean
    // that the repeated redemption or cancel had been booked.
    ASSERT_EQ(ledger.size(), 3u);
    EXPECT_EQ(ledger[0].at("delta").as_int64(), 60);
    EXPECT_EQ(ledger[0].at("frozen_delta").as_int64(), -60);
    EXPECT_EQ(ledger[1].at("delta").as_int64(), -60);
    EXPECT_EQ(ledger[1].at("frozen_delta").as_int64(), 60);
}

TEST_F(CommunityRoutes, TheLastItemGoesToOneBuyerOnly)
{
    import(json::array{product(1, 10, 1)});
    const Person alice = person("alice");
    const Person bob = person("bob");
    // Both buyers can pay exactly the price, so only the stock can refuse one of them.
    grant(alice, 10);
    grant(bob, 10);
    EXPECT_EQ(redeem(alice, 1, json::object{{"expected_points", 10}}).status, 201);
    // The requests run one after the other, so bob's is judged on the stock of 0 that alice's
    // order left. The refusal must not cost him points.
    EXPECT_EQ(redeem(bob, 1, json::object{{"expected_points", 10}}).code(), "out_of_stock");
    EXPECT_EQ(growth(bob).at("points").as_int64(), 10);
}

TEST_F(CommunityRoutes, AReviewedOrderSettlesIsDeliveredAndMayBeRefunded)
{
    const Person root = person("root", "super_administrator", true);
    const Person alice = person("alice");
    grant(alice, 100);
    import(json::array{product(1, 60, 5)});
    // The product is of kind "space", which is ordered here without a shipping address.
    const std::int64_t id = redeem(alice, 1, json::object{{"expected_points", 60}}).object().at("id").as_int64();
    const std::string path = numbered("/api/v1/shop/orders/", id) + "/";

    EXPECT_EQ(client.get("/api/v1/shop/review/", root.token).object().at("count").as_int64(), 1);
    // Approval is the point where the order is paid: the 60 frozen points vanish while the free
    // ones stay at 40. From then on the buyer can no longer cancel.
    ASSERT_EQ(review(root, id, json::object{{"state", "approved"}}).status, 200);
    EXPECT_EQ(growth(alice).at("frozen_points").as_int64(), 0) << "approval spends the frozen points";
    EXPECT_EQ(growth(alice).at("points").as_int64(), 40);
    EXPECT_EQ(client.post(path + "cancel/", json::object{}, alice.token).code(), "not_cancellable");
    EXPECT_EQ(review(root, id, json::object{{"state", "approved"}}).status, 200) << "the same state again changes nothing";
    EXPECT_EQ(growth(alice).at("frozen_points").as_int64(), 0);
    // Repeating the present state is accepted without effect, but an approved order cannot turn
    // into a rejected one, since its points are already spent.
    EXPECT_EQ(review(root, id, json::object{{"state", "rejected"}}).code(), "invalid_transition");

    // The key is a parameter so that the test can send both new requests and an exact repeat.
    const auto afterSales = [&](const std::string& key, const std::string& reason) {
        return client.post(path + "after-sales/", json::object{{"kind", "refund"}, {"reason", reason}, {"request_key", key}},
                           alice.token);
    };
    EXPECT_EQ(afterSales(newUuid(), "arrived broken").code(), "after_sales_closed") << "not delivered yet";
    // Shipping the order is what opens after-sales; the same kind of request was refused while it
    // was only approved.
    ASSERT_EQ(review(root, id, json::object{{"state", "shipped"}, {"tracking", "SF123"}}).status, 200);
    // The reason is too short at three characters. It goes out under its own key, so this refusal
    // cannot become the answer to the valid request below.
    EXPECT_EQ(afterSales(newUuid(), "bad").code(), "invalid_after_sales");
    const std::string key = newUuid();
    // Three emoji are six characters as the program counts them, enough for a reason.
    const std::string reason = "\U0001F4E6\U0001F4A5\U0001F61E";
    // Each of these emoji takes two UTF-16 units, which gives the six. Counted as code points
    // there would be three, as many as in the refused "bad", and as UTF-8 bytes twelve.
    const HttpAnswer requested = afterSales(key, reason);
    ASSERT_EQ(requested.status, 201) << requested.body;
    EXPECT_FALSE(requested.object().at("can_request_after_sales").as_bool());
    EXPECT_EQ(requested.object().at("tracking").as_string(), "SF123");
    // The repeat must return the first answer although after-sales is no longer open for a new
    // request.
    EXPECT_EQ(afterSales(key, reason).body, requested.body);
    EXPECT_EQ(requested.object().at("after_sales").as_array().size(), 1u);

    const HttpAnswer refunded = client.post(path + "after-sales/review/", json::object{{"accept", true}}, root.token);
    ASSERT_EQ(refunded.status, 200) << refunded.body;
    // The refund brings back the 60 points that approval spent, 40 + 60 = 100.
    EXPECT_EQ(growth(alice).at("points").as_int64(), 100);
    // Once decided, the request is no longer pending, so a second acceptance finds nothing and
    // cannot refund twice.
    EXPECT_EQ(client.post(path + "after-sales/review/", json::object{{"accept", true}}, root.token).code(), "no_after_sales");
    const json::object detail = client.get(path, alice.token).object();
    EXPECT_FALSE(detail.at("can_request_after_sales").as_bool()) << "one refund per order";
    EXPECT_EQ(detail.at("after_sales").as_array()[0].at("state").as_string(), "accepted");

    // Each step the service took is in the notifications, newest first.
    const json::array notes = client.get("/api/v1/notifications/", alice.token).object().at("results").as_array();
    // Approval, shipment and the accepted refund make three. The repeated approval, the refused
    // review and alice's own requests notify nobody.
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].at("title").as_string(), "售后已受理");
    EXPECT_EQ(notes[2].at("title").as_string(), "订单已通过");
    EXPECT_TRUE(notes[0].at("read_at").is_null());
}

TEST_F(CommunityRoutes, NobodySeesOrChangesAnothersOrdersOrNotifications)
{
    const Person alice = person("alice");
    const Person mallory = person("mallory");
    const Person root = person("root", "super_administrator", true);
    grant(alice, 100);
    import(json::array{product(1, 60, 5)});
    const std::int64_t order = redeem(alice, 1, json::object{{"expected_points", 60}}).object().at("id").as_int64();
    // The reviews give alice a notification and bring the order to a state that the last check of
    // this test can compare. Their answers are not checked here, but that check fails if they did
    // not work.
    review(root, order, json::object{{"state", "approved"}});
    review(root, order, json::object{{"state", "completed"}});
    const std::int64_t note =
        client.get("/api/v1/notifications/", alice.token).object().at("results").as_array()[0].at("id").as_int64();
    const std::string path = numbered("/api/v1/shop/orders/", order) + "/";
    struct Case {
        const char* what;
        std::string method;
        std::string target;
        json::object body;
        int status;
    };
    // Another member's order or notification answers 404, which does not reveal that it exists.
    // Routes for reviewers answer 403 to an ordinary member. The after-sales body is complete and
    // its reason long enough, so that case is not refused for its form.
    const Case cases[] = {
        {"order details", "GET", path, {}, 404},
        {"cancel", "POST", path + "cancel/", {}, 404},
        {"after-sales", "POST", path + "after-sales/", {{"kind", "refund"}, {"reason", "not mine at all"}, {"request_key", newUuid()}}, 404},
        {"read a notification", "POST", numbered("/api/v1/notifications/", note) + "/read/", {}, 404},
        {"review an order", "POST", path + "review/", {{"state", "shipped"}}, 403},
        {"decide after-sales", "POST", path + "after-sales/review/", {{"accept", true}}, 403},
        {"the review queue", "GET", "/api/v1/shop/review/", {}, 403},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = c.method == "GET" ? client.get(c.target, mallory.token) : client.post(c.target, c.body, mallory.token);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        // The same request without a token must get 401 on every route, before ownership or role
        // is considered.
        const HttpAnswer anonymous = c.method == "GET" ? client.get(c.target) : client.post(c.target, c.body);
        EXPECT_EQ(anonymous.status, 401) << c.what;
    }
    EXPECT_EQ(client.get("/api/v1/shop/orders/", mallory.token).object().at("count").as_int64(), 0);
    EXPECT_EQ(client.get("/api/v1/notifications/", mallory.token).object().at("count").as_int64(), 0);
    ASSERT_EQ(client.post("/api/v1/notifications/read-all/", json::object{}, mallory.token).status, 200);
    // Mallory's read-all succeeded, but it may mark only her own notifications, so alice's is
    // still unread.
    EXPECT_TRUE(client.get("/api/v1/notifications/", alice.token).object().at("results").as_array()[0].at("read_at").is_null());
    // None of the refused requests moved the order out of the state the administrator gave it.
    EXPECT_EQ(client.get(path, alice.token).object().at("state_label").as_string(), "已完成");
}

TEST_F(CommunityRoutes, NotificationsPageAndKeepTheTimeTheyWereFirstRead)
{
    const Person alice = person("alice");
    {
        // The block gives the connection back before the requests start.
        Store::Lease lease = server.store().connection();
        for (int i = 0; i < 25; ++i)
            notifyUser(*lease, alice.id, numbered("Title ", i), "Body", "/community/");
    }
    const json::object first = client.get("/api/v1/notifications/?page=1", alice.token).object();
    // The count covers all pages, while results hold at most 20: 25 notifications make a page of
    // 20 and one of 5, and the last page has no next address.
    EXPECT_EQ(first.at("count").as_int64(), 25);
    EXPECT_EQ(first.at("results").as_array().size(), 20u);
    EXPECT_EQ(first.at("next").as_string(), "/api/v1/notifications/?page=2");
    const json::object second = client.get("/api/v1/notifications/?page=2", alice.token).object();
    EXPECT_EQ(second.at("results").as_array().size(), 5u);
    EXPECT_TRUE(second.at("next").is_null());
    // One page past the end, zero, text and a negative number are all refused in the same way,
    // rather than answered with an empty or first page.
    for (const char* page : {"3", "0", "x", "-1"})
        EXPECT_EQ(client.get(std::string("/api/v1/notifications/?page=") + page, alice.token).code(), "invalid_page") << page;

    const std::string id = std::to_string(first.at("results").as_array()[0].at("id").as_int64());
    ASSERT_EQ(client.post("/api/v1/notifications/" + id + "/read/", json::object{}, alice.token).status, 200);
    const std::string readAt(client.get("/api/v1/notifications/", alice.token).object().at("results").as_array()[0].at("read_at").as_string());
    Store::Lease lease = server.store().connection();
    // Moves the stored time back so that it differs clearly from the present. Otherwise read-all
    // could overwrite it with a time that looks the same, and the test would not notice.
    lease->exec("UPDATE notifications SET read_at = read_at - 60000 WHERE id = ?", {std::stoll(id)});
    const std::string earlier(client.get("/api/v1/notifications/", alice.token).object().at("results").as_array()[0].at("read_at").as_string());
    // Confirms that the shift shows in the answer; without a visible difference the comparison
    // after read-all would prove nothing.
    ASSERT_NE(earlier, readAt);
    ASSERT_EQ(client.post("/api/v1/notifications/read-all/", json::object{}, alice.token).status, 200);
    const json::array all = client.get("/api/v1/notifications/", alice.token).object().at("results").as_array();
    // Read-all fills in the time only where there is none, so the notification read earlier keeps
    // its own.
    EXPECT_EQ(all[0].at("read_at").as_string(), earlier);
    for (const json::value& notification : all)
        EXPECT_TRUE(notification.at("read_at").is_string());
}

TEST_F(CommunityRoutes, ImportedProductsShowTheirPictureAtAnAddressThatFollowsItsContent)
{
    const Person alice = person("alice");
    const std::filesystem::path picture = server.dataFolder() / "sticker.png";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // import reads it.
    std::ofstream(picture, std::ios::binary) << kPng;
    json::object sticker = product(7, 60, 3, "physical");
    // The catalogue names the picture by its path on disk; the import reads the file and stores
    // its content.
    sticker["image"] = picture.string();
    sticker["description"] = "防水贴纸";
    const std::vector<std::string> report = import(json::array{sticker, product(8, 5, 1)});
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0], "shop_products: 2 product(s), 1 picture(s)");

    const json::array rows = client.get("/api/v1/shop/products/", alice.token).object().at("results").as_array();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("description").as_string(), "防水贴纸");
    EXPECT_EQ(rows[0].at("shipping_regions").as_string(), "CN,HK");
    // A product without a picture has an empty address, not a missing field or null.
    EXPECT_EQ(rows[1].at("image_url").as_string(), "");
    const std::string url(rows[0].at("image_url").as_string());
    ASSERT_TRUE(url.starts_with("/api/v1/shop/products/7/image/")) << url;
    // Sent without a token: the picture is served to a client that is not signed in.
    const HttpAnswer image = client.get(url);
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.body, kPng);
    EXPECT_EQ(image.header("content-type"), "image/png");
    // Nothing may be collected while product 7 still names its picture, even with a duration of
    // zero.
    EXPECT_EQ(server.store().collectGarbage(std::chrono::milliseconds(0)), 0);
    EXPECT_EQ(client.get(url).status, 200) << "a picture a product names is kept";

    // A new picture gets a new address; the old one is gone.
    std::ofstream(picture, std::ios::binary) << kPng << "more";
    import(json::array{sticker});
    // Importing id 7 again updates the product in place. Its address changes with the content, so
    // a client that kept the old picture under the old address will ask for the new one.
    const std::string newer(client.get("/api/v1/shop/products/", alice.token).object().at("results").as_array()[0].at("image_url").as_string());
    EXPECT_NE(newer, url);
    EXPECT_EQ(client.get(url).status, 404);
    EXPECT_EQ(client.get(newer).status, 200);
    // The product exists and has a picture, but the last part of the address must match its
    // present content too.
    EXPECT_EQ(client.get("/api/v1/shop/products/7/image/0000000000000000/").status, 404);

    sticker["active"] = false;
    import(json::array{sticker});
    // Product 8 is the one left. The later imports did not name it, and an import leaves such
    // products as they are.
    EXPECT_EQ(client.get("/api/v1/shop/products/", alice.token).object().at("count").as_int64(), 1);
}

TEST_F(CommunityRoutes, AnImportWithAFaultLoadsNothing)
{
    const std::filesystem::path text = server.dataFolder() / "notes.txt";
    std::ofstream(text) << "not a picture";
    // Each faulty product differs from a valid one in a single field: a picture that is not a PNG,
    // no name, a region code of three letters, or a negative price.
    json::object withText = product(2, 5, 1);
    withText["image"] = text.string();
    json::object noName = product(3, 5, 1);
    noName.erase("name");
    json::object badRegion = product(4, 5, 1);
    badRegion["shipping_regions"] = "CN,USA";
    json::object negative = product(5, -5, 1);
    // The valid product comes first in each pair, so an import that stored rows as it went would
    // leave it behind. The fifth case gives one id twice, and the last has an object where the
    // list of products belongs.
    const json::value cases[] = {
        json::array{product(1, 5, 1), withText}, json::array{product(1, 5, 1), noName},
        json::array{product(1, 5, 1), badRegion}, json::array{product(1, 5, 1), negative},
        json::array{product(1, 5, 1), product(1, 6, 1)}, json::object{},
    };
    for (const json::value& products : cases) {
        EXPECT_THROW(import(products), std::runtime_error) << json::serialize(products);
        // The table must be empty after each case, which also means that the next one starts from
        // the same state.
        EXPECT_FALSE(server.store().connection()->queryOne("SELECT 1 FROM shop_products")) << json::serialize(products);
    }
}

// The way an administrator fills the shop: "admin import FILE" on the data folder, then serve.
TEST(CommunityImport, TheImportCommandFillsTheShopOfTheServedFolder)
{
    TempFolder folder;
    const std::string data = (folder.path() / "data").string();
    const std::filesystem::path picture = folder.path() / "sticker.png";
    std::ofstream(picture, std::ios::binary) << kPng;
    const std::filesystem::path catalogue = folder.path() / "shop.json";
    // The regions are given as a list here, while the other tests use the text "CN,HK". The import
    // takes both forms, and the shop reports either as the text.
    std::ofstream(catalogue) << json::serialize(json::object{
        {"shop_products", json::array{json::object{{"id", 1}, {"name", "贴纸"}, {"kind", "physical"}, {"points", 60},
                                                   {"stock", 12}, {"shipping_regions", json::array{"CN", "HK"}},
                                                   {"image", picture.string()}}}}});
    auto [code, output] = runServerCommand({"admin", "--data", data, "import", catalogue.string()});
    ASSERT_EQ(code, 0) << output;
    EXPECT_NE(output.find("shop_products: 1 product(s), 1 picture(s)"), std::string::npos) << output;
    const std::filesystem::path broken = folder.path() / "broken.json";
    // This entry leaves out the stock and the shipping regions. The command must fail with a
    // non-zero exit code and keep the product imported before it.
    std::ofstream(broken) << R"({"shop_products": [{"id": 2, "name": "x", "kind": "space", "points": 1}]})";
    EXPECT_NE(runServerCommand({"admin", "--data", data, "import", broken.string()}).first, 0);
    ASSERT_EQ(runServerCommand({"admin", "--data", data, "create-user", "alice", "--password-cost", "10"}, "correct horse\n").first, 0);

    // The server starts only after the commands have ended, so all it shows was stored in the
    // folder by other processes.
    ServerProcess server(data);
    TestHttpClient client(server.baseAddress());
    const std::string token = signIn(client, "alice", "correct horse");
    const json::array products = client.get("/api/v1/shop/products/", token).object().at("results").as_array();
    ASSERT_EQ(products.size(), 1u) << "the broken file loaded nothing";
    EXPECT_EQ(products[0].at("name").as_string(), "贴纸");
    EXPECT_EQ(products[0].at("shipping_regions").as_string(), "CN,HK");
    const HttpAnswer image = client.get(std::string(products[0].at("image_url").as_string()), token);
    EXPECT_EQ(image.status, 200);
    // The picture arrives byte for byte, although the import ran in a process that is long gone.
    EXPECT_EQ(image.body, kPng);
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
}

} // namespace
} // namespace orvane::server::test
