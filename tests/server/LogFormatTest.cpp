/*
 * Checks the server's JSON log, first the formatting of single records and then the output of
 * whole server processes. The formatting tests build a record, turn it into a line with a fixed
 * time, parse it back and compare values, so they judge what a reader gets and not how the text
 * was escaped. The process tests run a server until it exits and only then pass its captured
 * output through one shared line parser, which also checks the fields that each line must carry.
 * Searches for particular lines work on the parsed objects, while the search for secrets works on
 * the raw text.
 */
#include "front/AccessLog.h"
#include "store/ServiceLog.h"
#include "support/InteropSupport.h"
#include "support/TestChannel.h"
#include "support/TestHttp.h"
#include "support/TestMetrics.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <sstream>

namespace orvane::server::test {
namespace {

// Checks the shape only: digits in their places, an optional fraction and a closing Z. An offset
// such as +00:00 does not match, but a month of 99 would.
const std::regex kRfc3339Utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)");

// Every line of a JSON log, parsed; fails the test for a line that is not one object with a time,
// a level and a message.
std::vector<json::object> jsonLines(const std::string& log)
{
    // An empty log gives an empty list and no failure, so callers assert that the list is not
    // empty.
    std::vector<json::object> objects;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        // With an error code the parser reports bad text instead of throwing, so one broken line
        // is recorded and the lines after it are still checked.
        boost::system::error_code error;
        const json::value value = json::parse(line, error);
        if (error || !value.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << line;
            continue;
        }
        const json::object& object = value.as_object();
        // A missing field gives a null pointer here, which the checks below test before they look
        // at the type. They are EXPECTs, so an object that lacks a field fails the test but is
        // still returned.
        const json::value* time = object.if_contains("time");
        const json::value* level = object.if_contains("level");
        const json::value* message = object.if_contains("message");
        EXPECT_TRUE(time && time->is_string() && std::regex_match(std::string(time->as_string()), kRfc3339Utc)) << line;
        EXPECT_TRUE(level && level->is_string()
                    && (level->as_string() == "info" || level->as_string() == "warning" || level->as_string() == "error"))
            << line;
        EXPECT_TRUE(message && message->is_string()) << line;
        objects.push_back(object);
    }
    return objects;
}

