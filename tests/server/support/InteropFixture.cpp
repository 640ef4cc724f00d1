/*
 * Runs a test server with one HTTP client and gives tests short calls for accounts, endpoints,
 * connections, events and file versions. Accounts are made and signed in on first use, and their
 * ids and tokens are kept by name for later calls. Versions are held in a map that the fixture
 * shares with the lookup it installs for the server code, so addVersion takes effect without a
 * further call. The lookup is set through a free function, so it is put in place on construction
 * and cleared on destruction.
 */
#include "support/InteropFixture.h"

#include "contract/Secrets.h"
#include "store/Store.h"

namespace orvane::server::test {

InteropFixture::InteropFixture(ServiceConfig configIn, FrontLimits limits, const std::function<void(Router&)>& routes)
    : config(std::move(configIn)), versions_(std::make_shared<std::map<std::string, PinnedVersion>>())
{
    // Takes the member `config`, because `configIn` has already been moved from.
    server = std::make_unique<TestServer>(limits, config, routes);
    client = std::make_unique<TestHttpClient>(server->baseAddress());
    // The lambda holds its own share of the map, not `this`, so the map lives as long as the
    // lookup does and later additions are seen.
    setPinnedVersionLookup([versions = versions_](SqlConnection&, std::string_view assetId,
                                                  std::string_view versionId) -> std::optional<PinnedVersion> {
        const auto found = versions->find(std::string(versionId));
        // A known version asked for under another asset's id counts as absent.
        if (found == versions->end() || found->second.assetId != assetId)
            return std::nullopt;
        return found->second;
    });
}

InteropFixture::~InteropFixture()
{
    setPinnedVersionLookup({});
}

std::int64_t InteropFixture::account(const std::string& name, const std::string& role, std::int64_t manager)
{
    // A known name returns at once, so a role or manager given on a later call has no effect.
    if (const auto found = accounts_.find(name); found != accounts_.end())
        return found->second.first;
    const std::int64_t id = server->addUser(TestUser(name, "password " + name, role, false, {}, "approved", manager));
    accounts_[name] = {id, signIn(*client, name, "password " + name)};
    return id;
}

std::string InteropFixture::tokenOf(const std::string& name)
{
    // Makes sure the entry exists, so at() below finds it.
    account(name);
    return accounts_.at(name).second;
}

TestProgram InteropFixture::program(const std::string& name, const std::string& clientName)
{
    TestProgram program;
    program.userId = account(name);
    program.token = tokenOf(name);
    // Registration runs on every call: two programs of one name share the account and token.
    program.endpoint = registerEndpoint(*client, program.token, clientName);
    EXPECT_FALSE(program.endpoint.empty()) << name;
    return program;
}

void InteropFixture::befriend(const TestProgram& a, const TestProgram& b)
{
    // The qualifier is needed, as the member of the same name hides the free function.
    EXPECT_TRUE(test::befriend(*client, a.token, b.token, b.userId)) << a.userId << " and " << b.userId;
}

std::string InteropFixture::connect(const TestProgram& from, const TestProgram& to, const json::array& scopes,
                                    const std::string& mode)
{
    const std::string id = invite(*client, from.token, from.endpoint, to.endpoint, scopes, mode);
    EXPECT_FALSE(id.empty());
    // The answer comes from the invited side, with its own token and endpoint.
    const HttpAnswer decision = decide(*client, to.token, id, to.endpoint, true);
    EXPECT_EQ(decision.status, 200) << decision.body;
    return id;
}

std::vector<json::object> InteropFixture::events(const TestProgram& program)
{
    std::vector<json::object> all;
    std::string cursor = "0";
    // Bounds the walk at 100 pages of 100 events, 10000 in all, so a server that keeps reporting
    // more cannot hang the test.
    for (int page = 0; page < 100; ++page) {
        const HttpAnswer answer =
            client->get("/api/v1/interop/endpoints/" + program.endpoint + "/events/?after_seq=" + cursor + "&limit=100",
                        program.token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        const json::object body = answer.object();
        if (answer.status != 200)
            break;
        for (const json::value& event : body.at("results").as_array())
            all.push_back(event.as_object());
        // The next request resumes from the server's own cursor, which is passed on as text.
        cursor = std::string(body.at("next_seq").as_string());
        if (!body.at("more").as_bool())
            break;
    }
    return all;
}

std::vector<json::object> InteropFixture::events(const TestProgram& program, const std::string& type)
{
    std::vector<json::object> found;
    // The list is this call's own copy, so matches can be moved out; their order is kept.
    for (json::object& event : events(program)) {
        if (event.at("type").as_string() == type)
            found.push_back(std::move(event));
    }
    return found;
}

std::pair<std::string, std::string> InteropFixture::addVersion(std::int64_t owner, const std::string& bytes,
                                                               const std::string& uploadConnection)
{
    PinnedVersion version;
    version.assetId = newUuid();
    version.versionId = newUuid();
    version.ownerId = owner;
    version.sha256 = server->store().keepBytes(bytes);
    version.byteSize = static_cast<std::int64_t>(bytes.size());
    version.originalName = "Orvane.vdx";
    version.uploadConnectionId = uploadConnection;
    (*versions_)[version.versionId] = version;
    // Asset first, version second: referenceTo reads the pair in this order.
    return {version.assetId, version.versionId};
}

json::object InteropFixture::referenceTo(const std::pair<std::string, std::string>& version, const std::string& component)
{
    return json::object{{"asset_id", version.first}, {"version_id", version.second}, {"component", component},
                        {"purpose", "open"}};
}

} // namespace orvane::server::test
