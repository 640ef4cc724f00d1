// The community as the client reads it: the growth card, the paged lists, reputation conversion,
// redeeming and cancelling, and keyed requests answered once.

#include "contract_suite/ContractTarget.h"

namespace orvane::server::test {
namespace {

// Keeps the steps the tests share: making a signed-in person, reading the growth card and
// redeeming with a key. Points and reputation are granted through `target`, then checked through
// the client's own requests.
class CommunityContract : public ContractTest {
protected:
    // The id names the account in calls on `target`, and the token speaks for it in calls on
    // `client`.
    struct Person {
        std::int64_t id = 0;
        std::string token;
    };

    // Derives the password from the name, so creating the account and signing in agree. The token
    // is not checked here, so a failed sign-in shows only at the first request that needs it.
    Person person(const std::string& name)
    {
        Person result;
        result.id = target->addUser(name, "password " + name);
        result.token = signIn(*client, name, "password " + name);
        return result;
    }

    // Fetches the account anew on each call. A summary taken earlier does not follow later
    // changes, so tests call this again after each step that moves points. EXPECT is used because
    // ASSERT cannot return from a function with a result.
    json::object growth(const Person& who)
    {
        const HttpAnswer me = client->get("/api/v1/auth/me/", who.token);
        EXPECT_EQ(me.status, 200) << me.body;
        return me.object().at("growth").as_object();
    }

    // Converts whichever numeric kind the parser chose, and throws if the key is missing or the
    // value is not a number.
    static std::int64_t number(const json::object& object, std::string_view key)
    {
        return object.at(key).to_number<std::int64_t>();
    }

    // Takes the body by value, so adding the key leaves the caller's object alone. Passing the
    // same key twice makes a repeat; a new key makes a separate request.
    HttpAnswer redeem(const Person& who, const std::string& product, json::object body, const std::string& key)
    {
        body["request_key"] = key;
        return client->post("/api/v1/shop/products/" + product + "/redeem/?client=orvane-qt&version=1.0", body, who.token);
    }
};

TEST_P(CommunityContract, TheListsOfANewAccountAreEmptyAndEndOnPageOne)
{
    const Person alice = person("alice");
    for (const std::string path : {"/api/v1/growth/ledger/", "/api/v1/shop/products/", "/api/v1/shop/orders/",
                                   "/api/v1/notifications/"}) {
        const HttpAnswer page = client->get(path + "?page=1", alice.token);
        ASSERT_EQ(page.status, 200) << path << ": " << page.body;
        EXPECT_TRUE(page.object().at("results").as_array().empty()) << path;
        EXPECT_EQ(number(page.object(), "count"), 0) << path;
        EXPECT_TRUE(page.object().at("next").is_null()) << path;
        // Page one exists even when it has no entries, but page two of an empty list is an error
        // rather than another empty page.
        EXPECT_EQ(client->get(path + "?page=2", alice.token).code(), "invalid_page") << path;
        EXPECT_EQ(client->get(path + "?page=1").status, 401) << path;
    }
}

TEST_P(CommunityContract, TheAccountCarriesItsGrowth)
{
    const Person alice = person("alice");
    const json::object summary = growth(alice);
    for (const char* key : {"level", "reputation", "points", "frozen_points", "pending_reputation", "convertible_reputation",
                            "progress"})
        EXPECT_TRUE(summary.at(key).is_number()) << key;
    EXPECT_TRUE(summary.at("level_label").is_string());
    // The block size behind the amounts in the conversion test: 250 reputation holds two whole
    // blocks of 100.
    EXPECT_EQ(number(summary, "conversion_block"), 100);
    EXPECT_EQ(number(summary, "points"), 0);
}

TEST_P(CommunityContract, ReputationIsConvertedInWholeBlocksOncePerKey)
{
    const Person alice = person("alice");
    // Grants no points and 250 reputation. Two blocks convert to 200 points and 50 reputation
    // stays behind, too little for another block.
    target->grantGrowth(alice.id, 0, 250);
    const json::object body{{"request_key", "0b7e1c44-3f1e-4d6a-a9c2-2f4b8e6d1a11"}};
    const HttpAnswer converted = client->post("/api/v1/growth/convert/", body, alice.token);
    ASSERT_EQ(converted.status, 200) << converted.body;
    EXPECT_EQ(number(converted.object(), "converted"), 200);
    // The same key must bring back the first answer word for word. A conversion run afresh would
    // find only 50 left and be refused, so an equal body shows that the first result was replayed.
    EXPECT_EQ(client->post("/api/v1/growth/convert/", body, alice.token).body, converted.body);
    json::object summary = growth(alice);
    EXPECT_EQ(number(summary, "points"), 200);
    EXPECT_EQ(number(summary, "convertible_reputation"), 50);

    const json::object second{{"request_key", "0b7e1c44-3f1e-4d6a-a9c2-2f4b8e6d1a12"}};
    // A new key with 50 reputation left is refused, and repeating that key gives the same refusal.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HttpAnswer refused = client->post("/api/v1/growth/convert/", second, alice.token);
        EXPECT_EQ(refused.status, 409);
        EXPECT_EQ(refused.code(), "nothing_to_convert");
    }
    EXPECT_EQ(client->post("/api/v1/growth/convert/", json::object{}, alice.token).code(), "request_key_missing");
}

TEST_P(CommunityContract, ARedemptionFreezesPointsOnceAndACancelReleasesThem)
{
    target->addShopProduct(json::object{{"id", 1}, {"name", "Cloud space"}, {"kind", "space"}, {"points", 100},
                                        {"stock", 2}, {"description", "One year"}});
    const Person alice = person("alice");
    const Person bob = person("bob");
    target->grantGrowth(alice.id, 150, 0);
    const json::array products = client->get("/api/v1/shop/products/?page=1", alice.token).object().at("results").as_array();
    ASSERT_EQ(products.size(), 1u);
    EXPECT_EQ(number(products[0].as_object(), "points"), 100);
    EXPECT_EQ(number(products[0].as_object(), "stock"), 2);

    // expected_points is the price the client believes in. 90 against the real 100 is refused and
    // must cost nothing, which the totals below confirm.
    EXPECT_EQ(redeem(alice, "1", json::object{{"expected_points", 90}}, "7a1f0c2e-1111-4a4a-8b8b-000000000001").code(),
              "price_changed");
    // Differs from the key of the refused attempt, so this counts as a new request and not as a
    // repeat of it.
    const std::string key = "7a1f0c2e-1111-4a4a-8b8b-000000000002";
    const HttpAnswer created = redeem(alice, "1", json::object{{"expected_points", 100}}, key);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_EQ(created.object().at("state_label").as_string(), "待审核");
    EXPECT_TRUE(created.object().at("can_cancel").as_bool());
    // Repeating the key returns the first order. Had it been handled as a second one, 50 free
    // points could not have paid the 100; the single order and the stock of 1 below confirm this.
    EXPECT_EQ(redeem(alice, "1", json::object{{"expected_points", 100}}, key).body, created.body);
    json::object summary = growth(alice);
    // The price moves from free to frozen: 150 becomes 50 free and 100 frozen, still 150 together.
    EXPECT_EQ(number(summary, "points"), 50);
    EXPECT_EQ(number(summary, "frozen_points"), 100);
    // The stock drops from 2 to 1 on redemption, while the order still awaits its decision.
    EXPECT_EQ(number(client->get("/api/v1/shop/products/?page=1", alice.token).object().at("results").as_array()[0].as_object(), "stock"), 1);

    const json::array orders = client->get("/api/v1/shop/orders/?page=1", alice.token).object().at("results").as_array();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].at("product_name").as_string(), "Cloud space");
    const std::string path = "/api/v1/shop/orders/" + std::to_string(number(orders[0].as_object(), "id")) + "/";
    const json::object detail = client->get(path, alice.token).object();
    EXPECT_EQ(number(detail, "points"), 100);
    EXPECT_FALSE(detail.at("events").as_array().empty());
    // Somebody else's order is answered like one that does not exist, for reading as well as for
    // cancelling.
    EXPECT_EQ(client->get(path, bob.token).status, 404);
    EXPECT_EQ(client->post(path + "cancel/", json::object{}, bob.token).status, 404);

    // Comes after bob's attempt, so its success also shows that the attempt left the order open.
    const HttpAnswer cancelled = client->post(path + "cancel/", json::object{}, alice.token);
    ASSERT_EQ(cancelled.status, 200) << cancelled.body;
    EXPECT_EQ(cancelled.object().at("state_label").as_string(), "已取消");
    EXPECT_FALSE(cancelled.object().at("can_cancel").as_bool());
    summary = growth(alice);
    // The 100 frozen points return to the free ones: 50 + 100 = 150.
    EXPECT_EQ(number(summary, "points"), 150);
    EXPECT_EQ(number(summary, "frozen_points"), 0);
}