TEST(LogFormat, AJsonLineKeepsAnyTextAsValidJson)
{
    struct Case {
        std::string name;
        std::string text;
        std::string read; // what a JSON reader gets back
    };
    // In the third case the length 13 is given because the text holds a zero byte, at which a
    // plain C string would end: 9 bytes up to and including \x07, then 4. The literal is split
    // there because the d and e of "del" would otherwise be read as more hex digits. In the last
    // four cases each invalid byte becomes its own U+FFFD (EF BF BD): the two bytes of the cut
    // sequence give two, the three of the surrogate give three.
    const std::vector<Case> cases{
        {"quotes and backslashes", R"(a "b" \c\)", R"(a "b" \c\)"},
        {"line breaks stay in the one line", "one\ntwo\r\nthree\tfour", "one\ntwo\r\nthree\tfour"},
        {"control characters", std::string("nul\0bell\x07" "del\x7F", 13), std::string("nul\0bell\x07" "del\x7F", 13)},
        {"UTF-8 as it is", "账号或密码错误 ✓ 😀", "账号或密码错误 ✓ 😀"},
        {"a stray byte", "path \xFF/x", "path \xEF\xBF\xBD/x"},
        {"a cut sequence", "cut \xE8\xB4", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an overlong slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same text goes in as the message and as the value of an extra field, so both ways
        // into the line have to escape it.
        const std::string line = jsonLogLine(LogRecord{LogLevel::Warning, c.text, {{"note", c.text}}}, "2026-01-02T03:04:05.678Z");
        // A raw line break would split one record into two for anyone who reads the log by lines;
        // an escaped one is two ordinary characters and passes.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        boost::system::error_code error;
        const json::value value = json::parse(line, error);
        ASSERT_FALSE(error) << line;
        EXPECT_EQ(value.at("message").as_string(), c.read);
        EXPECT_EQ(value.at("note").as_string(), c.read);
        EXPECT_EQ(value.at("level").as_string(), "warning");
        EXPECT_EQ(value.at("time").as_string(), "2026-01-02T03:04:05.678Z");
    }
}

TEST(LogFormat, ARequestsFieldsAreFieldsOfItsObject)
{
    // The 2500 microseconds must come out as 2.5 in duration_ms, the user id 0 as null, and the
    // note under the name "error" with its quotes intact.
    AccessLogLine line{"GET", "/api/v1/things/{id}/", 503, 1234, std::chrono::microseconds(2500), 0, "disk \"full\""};
    json::value value = json::parse(jsonLogLine(accessLogRecord(line), "2026-01-02T03:04:05.678Z"));
    // Whole objects are compared, so an extra field fails as surely as a missing one; the order of
    // the fields does not count.
    EXPECT_EQ(value, (json::object{{"time", "2026-01-02T03:04:05.678Z"},
                                   {"level", "error"},
                                   {"message", "GET /api/v1/things/{id}/ 503"},
                                   {"method", "GET"},
                                   {"route", "/api/v1/things/{id}/"},
                                   {"status", 503},
                                   {"bytes", 1234},
                                   {"duration_ms", 2.5},
                                   {"user_id", nullptr},
                                   {"error", "disk \"full\""}}));
    // The same line with three changes: the status falls below 500 and the level becomes info, the
    // user id becomes a number, and an empty note leaves the "error" field out altogether.
    line.status = 404;
    line.userId = 7;
    line.note.clear();
    value = json::parse(jsonLogLine(accessLogRecord(line), "2026-01-02T03:04:05.678Z"));
    EXPECT_EQ(value.at("level"), "info") << "a refused request is the client's, not a failure";
    EXPECT_EQ(value.at("user_id"), 7);
    EXPECT_FALSE(value.as_object().contains("error"));
    // 4401 is greater than 500, so a level chosen by "status of at least 500" alone would wrongly
    // call this an error.
    const AccessLogLine refused{"WS", "/ws/v1/interop/", 4401, 0, std::chrono::microseconds(0), 0, {}};
    EXPECT_EQ(json::parse(jsonLogLine(accessLogRecord(refused), "2026-01-02T03:04:05.678Z")).at("level"), "info")
        << "a channel's close code is not a failure of the service";
}

// The administrator's path: serve --log-format json, requests that carry every kind of secret,
// then the log read line by line.
TEST(LogFormat, ServeWritesJsonLinesWithoutSecrets)
{
    TempFolder folder;
    const auto data = folder.path() / "data";
    // Alice is created in a fresh data folder before anyone else, which the check for user id 1
    // further down relies on.
    ASSERT_EQ(runServerCommand({"admin", "--data", data.string(), "create-user", "alice", "--password-cost", "10"},
                               "correct horse\n")
                  .first,
              0);
    // Port 0 lets the system pick a free port, so the check of the metrics line below compares
    // only the text up to the port.
    ServerProcess server(data, {"--log-format", "json", "--metrics-listen", ":0"});
    TestHttpClient client(server.baseAddress());
    HttpAnswer failed;
    // The answer is asserted so that the wrong password is known to have reached the sign-in check
    // before the log is searched for it.
    signIn(client, "alice", "wrong battery staple", &failed);
    ASSERT_EQ(failed.code(), "invalid_credentials");
    HttpAnswer login;
    const std::string token = signIn(client, "alice", "correct horse", &login);
    ASSERT_FALSE(token.empty());
    const std::string refresh(login.object().at("refresh_token").as_string());
    // The query string carries a secret of its own; the log entry is later looked up by the bare
    // path, which must not include it.
    ASSERT_EQ(client.get("/api/v1/auth/me/?api_key=query-secret", token).status, 200);
    const HttpAnswer refreshed = client.post("/api/v1/auth/refresh/", json::object{{"refresh_token", refresh}});
    EXPECT_EQ(refreshed.status, 200);
    ASSERT_EQ(client.post("/api/v1/auth/register/", json::object{{"username", "bob"}, {"email", "b@example.test"},
                                                                   {"password", "bob's secret pass"},
                                                                   {"accept_management", true}})
                  .status,
              201);
    const std::string endpoint = registerEndpoint(client, token);
    const std::string ticket = channelTicket(client, token, endpoint);
    ASSERT_FALSE(ticket.empty());
    {
        // The wait for "hello" shows that the ticket was accepted, and the block destroys the
        // channel before the server is told to stop.
        TestChannel channel(server.baseAddress(), channelTarget(ticket));
        ASSERT_TRUE(channel.waitFor([](const json::object& frame) { return frame.at("type") == "hello"; }));
    }
    server.signal(SIGTERM);
    // The log is read only after the process has ended, so that it is complete and includes the
    // closing "stopped" line.
    ASSERT_EQ(server.waitForExit(), 0);
    const std::string log = server.errorOutput();

    const std::vector<json::object> lines = jsonLines(log);
    ASSERT_FALSE(lines.empty());
    // Not every line belongs to a request, so the field is looked for first: at() throws when it
    // is absent.
    const auto found = std::find_if(lines.begin(), lines.end(), [](const json::object& line) {
        return line.contains("route") && line.at("route") == "/api/v1/auth/me/";
    });
    ASSERT_NE(found, lines.end()) << log;
    EXPECT_EQ(found->at("method"), "GET");
    EXPECT_EQ(found->at("status"), 200);
    EXPECT_EQ(found->at("user_id"), 1);
    // Size and duration differ from run to run, so only their kind is checked.
    EXPECT_TRUE(found->at("bytes").is_int64() || found->at("bytes").is_uint64());
    EXPECT_TRUE(found->at("duration_ms").is_number());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const json::object& line) {
        return line.at("message").as_string().starts_with("metrics at http://127.0.0.1:");
    })) << log;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const json::object& line) { return line.at("message") == "stopped"; }));

    // Besides the values themselves, the scheme and header names are listed, so a logged
    // authorization header is caught even if its token was shortened.
    std::vector<std::string> secrets{"correct horse", "wrong battery staple", "bob's secret pass", token, refresh, ticket,
                                     "query-secret", "Bearer", "authorization"};
    // The refresh handed out new tokens, which must stay out of the log just like those they
    // follow.
    const json::object renewed = refreshed.object();
    for (const char* field : {"access_token", "refresh_token"})
        if (const json::value* value = renewed.if_contains(field); value && value->is_string())
            secrets.emplace_back(value->as_string());
    // Both sides are lowered so that a change of case cannot hide a secret. The unsigned char
    // matters because std::tolower is undefined for negative values, which bytes of non-ASCII text
    // can be.
    std::string lower = log;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Each secret is taken by value, since it is lowered in place. An empty one would be found at
    // position 0 and fail the check.
    for (std::string secret : secrets) {
        std::transform(secret.begin(), secret.end(), secret.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(lower.find(secret), std::string::npos) << secret;
    }
}

