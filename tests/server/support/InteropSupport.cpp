/*
 * Drives the interop routes over HTTP for tests, one request a step. The id or ticket in one
 * answer is what the next step needs, so an endpoint is registered before its ticket or an
 * invitation, and an invitation is made before its decision. Helpers that yield an id or a ticket
 * turn a refusal into an empty string, while decide hands back the whole answer so that the caller
 * can look at the refusal itself.
 */
#include "support/InteropSupport.h"

#include <random>

namespace orvane::server::test {

namespace {

// Draws 32 hex digits and puts a dash before digits 8, 12, 16 and 20, counted from 0, which gives
// groups of 8-4-4-4-12 and 36 characters in all.
std::string randomUuid()
{
    // One a thread: programs of one account register from many threads at once, and two that drew
    // the same id would be one run registering twice, so the second replaced the first.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20)
            text.push_back('-');
        text.push_back(digits[generator() % 16]);
    }
    // Eight digits, a dash, four digits and a dash fill places 0 to 13, so place 14 opens the
    // third group, where a UUID carries its version.
    text[14] = '4';
    return text;
}

std::string textMember(const HttpAnswer& answer, const char* key)
{
    const json::object object = answer.object();
    const json::value* value = object.if_contains(key);
    // A missing member and one that is not a string both come out as "", so callers need only one
    // test.
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

} // namespace

json::object endpointRegistration(const std::string& client, const std::string& instanceId)
{
    // Without an instance id each call draws a new one, so two registrations count as two runs;
    // pass the same id to register one run again.
    return json::object{{"client", client},
                        {"instance_id", instanceId.empty() ? randomUuid() : instanceId},
                        {"label", "Orvane · test-host"},
                        {"capabilities", json::object{{"message", true},
                                                      {"file", true},
                                                      {"sync", true},
                                                      {"control", true},
                                                      {"design_schemas", json::array{9}},
                                                      {"animation_versions", json::array{2}}}},
                        {"device", json::object{{"platform", "debian"}, {"system_version", "12"}, {"app_version", "1.0"}}}};
}

std::string registerEndpoint(TestHttpClient& client, const std::string& token, const std::string& clientName)
{
    const HttpAnswer answer = client.post("/api/v1/interop/endpoints/", endpointRegistration(clientName), token);
    return answer.status == 201 ? textMember(answer, "id") : std::string();
}

std::string channelTicket(TestHttpClient& client, const std::string& token, const std::string& endpointId)
{
    const HttpAnswer answer = client.post("/api/v1/interop/tickets/", json::object{{"endpoint_id", endpointId}}, token);
    return answer.status == 201 ? textMember(answer, "ticket") : std::string();
}

std::string invite(TestHttpClient& client, const std::string& token, const std::string& source,
                   const std::string& target, const json::array& scopes, const std::string& mode)
{
    const HttpAnswer answer = client.post("/api/v1/interop/invitations/",
                                          json::object{{"source_endpoint_id", source},
                                                       {"target_endpoint_id", target},
                                                       {"editing_mode", mode},
                                                       {"scopes", scopes}},
                                          token);
    return answer.status == 201 ? textMember(answer, "id") : std::string();
}

HttpAnswer decide(TestHttpClient& client, const std::string& token, const std::string& connectionId,
                  const std::string& endpointId, bool accept, const json::array& scopes)
{
    return client.post("/api/v1/interop/invitations/" + connectionId + "/decision/",
                       json::object{{"endpoint_id", endpointId}, {"accept", accept}, {"scopes", scopes}}, token);
}

bool befriend(TestHttpClient& client, const std::string& fromToken, const std::string& toToken, std::int64_t toUserId)
{
    const HttpAnswer request =
        client.post("/api/v1/interop/contacts/requests/", json::object{{"user_id", toUserId}}, fromToken);
    const std::string id = textMember(request, "id");
    // && stops at a refused request, so the decision is posted only after a 201 and not with an
    // empty id in its path.
    return request.status == 201
        && client.post("/api/v1/interop/contacts/requests/" + id + "/decision/", json::object{{"accept", true}}, toToken)
               .status
        == 200;
}

// The slash after the id is already here, so `rest` starts without one and brings its own at the
// end: "7" and "state/" give "/api/v1/interop/connections/7/state/".
std::string connectionPath(const std::string& connectionId, const std::string& rest)
{
    return "/api/v1/interop/connections/" + connectionId + "/" + rest;
}

} // namespace orvane::server::test
