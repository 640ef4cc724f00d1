// The routes of the community, contacts, the interconnect and sign-in, walked as each kind of
// caller, as the team and asset tables walk theirs: each answer is what the role allows, and no
// answer to a caller without rights carries the other side's texts. Where team roles mean nothing
// for a route, the roles that do are walked: friend and stranger for contacts, party and non-party
// for a connection. Last, every route the router knows must stand in one of the tables.

#include "AssetFixture.h"
#include "TeamWorld.h"

#include "contract/catalog/Catalog.h"
#include "contract/interop/InteropReferences.h"
#include "contract/social/Community.h"

#include <array>
#include <fstream>
#include <functional>
#include <set>

namespace orvane::server::test {
namespace {

// Texts only their owners (and the parties or friends they were meant for) may ever be shown.
constexpr const char* kChat = "悄悄话 mia-oscar";
// Part of the project document mia publishes on her connection, so oscar may read it there as the
// other party.
constexpr const char* kProject = "secret project of mia";
constexpr const char* kLinkMessage = "连接私语 mia";
constexpr const char* kNotice = "mia 的通知";
// Sent as the shipping address of mia's first order. The administrator may see it because orders
// come up for review, while oscar and mark may not.
constexpr const char* kAddress = "mia 的秘密地址";
constexpr const char* kLedger = "mia 的奖励";
// Seventeen bytes long. The pinned version in the constructor states that size as a literal 17, so
// a change to this text must change that number too.
constexpr const char* kFileBytes = "wave bytes of mia";
// The workspace of the state published in the constructor; the state and transport offer rows name
// the same one.
constexpr const char* kWorkspace = "5d6e7f80-9a1b-4c2d-8e3f-4a5b6c7d8e9f";

// One line of a role table. A row is only data until walk() invokes its call, which lets the last
// test build the tables just to list their routes, without sending a row's request.
struct Row {
    std::string method;
    // Compared as a plain string with the matched route's pattern, so parameter names and the
    // closing slash count: {id} and {peer} are different patterns.
    std::string pattern; // the route's template, as the router names it
    // The call for one caller (by user name; "" for anonymous), fresh where the route changes what
    // the next caller would meet. A token of its own replaces the caller's.
    std::function<HttpCall(const std::string& user)> call;
    // The statuses in the order of the columns handed to walk(), which reads them by column index.
    // The second number is oscar's in the community and sign-in tables but olga's in the contacts
    // and connection tables. A table may not have more than five columns, or walk() would read
    // past the end.
    std::array<int, 5> expected;
};

// One kind of caller. The role serves the failure messages alone; the user name picks the token,
// the forbidden texts and the endpoint that the caller sends.
struct Column {
    const char* role;
    std::string user; // "" anonymous
    // Left empty, no names are checked for a signed-in caller. For the anonymous caller this list
    // is not consulted: walk() checks that one against everybody.
    std::vector<std::string> strangers = {}; // account names this caller must not be told
};

// The accounts the tables speak of. A user missing here would be looked for neither in anonymous
// answers nor in the lists othersThan() makes.
const std::vector<std::string> kEveryone{"ada", "mark", "mia", "olga", "oscar"};

// Everyone but the caller.
std::vector<std::string> othersThan(const std::string& user)
{
    // For "mia" the result is ada, mark, olga, oscar. A name that is not in kEveryone, such as the
    // anonymous "", gives all five.
    std::vector<std::string> others;
    for (const std::string& name : kEveryone) {
        if (name != user)
            others.push_back(name);
    }
    return others;
}

// mia's team (mark manages her), olga's team (olga manages oscar), ada the administrator; mia and
// oscar are friends with a live connection and a chat; mia has orders, notifications and points.
class RoutePermissions : public TeamWorld {
protected:
    // Builds everything the tables refer to before a row is made, since the rows copy ids and
    // paths out of the members. The checks are EXPECT_ because the ASSERT_ macros of Google Test
    // cannot be used in a constructor; a failed step is therefore reported and the setup goes on,
    // so the first failure is the one to look at.
    RoutePermissions()
    {
        // Comes first: the chat message just below needs the friendship, as the contacts table
        // shows by answering 403 to callers who are not mia's friends.
        EXPECT_TRUE(befriend(client, token("mia"), token("oscar"), oscar));
        // The number in the path is the recipient's id, so this is mia writing to oscar. The
        // contacts table reads the same conversation from the other end, with mia's id in the
        // path.
        EXPECT_EQ(client.post(numbered("/api/v1/interop/contacts/messages/", oscar),
                              json::object{{"client_message_id", newUuid()}, {"text", kChat}}, token("mia"))
                      .status,
                  201);
        for (const char* name : {"ada", "mark", "mia", "olga", "oscar"})
            endpoint[name] = registerEndpoint(client, token(name));
        // mia is the source and oscar the target, and the connection is live only once oscar's
        // endpoint accepts in the next call. The scopes cover the messages, files and state that
        // the connection table later sends.
        connection = invite(client, token("mia"), endpoint["mia"], endpoint["oscar"], {"message", "file", "sync"}, "remote");
        EXPECT_EQ(decide(client, token("oscar"), connection, endpoint["oscar"], true).status, 200);
        const json::object upload =
            uploadWork(client, token("mia"), "sound.wav", kFileBytes, UploadFields().over(connection)).object();
        // AssetWorld is used for its static helpers alone; this fixture derives from TeamWorld and
        // lacks the lookup set up below until it installs one.
        asset = AssetWorld::idOf(upload);
        version = AssetWorld::versionOf(upload);
        // The interconnect finds the versions it may pass through a lookup the assets provide; this
        // world provides it for mia's one file.
        setPinnedVersionLookup([pinned = PinnedVersion{asset, version, mia, sha256Hex(kFileBytes), 17, "sound.wav", connection}](
                                   SqlConnection&, std::string_view assetId, std::string_view versionId) -> std::optional<PinnedVersion> {
            // Both ids have to match. Any other pair counts as not found, so a row that mixes up
            // asset and version fails instead of reaching mia's file.
            if (assetId != pinned.assetId || versionId != pinned.versionId)
                return std::nullopt;
            // The lambda holds its own copy of the pinned version, so a later change to the asset
            // or version members would not reach it.
            return pinned;
        });
        // Shared by the published state and the file offer below. The files row in interopRows()
        // builds the same four members again, so the two should change together.
        const json::object reference{{"asset_id", asset}, {"version_id", version}, {"component", "material"}, {"purpose", "open"}};
        // The first state is published over revision 0. The rows that follow on from it name
        // revision 1 and epoch 1, so another publication here would put their numbers out of step.
        const HttpAnswer published = client.post(connectionPath(connection, "state/"),
                                                 json::object{{"endpoint_id", endpoint["mia"]},
                                                              {"command_id", newUuid()},
                                                              {"base_revision", 0},
                                                              {"epoch", 1},
                                                              {"workspace_id", kWorkspace},
                                                              {"document", json::object{{"project", json::object{{"name", kProject}}}}},
                                                              {"references", json::array{reference}}},
                                                 token("mia"));
        EXPECT_EQ(published.status, 200) << published.body;
        // A message on the connection is separate from the friends' chat above and has its own
        // text, so a leak shows which of the two routes it came from.
        EXPECT_EQ(client.post(connectionPath(connection, "messages/"),
                              json::object{{"endpoint_id", endpoint["mia"]}, {"command_id", newUuid()}, {"text", kLinkMessage}},
                              token("mia"))
                      .status,
                  201);
        // The id is chosen here and kept because the acknowledgement row addresses the offer by
        // its command id, in commands/{command}/ack/.
        offer = newUuid();
        const HttpAnswer offered = client.post(connectionPath(connection, "files/"),
                                               json::object{{"endpoint_id", endpoint["mia"]},
                                                            {"command_id", offer},
                                                            {"purpose", "open"},
                                                            {"reference", reference}},
                                               token("mia"));
        // If the offer is refused, the acknowledgement row has no command to find and fails as
        // well.
        EXPECT_EQ(offered.status, 201) << offered.body;

        // The community: two products, points and two orders of mia, a notification.
        const std::filesystem::path picture = server.dataFolder() / "sticker.png";
        // The stream is a temporary that closes at the end of the statement, so the whole file, 8
        // signature bytes and 24 filler bytes, is on disk before importCatalog() is given its
        // path.
        std::ofstream(picture, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(24, '\x01');
        // Both products cost 10 points, the price redeem() sends. Product 1 is shipped and so
        // carries regions and a picture; product 2 needs no shipping and is the one the table
        // tries to buy at an outdated price.
        importCatalog(server.services(),
                      json::object{{"shop_products",
                                    json::array{json::object{{"id", 1}, {"name", "Sticker"}, {"kind", "physical"}, {"points", 10},
                                                             {"stock", 100}, {"shipping_regions", "CN"}, {"image", picture.string()}},
                                                json::object{{"id", 2}, {"name", "Space"}, {"kind", "space"}, {"points", 10},
                                                             {"stock", 100}}}}});
        {
            // The block returns the store's connection before redeem() sends its requests to the
            // server, so the fixture does not hold one while the server needs its own.
            Store::Lease lease = server.store().connection();
            // The points have to be there before the orders: two at 10 points each take 20 of
            // these 1000. The reason text is mia's own and is forbidden to the other callers.
            recordGrowth(*lease, mia, GrowthChange{"grant", 1000, 0, 0, 0, 0, kLedger, {}});
            // RETURNING hands back the new row's id, which the row for marking a notification as
            // read puts in its path.
            notice = lease->queryOne("INSERT INTO notifications (user_id, title, body, link, created_at) VALUES (?, ?, '', '', ?) "
                                     "RETURNING id",
                                     {mia, std::string(kNotice), nowMs()})
                         ->integer(0);
        }
        // This order is never cancelled, so the after-sales and review rows still find it waiting.
        order = redeem(1, json::object{{"region", "CN"}, {"name", "Mia"}, {"contact", "123"}, {"address", kAddress}});
        // A second order for the cancel row alone. If that row cancelled the first order, the
        // after-sales and review rows behind it would meet a cancelled one.
        cancellable = redeem(2, {});
        // The path holds a digest of the picture, so it is taken from the server's answer instead
        // of being put together here. The first result must be the product with the picture.
        productImage = std::string(
            client.get("/api/v1/shop/products/", token("mia")).object().at("results").at(0).at("image_url").as_string());

        // A friend request from olga to oscar, for its decision.
        friendRequest = std::string(
            client.post("/api/v1/interop/contacts/requests/", json::object{{"user_id", oscar}}, token("olga")).object().at("id").as_string());
    }

    // The lookup is set through a free function and outlives the fixture, so it is emptied here;
    // otherwise a later test in the same process would still be offered this world's file.
    ~RoutePermissions() override { setPinnedVersionLookup({}); }

    // With "/api/v1/shop/orders/" and 7 it gives "/api/v1/shop/orders/7/". The closing slash lets
    // callers append "cancel/" or a query directly.
    static std::string numbered(std::string prefix, std::int64_t number)
    {
        prefix += std::to_string(number);
        return prefix + "/";
    }

    // Buys as mia and returns the order's id. An empty shipping object leaves the member out of
    // the body altogether, as for product 2.
    std::int64_t redeem(std::int64_t product, const json::object& shipping)
    {
        // The expected points must equal the catalogue's price: the redeem row sends 1 instead of
        // 10 and is answered 409. The fresh key makes each call an order of its own.
        json::object body{{"expected_points", 10}, {"request_key", newUuid()}};
        if (!shipping.empty())
            body["shipping"] = shipping;
        const HttpAnswer answer =
            client.post(numbered("/api/v1/shop/products/", product) + "redeem/?client=orvane-qt&version=1.0", body, token("mia"));
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.object().at("id").as_int64();
    }

    // Texts the user may not be shown by any route.
    std::vector<std::string> forbiddenTo(const std::string& user) const
    {
        // Works by exception: whatever is not listed as allowed is forbidden, so a new text is
        // denied to everyone but mia until it is allowed here. The anonymous caller gets all seven
        // texts and the connection's id, oscar just the notice, the address and the ledger text.
        std::set<std::string> allowed;
        // All the texts are mia's own, and so is the connection.
        if (user == "mia")
            return {};
        // As friend he has the chat, as party the published project, the message and the file.
        if (user == "oscar")
            allowed = {kChat, kProject, kLinkMessage, kFileBytes};
        if (user == "ada")
            allowed = {kAddress}; // orders wait for an administrator's review
        std::vector<std::string> texts;
        for (const char* text : {kChat, kProject, kLinkMessage, kNotice, kAddress, kLedger, kFileBytes}) {
            if (!allowed.count(text))
                texts.emplace_back(text);
        }
        // The connection's id counts as a secret too. Strangers send it in their paths, so an
        // error answer that echoed the path back would fail the walk.
        if (user != "oscar")
            texts.push_back(connection);
        return texts;
    }

    // Leaves the token empty for walk() to fill in. A null body becomes no body at all, while an
    // empty object is sent as "{}"; the GET rows use the first and actions without arguments the
    // second.
    static HttpCall call(std::string method, std::string target, json::value body = nullptr)
    {
        return HttpCall{std::move(method), std::move(target), body.is_null() ? std::string() : json::serialize(body),
                        "application/json; charset=utf-8", {}, {}};
    }
    // Every caller sends the identical request, so this suits routes where a repeat is harmless.
    // Where a request carries a key or command id that must be new, the tables use a lambda that
    // makes one per call.
    static std::function<HttpCall(const std::string&)> fixed(std::string method, std::string target, json::value body = nullptr)
    {
        return [=](const std::string&) { return call(method, target, body); };
    }

    // Sends each row as each column's caller and checks the route, the status, the error's shape
    // and the texts in the answer.
    void walk(const std::vector<Column>& columns, const std::vector<Row>& rows)
    {
        // Rows run in order, and within a row the columns do too, all against one world. What one
        // caller changes is what the next meets, which is why the rows that end a friendship or a
        // connection stand last in their tables.
        for (const Row& row : rows) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const Column& column = columns[c];
                // Making the call may itself send requests, as the invitation decision row does,
                // so it has to happen right before the send and once per caller.
                HttpCall sent = row.call(column.user);
                // The router matches paths without a query. With no '?' in the target, find()
                // gives npos and substr() keeps the whole string.
                const std::string path = sent.target.substr(0, sent.target.find('?'));
                std::vector<std::string> params;
                // Proves that the target really reaches the route the row names. Without it a
                // mistyped path could give the expected 404 and the row would pass without testing
                // its route.
                const Route* route = server.services().router.match(sent.method, path, &params);
                // A mismatch means the table is wrong, so the walk stops. ASSERT_ leaves walk()
                // alone; a test that has code after its walk still runs it.
                ASSERT_TRUE(route && route->pattern == row.pattern) << sent.method << " " << sent.target << " is not " << row.pattern;
                // A token the row brought itself wins, as for logout. The anonymous caller stays
                // without one.
                if (sent.token.empty() && !column.user.empty())
                    sent.token = token(column.user);
                const HttpAnswer answer = client.send(sent);
                const std::string where = row.method + " " + row.pattern + " as " + column.role + " (" + column.user + ")";
                EXPECT_EQ(answer.status, row.expected[c]) << where << ": " << answer.body;
                // An error must be an object with exactly detail and code. An extra member, which
                // might carry data the caller may not see, fails here.
                if (answer.status >= 400) {
                    const json::object error = answer.object();
                    EXPECT_TRUE(error.size() == 2 && error.contains("detail") && error.contains("code")) << where << ": " << answer.body;
                }
                // Runs on successful answers as well as refusals: a list answered 200 must not
                // hold mia's texts for others either.
                for (const std::string& text : forbiddenTo(column.user))
                    EXPECT_EQ(answer.body.find(text), std::string::npos) << where << " tells of \"" << text << "\": " << answer.body;
                // The quotes limit the search to a complete JSON string. "mia" as a username value
                // is caught, while a longer text that merely contains the letters mia is not.
                for (const std::string& name : column.user.empty() ? kEveryone : column.strangers)
                    EXPECT_EQ(answer.body.find("\"" + name + "\""), std::string::npos) << where << " names " << name << ": " << answer.body;
            }
        }
    }

