#pragma once

#include "support/TestHttp.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orvane::server::test {

// Two teams on one server: the moderator "mark" manages the member "mia", the moderator "olga"
// manages the member "oscar" (an outsider to mark's team); "ada" administers the platform. Names
// are chosen so that none is a part of a JSON key: finding one in an answer means it leaked.
class TeamWorld : public ::testing::Test {
protected:
    TeamWorld()
    {
        ada = add("ada", "administrator", 0, true);
        mark = add("mark", "moderator");
        mia = add("mia", "member", mark);
        olga = add("olga", "moderator");
        oscar = add("oscar", "member", olga);
    }

    std::int64_t add(const std::string& name, const std::string& role, std::int64_t manager = 0, bool admin = false,
                     const std::string& approval = "approved")
    {
        return server.addUser(TestUser(name, "password " + name, role, admin, {}, approval, manager));
    }

    // The user's access token, signed in once.
    const std::string& token(const std::string& name)
    {
        std::string& token = tokens_[name];
        if (token.empty()) {
            HttpAnswer answer;
            token = signIn(client, name, "password " + name, &answer);
            EXPECT_FALSE(token.empty()) << name << ": " << answer.body;
        }
        return token;
    }

    void sql(const std::string& statement, const SqlParams& params = {})
    {
        server.store().connection()->exec(statement, params);
    }

    TestServer server;
    TestHttpClient client{server.baseAddress()};
    std::int64_t ada = 0;
    std::int64_t mark = 0;
    std::int64_t mia = 0;
    std::int64_t olga = 0;
    std::int64_t oscar = 0;

private:
    std::map<std::string, std::string> tokens_;
};

// The "results" of a list answer (a copy: an answer's object is a temporary).
inline json::array resultsOf(const HttpAnswer& answer)
{
    const json::object object = answer.object();
    const json::value* results = object.if_contains("results");
    return results && results->is_array() ? results->as_array() : json::array{};
}

inline std::string path(const std::string& pattern, std::int64_t id)
{
    const std::size_t at = pattern.find("{id}");
    return pattern.substr(0, at) + std::to_string(id) + pattern.substr(at + 4);
}

} // namespace orvane::server::test
