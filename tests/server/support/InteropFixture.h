#pragma once

#include "contract/interop/InteropReferences.h"
#include "support/InteropSupport.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace orvane::server::test {

// One running program (or phone): a signed-in account and its registered endpoint.
struct TestProgram {
    std::int64_t userId = 0;
    std::string token;
    std::string endpoint;
};

// A server with interop helpers: accounts, endpoints, friendships, connections, the events an
// endpoint received, and asset versions the references may pin.
class InteropFixture : public ::testing::Test {
protected:
    // `routes` adds routes of the test.
    explicit InteropFixture(ServiceConfig config = TestServer::testConfig(), FrontLimits limits = TestServer::testLimits(),
                            const std::function<void(Router&)>& routes = {});
    ~InteropFixture() override;

    // A program of the account `name` (made on first use); `clientName` "tavimo" for a phone.
    TestProgram program(const std::string& name, const std::string& clientName = "orvane-qt");
    std::int64_t account(const std::string& name, const std::string& role = "member", std::int64_t manager = 0);
    std::string tokenOf(const std::string& name);
    // Friends through the contacts' request and acceptance.
    void befriend(const TestProgram& a, const TestProgram& b);
    // An invitation from `from` accepted by `to`; the connection's id.
    std::string connect(const TestProgram& from, const TestProgram& to, const json::array& scopes = {"message", "file", "sync"},
                        const std::string& mode = "remote");
    // Every event of the program's endpoint so far, through the catch-up route.
    std::vector<json::object> events(const TestProgram& program);
    std::vector<json::object> events(const TestProgram& program, const std::string& type);
    // A stored asset version owned by `owner`, as the assets would pin it; its asset and version ids.
    std::pair<std::string, std::string> addVersion(std::int64_t owner, const std::string& bytes,
                                                   const std::string& uploadConnection = {});
    json::object referenceTo(const std::pair<std::string, std::string>& version, const std::string& component = "design");

    ServiceConfig config;
    std::unique_ptr<TestServer> server;
    std::unique_ptr<TestHttpClient> client;

private:
    std::map<std::string, std::pair<std::int64_t, std::string>> accounts_;
    std::shared_ptr<std::map<std::string, PinnedVersion>> versions_;
};

} // namespace orvane::server::test
