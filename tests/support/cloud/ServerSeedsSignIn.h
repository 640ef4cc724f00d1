#pragma once

#include <QString>

#include <cstdint>

namespace orvane::test {

class CloudServerBridge;

// An unused invitation of `creatorId` with this code, open for a day and one registration.
void addInvitation(CloudServerBridge& server, std::int64_t creatorId, const QString& code);

// Whether the store has an account of this user name or e-mail address.
bool hasAccount(CloudServerBridge& server, const QString& identifier);

} // namespace orvane::test