TEST(LogFormat, AFailedStartIsAJsonLineTooAndAnUnknownFormatIsRefused)
{
    TempFolder folder;
    const auto [usage, usageText] =
        runServerCommand({"serve", "--data", (folder.path() / "a").string(), "--log-format", "xml"});
    // A wrong option ends with 2, while the start that fails further down ends with 1.
    EXPECT_EQ(usage, 2);
    // The address another server holds: given by the system, so no other test can take it first.
    ServerProcess taken(folder.path() / "b", {"--listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"});
    // The metrics address comes as a URL; without its scheme it has the host and port form that
    // --metrics-listen takes.
    const std::string held = metricsBase(taken).substr(std::string("http://").size());
    // It gets a data folder of its own, so that the address is all it shares with the running
    // server.
    ChildProgram failing({serverProgram().string(), "serve", "--data", (folder.path() / "c").string(), "--init",
                          "--log-format", "json", "--metrics-listen", held},
                         folder.path() / "failing.log");
    ASSERT_EQ(failing.waitForExit(), 1) << failing.output();
    const std::vector<json::object> lines = jsonLines(failing.output());
    ASSERT_FALSE(lines.empty());
    // The failure has to be the last line written, and in the same JSON form as the lines before
    // it.
    EXPECT_EQ(lines.back().at("level"), "error");
    EXPECT_NE(std::string(lines.back().at("message").as_string()).find("cannot listen for metrics"), std::string::npos);
}

} // namespace
} // namespace orvane::server::test
