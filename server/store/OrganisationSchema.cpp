// The organisation every route checks against: boards (resource categories) with their
// per-member access, and the audit log.

#include "store/Schema.h"

namespace orvane::server {

// Supplies the SQL that creates the board, access and audit tables as a single schema step, and an
// empty list of file columns beside it. Access rows hang off both boards and users, so deleting
// either removes them, while audit rows carry plain ids without foreign keys and outlive the
// accounts they mention.
std::vector<SchemaStep> organisationSchema()
{
    // PostgreSQL needs the users table to exist before this step runs, because board_access
    // references it. {ID} is not SQL and has to be replaced before execution. An access row
    // inserted with just its two ids grants view and download, but not edit, upload or delete.
    return {
        {"organisation", 1, R"sql(
-- A board (resource category). A public board is seen by every signed-in account; a private one
-- only by the accounts given access (and by administrators).
CREATE TABLE boards (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind_key TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    public_view INTEGER NOT NULL DEFAULT 1,
    sort_order INTEGER NOT NULL DEFAULT 0,
    created_at BIGINT NOT NULL
);
-- What one account may do on one board beyond what the board gives everybody.
CREATE TABLE board_access (
    board_id TEXT NOT NULL REFERENCES boards (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    can_view INTEGER NOT NULL DEFAULT 1,
    can_edit INTEGER NOT NULL DEFAULT 0,
    can_upload INTEGER NOT NULL DEFAULT 0,
    can_download INTEGER NOT NULL DEFAULT 1,
    can_delete_own INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (board_id, user_id)
);
CREATE INDEX board_access_user ON board_access (user_id);

-- Who did what to what; "subject_user_id" is whose thing it was, so managers see their team's.
CREATE TABLE audit_log (
    id {ID},
    actor_id BIGINT,
    actor_name TEXT NOT NULL DEFAULT '',
    action TEXT NOT NULL,
    target TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    subject_user_id BIGINT,
    created_at BIGINT NOT NULL
);
CREATE INDEX audit_log_subject ON audit_log (subject_user_id, id);
CREATE INDEX audit_log_actor ON audit_log (actor_id, id);
)sql"},
    };
}

// Stays empty because no table above has a column that refers to a stored file.
std::vector<std::string_view> organisationFileColumns()
{
    return {};
}

} // namespace orvane::server