    // The rows of each table, built on this world without running them.
    std::vector<Row> communityRows();
    std::vector<Row> contactsRows();
    std::vector<Row> interopRows();
    std::vector<Row> accountRows();

    // Endpoint ids by user name. The rows read it with operator[], which would add an empty id for
    // an unknown name, so they handle the anonymous caller's "" first.
    std::map<std::string, std::string> endpoint;
    std::string connection;
    std::string asset;
    std::string version;
    // The command id of mia's file offer, chosen by the test and not taken from an answer.
    std::string offer;
    std::int64_t notice = 0;
    std::int64_t order = 0;
    std::int64_t cancellable = 0;
    std::string productImage;
    std::string friendRequest;
};

// Columns: anonymous, oscar, mia, mark, ada. For mia's order and notification the others get 404
// and not 403, so they do not learn that the number exists. That includes ada on the owner's
// routes; she reaches the order through the review routes, where the others get 403.
std::vector<Row> RoutePermissions::communityRows()
{
    const std::string orderPath = numbered("/api/v1/shop/orders/", order);
    const json::object afterSales{{"kind", "refund"}, {"reason", "坏了，不能用"}};
    // Adds a new request_key each time the call is made, so one caller's request cannot be taken
    // for a repeat of another's. The captured body is copied first, as it is const inside the
    // lambda.
    const auto keyed = [](std::string method, std::string target, json::object body) {
        return [=](const std::string&) {
            json::object withKey = body;
            withKey["request_key"] = newUuid();
            return call(method, target, withKey);
        };
    };
    // The order of the rows matters from the orders on: the order is read first, mia's after-sales
    // request is refused with 409 because nothing has shipped, and the review of after-sales at
    // the end then answers 409 to ada too.
    return {
        {"GET", "/api/v1/growth/ledger/", fixed("GET", "/api/v1/growth/ledger/?page=1"), {401, 200, 200, 200, 200}},
        {"POST", "/api/v1/growth/convert/", keyed("POST", "/api/v1/growth/convert/", {}), {401, 409, 409, 409, 409}},
        {"GET", "/api/v1/shop/products/", fixed("GET", "/api/v1/shop/products/?page=1"), {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/shop/products/{id}/image/{digest}/", fixed("GET", productImage), {200, 200, 200, 200, 200}},
        // An outdated price: each caller reaches the product, none buys.
        {"POST", "/api/v1/shop/products/{id}/redeem/",
         keyed("POST", "/api/v1/shop/products/2/redeem/?client=orvane-qt&version=1.0", {{"expected_points", 1}}),
         {401, 409, 409, 409, 409}},
        {"GET", "/api/v1/shop/orders/", fixed("GET", "/api/v1/shop/orders/?page=1"), {401, 200, 200, 200, 200}},
        {"GET", "/api/v1/shop/orders/{id}/", fixed("GET", orderPath), {401, 404, 200, 404, 404}},
        {"POST", "/api/v1/shop/orders/{id}/cancel/", fixed("POST", numbered("/api/v1/shop/orders/", cancellable) + "cancel/", json::object{}),
         {401, 404, 200, 404, 404}},
        // Not shipped yet: the owner reaches the order and is told so.
        {"POST", "/api/v1/shop/orders/{id}/after-sales/", keyed("POST", orderPath + "after-sales/", afterSales),
         {401, 404, 409, 404, 404}},
        {"GET", "/api/v1/shop/review/", fixed("GET", "/api/v1/shop/review/?page=1"), {401, 403, 403, 403, 200}},
        {"POST", "/api/v1/shop/orders/{id}/review/", fixed("POST", orderPath + "review/", json::object{{"state", "pending"}}),
         {401, 403, 403, 403, 200}},
        {"POST", "/api/v1/shop/orders/{id}/after-sales/review/",
         fixed("POST", orderPath + "after-sales/review/", json::object{{"accept", true}}), {401, 403, 403, 403, 409}},
        {"GET", "/api/v1/notifications/", fixed("GET", "/api/v1/notifications/?page=1"), {401, 200, 200, 200, 200}},
        {"POST", "/api/v1/notifications/{id}/read/", fixed("POST", numbered("/api/v1/notifications/", notice) + "read/", json::object{}),
         {401, 404, 200, 404, 404}},
        {"POST", "/api/v1/notifications/read-all/", fixed("POST", "/api/v1/notifications/read-all/", json::object{}),
         {401, 200, 200, 200, 200}},
    };
}

// Columns: anonymous, olga, oscar, mark, ada. Here oscar is the friend. Being above mia opens
// nothing: mark manages her and ada administers, yet both get 403 on her chat, just like olga.
// Asking for her friendship gives 201 to these three and 409 to oscar, who has it already.
std::vector<Row> RoutePermissions::contactsRows()
{
    const std::string root = "/api/v1/interop/contacts/";
    // The conversation with mia as peer, shared by the rows that read it, write to it and mark it
    // read.
    const std::string chat = numbered(root + "messages/", mia);
    // The decision row depends on its column order: olga tries her own request first and gets 403,
    // then oscar declines it with 200, and mark and ada get 404. If oscar's turn came before
    // olga's, she would ask about a request already decided.
    return {
        {"GET", root, fixed("GET", root), {401, 200, 200, 200, 200}},
        {"GET", root + "search/", fixed("GET", root + "search/?q=mia"), {401, 200, 200, 200, 200}},
        // Only those above others have members to list.
        {"GET", root + "members/", fixed("GET", root + "members/?limit=100"), {401, 200, 403, 200, 200}},
        {"GET", root + "settings/", fixed("GET", root + "settings/"), {401, 200, 200, 200, 200}},
        {"PATCH", root + "settings/", fixed("PATCH", root + "settings/", json::object{{"presence_public", true}}),
         {401, 200, 200, 200, 200}},
        {"POST", root + "requests/", fixed("POST", root + "requests/", json::object{{"user_id", mia}}), {401, 201, 409, 201, 201}},
        // olga's request to oscar: the sender may not decide it, others do not know it.
        {"POST", root + "requests/{id}/decision/",
         fixed("POST", root + "requests/" + friendRequest + "/decision/", json::object{{"accept", false}}), {401, 403, 200, 404, 404}},
        {"GET", root + "messages/{peer}/", fixed("GET", chat + "?limit=50"), {401, 403, 200, 403, 403}},
        {"POST", root + "messages/{peer}/",
         [=](const std::string&) { return call("POST", chat, json::object{{"client_message_id", newUuid()}, {"text", "你好"}}); },
         {401, 403, 201, 403, 403}},
        {"POST", root + "messages/{peer}/read/", fixed("POST", chat + "read/", json::object{{"through_id", "1"}}), {401, 403, 200, 403, 403}},
        // Last: the friendship ends here.
        {"DELETE", root + "friends/{id}/", fixed("DELETE", numbered(root + "friends/", mia), json::object{}), {401, 404, 204, 404, 404}},
    };
}

// Columns: anonymous, olga, oscar, mark, ada. oscar is the party that is walked, and mia, who
// edits, has no column. Where he gets 403 or 410 and the others 404, he has reached the connection
// and met a rule about his part in it, while to the others it does not seem to exist.
std::vector<Row> RoutePermissions::interopRows()
{
    const std::string root = "/api/v1/interop/";
    // Always mia's endpoint, whoever calls, so the rows built on it ask whether a caller can act
    // on somebody else's endpoint.
    const std::string own = "/api/v1/interop/endpoints/" + endpoint["mia"] + "/";
    // The caller's own endpoint in the body, as its program sends it.
    const auto as = [this](std::string method, std::string target, json::object body) {
        // The endpoint is looked up when the call is made, because the caller is known only then.
        // The anonymous caller has none and sends mia's, so its 401 does not come from a missing
        // member.
        return [this, method, target, body](const std::string& user) {
            json::object withEndpoint = body;
            withEndpoint["endpoint_id"] = user.empty() ? endpoint["mia"] : endpoint[user];
            // A row asks for a command id by naming the member; its value there is always
            // replaced. Bodies without it, such as renew and pause, go out without one.
            if (withEndpoint.contains("command_id"))
                withEndpoint["command_id"] = newUuid();
            return call(method, target, withEndpoint);
        };
    };
    // Evaluated while the table is built, so the connection must exist by then. An empty rest
    // gives the connection's own path, which the DELETE row uses.
    const auto on = [this](const std::string& rest) { return connectionPath(connection, rest); };
    // A pending invitation from mia to oscar, new for each caller.
    const auto pendingInvitation = [this](const std::string&) {
        // A decision uses an invitation up, so one shared by the row would be gone after oscar's
        // turn. Each one goes to a newly registered endpoint of oscar, apart from the one already
        // connected. These requests use mia's and oscar's tokens, whoever the row's caller is.
        const std::string second = registerEndpoint(client, token("oscar"));
        const std::string id = invite(client, token("mia"), endpoint["mia"], second, {"message"}, "remote");
        return std::make_pair(id, second);
    };
    // The connection's rows work on the state left by the constructor and by oscar's earlier
    // calls, since the other callers are turned away. The acknowledgement takes the constructor's
    // offer and not the one oscar makes in the row above it.
    return {
        {"GET", root + "capabilities/", fixed("GET", root + "capabilities/"), {200, 200, 200, 200, 200}},
        {"POST", root + "endpoints/", fixed("POST", root + "endpoints/", endpointRegistration()), {401, 201, 201, 201, 201}},
        {"GET", root + "endpoints/", fixed("GET", root + "endpoints/"), {401, 200, 200, 200, 200}},
        // mia's endpoint is hers alone, friend or not.
        {"POST", root + "endpoints/{id}/heartbeat/", fixed("POST", own + "heartbeat/", json::object{}), {401, 404, 404, 404, 404}},
        {"GET", root + "endpoints/{id}/events/", fixed("GET", own + "events/?after_seq=0&limit=100"), {401, 404, 404, 404, 404}},
        {"POST", root + "tickets/", fixed("POST", root + "tickets/", json::object{{"endpoint_id", endpoint["mia"]}}),
         {401, 404, 404, 404, 404}},
        {"POST", root + "endpoints/{id}/lan/",
         fixed("POST", own + "lan/",
               json::object{{"candidates", json::array{json::object{{"address", "192.168.1.5"}, {"port", 7000},
                                                                    {"certificate_sha256", std::string(64, 'a')}}}}}),
         {401, 403, 403, 403, 403}},
        {"GET", root + "connections/", fixed("GET", root + "connections/"), {401, 200, 200, 200, 200}},
        // Whom one may invite: a friend, and those one manages.
        {"POST", root + "invitations/",
         [this](const std::string& user) {
             // The source is the caller's own endpoint and the target always mia's, so the answer
             // turns on the relation to mia: 404 for olga, who has none, and 201 for oscar, mark
             // and ada. The anonymous caller borrows oscar's endpoint so that the body is
             // complete.
             return call("POST", "/api/v1/interop/invitations/",
                         json::object{{"source_endpoint_id", user.empty() ? endpoint["oscar"] : endpoint[user]},
                                      {"target_endpoint_id", endpoint["mia"]},
                                      {"editing_mode", "remote"},
                                      {"scopes", json::array{"message"}}});
         },
         {401, 404, 201, 201, 201}},
        {"POST", root + "invitations/{id}/decision/",
         [this, pendingInvitation](const std::string& user) {
             // oscar and the anonymous caller name the invited endpoint, the rest their own. The
             // right endpoint without a sign-in still gets 401, and a signed-in stranger gets 404.
             const auto [id, target] = pendingInvitation(user);
             return call("POST", "/api/v1/interop/invitations/" + id + "/decision/",
                         json::object{{"endpoint_id", user == "oscar" ? target : (user.empty() ? target : endpoint[user])},
                                      {"accept", false},
                                      {"scopes", json::array{}}});
         },
         {401, 404, 200, 404, 404}},
        {"POST", root + "connections/{id}/renew/", as("POST", on("renew/"), {}), {401, 404, 200, 404, 404}},
        {"POST", root + "connections/{id}/messages/", as("POST", on("messages/"), {{"command_id", ""}, {"text", "好"}}),
         {401, 404, 201, 404, 404}},
        {"POST", root + "connections/{id}/files/",
         as("POST", on("files/"),
            {{"command_id", ""},
             {"purpose", "open"},
             {"reference", json::object{{"asset_id", asset}, {"version_id", version}, {"component", "material"}, {"purpose", "open"}}}}),
         {401, 404, 201, 404, 404}},
        {"POST", root + "connections/{id}/commands/{command}/ack/",
         as("POST", on("commands/" + offer + "/ack/"), {{"status", "success"}, {"detail", "文件已保存"}}), {401, 404, 200, 404, 404}},
        // Devices are a phone's: a desktop party is told the control does not fit.
        {"POST", root + "connections/{id}/controls/",
         as("POST", on("controls/"),
            {{"command_id", ""}, {"device_id", newUuid()}, {"action", "identify"}, {"params", json::object{}}}),
         {401, 404, 403, 404, 404}},
        {"POST", root + "connections/{id}/devices/", as("POST", on("devices/"), {{"devices", json::array{}}}), {401, 404, 403, 404, 404}},
        {"GET", root + "connections/{id}/state/", fixed("GET", on("state/")), {401, 404, 200, 404, 404}},
        // oscar views; mia edits.
        {"POST", root + "connections/{id}/state/",
         as("POST", on("state/"),
            {{"command_id", ""}, {"base_revision", 1}, {"epoch", 1}, {"workspace_id", kWorkspace},
             {"document", json::object{{"project", json::object{}}}}, {"references", json::array{}}}),
         {401, 404, 403, 404, 404}},
        // The viewer says what it shows; its editor hears so.
        {"POST", root + "connections/{id}/state/ack/", as("POST", on("state/ack/"), {{"revision", 1}}),
         {401, 404, 204, 404, 404}},
        {"POST", root + "connections/{id}/editor/",
         as("POST", on("editor/"),
            {{"command_id", ""}, {"base_revision", 1}, {"epoch", 1}, {"new_editor_endpoint_id", endpoint["mia"]}}),
         {401, 404, 403, 404, 404}},
        {"POST", root + "connections/{id}/pause/", as("POST", on("pause/"), {{"paused", false}}), {401, 404, 200, 404, 404}},
        {"GET", root + "connections/{id}/references/{asset}/{version}/original/",
         fixed("GET", on("references/" + asset + "/" + version + "/original/")), {401, 404, 200, 404, 404}},
        {"GET", root + "connections/{id}/transport/", fixed("GET", on("transport/")), {401, 404, 200, 404, 404}},
        // LAN routes are the editor's to offer and fall back from; the viewer holds no route.
        {"POST", root + "connections/{id}/transport/offer/",
         as("POST", on("transport/offer/"),
            {{"command_id", ""}, {"candidate_id", newUuid()}, {"base_revision", 1}, {"epoch", 1}, {"workspace_id", kWorkspace}}),
         {401, 404, 403, 404, 404}},
        {"POST", root + "connections/{id}/transport/verify/", as("POST", on("transport/verify/"), {{"route_id", newUuid()}}),
         {401, 404, 403, 404, 404}},
        {"POST", root + "connections/{id}/transport/renew/", as("POST", on("transport/renew/"), {{"route_id", newUuid()}}),
         {401, 404, 410, 404, 404}},
        {"POST", root + "connections/{id}/transport/fallback/", as("POST", on("transport/fallback/"), {{"route_id", newUuid()}}),
         {401, 404, 403, 404, 404}},
        // Last: either party ends the connection.
        {"DELETE", root + "connections/{id}/", fixed("DELETE", on(""), json::object{}), {401, 404, 200, 404, 404}},
    };
}

// None of these rows uses mia's data. walk() still sends the signed-in callers' tokens, so equal
// numbers across a row show that being signed in does not change the answer.
std::vector<Row> RoutePermissions::accountRows()
{
    return {
        {"GET", "/healthz", fixed("GET", "/healthz"), {200, 200, 200, 200, 200}},
        {"GET", "/readyz", fixed("GET", "/readyz"), {200, 200, 200, 200, 200}},
        // Sign-in and registration answer alike whoever asks.
        {"POST", "/api/v1/auth/login/",
         fixed("POST", "/api/v1/auth/login/", json::object{{"identifier", "mia"}, {"password", "wrong"}, {"client_name", "Orvane"}}),
         {400, 400, 400, 400, 400}},
        {"POST", "/api/v1/auth/register/",
         fixed("POST", "/api/v1/auth/register/",
               json::object{{"username", "mia"}, {"email", "x@example.test"}, {"password", "long enough secret"},
                            {"invitation_code", ""}, {"accept_management", true}}),
         {400, 400, 400, 400, 400}},
        {"POST", "/api/v1/auth/refresh/", fixed("POST", "/api/v1/auth/refresh/", json::object{{"refresh", std::string(43, 'A')}}),
         {401, 401, 401, 401, 401}},
        {"GET", "/api/v1/software/{product}/sources/{version}/{file}", fixed("GET", "/api/v1/software/Orvane-AE/sources/1.0/x.tar.gz"),
         {404, 404, 404, 404, 404}},
        // A session of its own, so the table's sessions stay.
        {"POST", "/api/v1/auth/logout/",
         [this](const std::string& user) {
             HttpCall sent = call("POST", "/api/v1/auth/logout/", json::object{});
             // Signs in anew with the password pattern of the test accounts. walk() keeps this
             // token, so logging out ends the new session and not the one token() hands out. The
             // anonymous caller goes on without a token and gets 401.
             if (!user.empty())
                 sent.token = signIn(client, user, "password " + user);
             return sent;
         },
         {401, 200, 200, 200, 200}},
    };
}

// No strangers are named, so for signed-in callers the walk checks the forbidden texts but not the
// names.
const std::vector<Column> kTeamColumns{{"anonymous", ""}, {"outsider", "oscar"}, {"owner", "mia"}, {"manager", "mark"}, {"administrator", "ada"}};

// The administrator has no list of strangers because the review list rightly names the customer.
TEST_F(RoutePermissions, CommunityRoutesAnswerOnlyTheOwnerOfOrdersAndNotifications)
{
    // Orders and notifications name nobody but their owner, except to the administrator who reviews them.
    walk({{"anonymous", ""},
          {"outsider", "oscar", othersThan("oscar")},
          {"owner", "mia", othersThan("mia")},
          {"manager", "mark", othersThan("mark")},
          {"administrator", "ada"}},
         communityRows());
}

// No strangers are listed, since contacts, search results and member lists exist to name people.
// The count afterwards leaves out mia's own message from the constructor, so the 1 is oscar's; a
// message kept from olga, mark or ada despite their 403 would make it more.
TEST_F(RoutePermissions, ContactRoutesAnswerFriendsAndStrangersAsTheFriendshipAllows)
{
    walk({{"anonymous", ""}, {"stranger", "olga"}, {"friend", "oscar"}, {"manager, not a friend", "mark"},
          {"administrator, not a friend", "ada"}},
         contactsRows());
    // The refused messages were not kept.
    EXPECT_EQ(server.store().connection()->queryOne("SELECT COUNT(*) FROM friend_messages WHERE sender_id <> ?", {mia})->integer(0), 1)
        << "only oscar's message to mia besides mia's own";
}

// The lists of strangers follow the relations: oscar may see mia, his friend, and olga, his
// manager, but not mark. olga may see oscar, and mark may see mia. ada manages everyone and has no
// list.
TEST_F(RoutePermissions, ConnectionRoutesAnswerOnlyTheirParties)
{
    // Endpoints and connections show a caller its own, its friends' and its members' people only.
    walk({{"anonymous", ""},
          {"non-party", "olga", {"mia", "mark"}},
          {"party", "oscar", {"mark"}},
          {"the other party's manager", "mark", {"oscar", "olga"}},
          {"administrator", "ada"}},
         interopRows());
}

TEST_F(RoutePermissions, SignInRoutesAnswerEveryCallerAlike)
{
    walk(kTeamColumns, accountRows());
}

// Routes the team and asset tables walk.
const std::set<std::pair<std::string, std::string>> kWalkedElsewhere{
    {"GET", "/api/v1/auth/me/"},
    {"PATCH", "/api/v1/auth/me/"},
    {"POST", "/api/v1/auth/presence/"},
    {"GET", "/api/v1/auth/presence/"},
    {"POST", "/api/v1/client/presence/"},
    {"GET", "/api/v1/client/presence/capabilities/"},
    {"GET", "/api/v1/dashboard/presence/"},
    {"GET", "/api/v1/team/presence/"},
    {"GET", "/api/v1/auth/profile-card/"},
    {"GET", "/api/v1/team/"},
    {"PATCH", "/api/v1/team/{id}/profile/"},
    {"POST", "/api/v1/team/{id}/state/"},
    {"POST", "/api/v1/team/{id}/delete/"},
    {"PATCH", "/api/v1/team/{id}/review/"},
    {"POST", "/api/v1/team/{id}/review/"},
    {"GET", "/api/v1/team/{id}/boards/"},
    {"PUT", "/api/v1/team/{id}/boards/"},
    {"PUT", "/api/v1/team/{id}/board-allocation-permission/"},
    {"GET", "/api/v1/invitations/"},
    {"POST", "/api/v1/invitations/"},
    {"DELETE", "/api/v1/invitations/{id}/"},
    {"GET", "/api/v1/groups/"},
    {"POST", "/api/v1/groups/"},
    {"PATCH", "/api/v1/groups/{id}/"},
    {"GET", "/api/v1/audit/"},
    {"GET", "/api/v1/announcements/"},
    {"GET", "/api/v1/file-types/"},
    {"GET", "/api/v1/resource-categories/"},
    {"GET", "/api/v1/software/{product}/{platform}/update/"},
    {"GET", "/api/v1/software/{product}/{platform}/releases/{version}/download/"},
    {"GET", "/api/v1/software/{product}/sources/{version}/"},
    {"POST", "/api/v1/assets/"},
    {"GET", "/api/v1/assets/"},
    {"GET", "/api/v1/assets/{id}/"},
    {"PATCH", "/api/v1/assets/{id}/"},
    {"DELETE", "/api/v1/assets/{id}/"},
    {"POST", "/api/v1/assets/{id}/restore/"},
    {"POST", "/api/v1/assets/{id}/pin/"},
    {"POST", "/api/v1/assets/{id}/retry/"},
    {"GET", "/api/v1/assets/{id}/versions/"},
    {"GET", "/api/v1/assets/{id}/files/{part}/"},
    {"GET", "/api/v1/assets/{id}/frames/"},
    {"GET", "/api/v1/assets/{id}/packed/layout/"},
    {"GET", "/api/v1/assets/{id}/packed/frames/"},
    {"GET", "/api/v1/assets/{id}/rating/"},
    {"POST", "/api/v1/assets/{id}/rating/"},
    {"POST", "/api/v1/assets/{id}/contribute/"},
    {"GET", "/api/v1/assets/{id}/grants/"},
    {"POST", "/api/v1/assets/{id}/grants/"},
    {"DELETE", "/api/v1/assets/{id}/grants/{grant}/"},
    {"GET", "/api/v1/me/avatar/"},
    {"POST", "/api/v1/me/avatar/"},
    {"GET", "/api/v1/me/avatar/picture/{user}/{digest}/"},
    {"GET", "/static/core/avatars/{file}"},
    {"GET", "/api/v1/dashboard/"},
    {"GET", "/view/{id}/"},
    {"GET", "/view/static/*"},
};

// Compares the tables with the router in both directions. It builds the rows without invoking
// their calls, so it shows that a row exists, while the walks above test what the routes answer.
TEST_F(RoutePermissions, EveryRouteOfTheServiceStandsInARoleTable)
{
    // Starts from the routes listed by hand. Nothing here checks that the other tables really walk
    // them, so an entry belongs in that list only once its row exists there.
    std::set<std::pair<std::string, std::string>> walked = kWalkedElsewhere;
    for (const auto& rows : {communityRows(), contactsRows(), interopRows(), accountRows()}) {
        for (const Row& row : rows)
            walked.emplace(row.method, row.pattern);
    }
    std::set<std::pair<std::string, std::string>> known;
    for (const Route& route : server.services().router.routes()) {
        known.emplace(route.method, route.pattern);
        // EXPECT_ lets the loop go on, so a single run names all the routes that lack a row. A new
        // route fails here until it is given one.
        EXPECT_TRUE(walked.count({route.method, route.pattern})) << route.method << " " << route.pattern << " has no row in a role table";
    }
    // The reverse check: a row or a listed entry whose route was removed or renamed is reported,
    // so the tables cannot keep dead entries.
    for (const auto& [method, pattern] : walked)
        EXPECT_TRUE(known.count({method, pattern})) << method << " " << pattern << " is no route any more";
}

} // namespace
} // namespace orvane::server::test
