// The team around the accounts: what an account carries beyond its sign-in (quota, how it joined), invitations, share groups, and the presence sessions that devices report.

#include "store/Schema.h"

namespace orvane::server {

// Hands over the team tables as one numbered step of SQL. It alters the users table and indexes
// its manager_id, neither of which it creates, so the step that makes users has to run before it.
// Nothing in the text tests whether a table or column is already there, so a second run on the
// same database fails. A database that has the step does not run it again, so a later change needs
// a step of its own.
std::vector<SchemaStep> teamSchema()
{
    // {ID} is no SQL and has to be replaced with a real column definition before the text runs.
    // Accounts that already exist take the defaults of the new columns, which the NOT NULL ones
    // need on a filled table. Deleting an account takes its invitations, groups, memberships and
    // presence rows along, but users.invitation_id has no foreign key and can outlast its
    // invitation. A null user_id in presence_instances is a program that is not signed in.
    return {
        {"team", 1, R"sql(
-- NULL: the default quota.
ALTER TABLE users ADD COLUMN quota_bytes BIGINT;
-- No mail is sent, so an address counts as confirmed; a later mail step may start it at 0.
ALTER TABLE users ADD COLUMN email_verified INTEGER NOT NULL DEFAULT 1;
ALTER TABLE users ADD COLUMN joined_via_invitation INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN invitation_id BIGINT;
-- An administrator's right to give boards to members who joined without an invitation.
ALTER TABLE users ADD COLUMN may_allocate_boards INTEGER NOT NULL DEFAULT 0;
-- Where the registration came from (address, browser, language), shown to administrators.
ALTER TABLE users ADD COLUMN registration TEXT NOT NULL DEFAULT '{}';
CREATE INDEX users_manager ON users (manager_id);

-- A registration code: only its SHA-256 and its first characters are kept.
CREATE TABLE invitations (
    id {ID},
    creator_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    code_hash TEXT NOT NULL UNIQUE,
    prefix TEXT NOT NULL,
    max_uses INTEGER NOT NULL,
    uses INTEGER NOT NULL DEFAULT 0,
    active INTEGER NOT NULL DEFAULT 1,
    expires_at BIGINT NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE INDEX invitations_creator ON invitations (creator_id, id);

-- A named list of accounts that content is shared with; only its creator changes it.
CREATE TABLE share_groups (
    id {ID},
    creator_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);
CREATE INDEX share_groups_creator ON share_groups (creator_id);
CREATE TABLE share_group_members (
    group_id BIGINT NOT NULL REFERENCES share_groups (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    PRIMARY KEY (group_id, user_id)
);
CREATE INDEX share_group_members_user ON share_group_members (user_id);

-- What a signed-in program reports of itself, one row per sign-in and client.
CREATE TABLE presence_sessions (
    family_id TEXT NOT NULL,
    client TEXT NOT NULL,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    state TEXT NOT NULL,
    device TEXT NOT NULL DEFAULT '{}',
    ip_address TEXT NOT NULL DEFAULT '',
    reported_at BIGINT NOT NULL,
    PRIMARY KEY (family_id, client)
);
CREATE INDEX presence_sessions_user ON presence_sessions (user_id);
CREATE INDEX presence_sessions_reported ON presence_sessions (reported_at);
-- Each running program, signed in or not; the token of its first report authenticates the rest.
CREATE TABLE presence_instances (
    instance_id TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL,
    user_id BIGINT REFERENCES users (id) ON DELETE CASCADE,
    client TEXT NOT NULL,
    installation_id TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL,
    device TEXT NOT NULL DEFAULT '{}',
    ip_address TEXT NOT NULL DEFAULT '',
    reported_at BIGINT NOT NULL
);
CREATE INDEX presence_instances_user ON presence_instances (user_id);
CREATE INDEX presence_instances_reported ON presence_instances (reported_at);
)sql"},
    };
}

// Empty because no column of the step above is meant to hold the name of a stored file.
std::vector<std::string_view> teamFileColumns()
{
    return {};
}

} // namespace orvane::server
