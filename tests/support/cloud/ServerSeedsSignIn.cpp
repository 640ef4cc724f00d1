/*
 * Prepares invitations for registration tests and looks up whether an account exists, straight
 * from the store.
 */
#include "support/cloud/ServerSeedsSignIn.h"

#include "contract/Secrets.h"
#include "contract/accounts/Accounts.h"
#include "contract/teams/Team.h"
#include "store/Store.h"
#include "support/cloud/CloudServerBridge.h"

namespace orvane::test {

void addInvitation(CloudServerBridge& server, std::int64_t creatorId, const QString& code)
{
    const std::string text = code.toStdString();
    const std::int64_t now = server::nowMs();
    server::Store::Lease lease = server.store().connection();
    // The row holds the code's hash and its first four characters, not the code itself, so a test
    // must keep the code it passed in. The expiry is 24 * 3600 * 1000 = 86,400,000 ms after `now`,
    // which is also the creation time.
    lease->exec("INSERT INTO invitations (creator_id, code_hash, prefix, max_uses, uses, active, expires_at, created_at) "
                "VALUES (?, ?, ?, 1, 0, 1, ?, ?)",
                {creatorId, server::invitationCodeHash(text), text.substr(0, 4), now + 24 * 3600 * 1000, now});
}

bool hasAccount(CloudServerBridge& server, const QString& identifier)
{
    server::Store::Lease lease = server.store().connection();
    return server::findAccount(*lease, identifier.toStdString()).has_value();
}

} // namespace orvane::test
