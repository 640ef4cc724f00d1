#pragma once

#include "support/TestHttp.h"

#include <string>

namespace orvane::server::test {

// The registration body the program sends.
json::object endpointRegistration(const std::string& client = "orvane-qt", const std::string& instanceId = {});

// Registers an endpoint for the signed-in account; its id ("" when refused).
std::string registerEndpoint(TestHttpClient& client, const std::string& token, const std::string& clientName = "orvane-qt");

// A ticket of the event channel for an own endpoint ("" when refused).
std::string channelTicket(TestHttpClient& client, const std::string& token, const std::string& endpointId);

// An invitation from `source` to `target`; the connection's id ("" when refused).
std::string invite(TestHttpClient& client, const std::string& token, const std::string& source,
                   const std::string& target, const json::array& scopes = {"message", "file", "sync"},
                   const std::string& mode = "remote");

// The target's decision; the answer.
HttpAnswer decide(TestHttpClient& client, const std::string& token, const std::string& connectionId,
                  const std::string& endpointId, bool accept, const json::array& scopes = {});

// A friendship made as people make it: a request and its acceptance; whether both went through.
bool befriend(TestHttpClient& client, const std::string& fromToken, const std::string& toToken, std::int64_t toUserId);

// "/api/v1/interop/connections/<id>/<rest>".
std::string connectionPath(const std::string& connectionId, const std::string& rest = {});

} // namespace orvane::server::test