TEST_P(CommunityContract, RedemptionsThatAreRefused)
{
    // The physical product is in stock and affordable, so the missing shipping details are what is
    // left to refuse it for.
    target->addShopProduct(json::object{{"id", 1}, {"name", "Sticker"}, {"kind", "physical"}, {"points", 10}, {"stock", 5},
                                        {"shipping_regions", "CN,HK"}});
    target->addShopProduct(json::object{{"id", 2}, {"name", "Sold out"}, {"kind", "space"}, {"points", 10}, {"stock", 0}});
    target->addShopProduct(json::object{{"id", 3}, {"name", "Dear"}, {"kind", "space"}, {"points", 1000}, {"stock", 5}});
    const Person alice = person("alice");
    target->grantGrowth(alice.id, 100, 0);
    struct Case {
        const char* product;
        std::int64_t points;
        int status;
        const char* code;
        const char* key;
    };
    // Each case has its own key, so none is answered from an earlier one. The points sent match
    // the price of every product that exists, which keeps price_changed from masking the expected
    // code. Product 9 is never added, and product 3 costs 1000 against the 100 granted.
    for (const Case& c : {Case{"9", 10, 404, "not_found", "7a1f0c2e-2222-4a4a-8b8b-000000000001"},
                          Case{"2", 10, 409, "out_of_stock", "7a1f0c2e-2222-4a4a-8b8b-000000000002"},
                          Case{"3", 1000, 409, "insufficient_points", "7a1f0c2e-2222-4a4a-8b8b-000000000003"},
                          Case{"1", 10, 400, "shipping_missing", "7a1f0c2e-2222-4a4a-8b8b-000000000004"}}) {
        const HttpAnswer answer = redeem(alice, c.product, json::object{{"expected_points", c.points}}, c.key);
        EXPECT_EQ(answer.status, c.status) << c.product << ": " << answer.body;
        EXPECT_EQ(answer.code(), c.code) << c.product;
    }
    // After four refusals the full 100 points are still free, so none of them spent or froze any.
    EXPECT_EQ(number(growth(alice), "points"), 100);
}

TEST_P(CommunityContract, NotificationMarks)
{
    const Person alice = person("alice");
    // Marking one unknown notification is an error, while marking all of them succeeds even when
    // there are none.
    EXPECT_EQ(client->post("/api/v1/notifications/99999/read/", json::object{}, alice.token).status, 404);
    EXPECT_EQ(client->post("/api/v1/notifications/read-all/", json::object{}, alice.token).status, 200);
}

ORVANE_CONTRACT_SUITE(CommunityContract);

} // namespace
} // namespace orvane::server::test
