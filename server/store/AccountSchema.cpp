// Accounts, sign-in and the bookkeeping every route shares: tokens, idempotent replies, sign-in
// throttling and the stored files.

#include "store/Schema.h"
#include "store/TextForms.h"

namespace orvane::server {

std::vector<SchemaStep> accountSchema()
{
    return {
        {"accounts", 1, R"sql(
CREATE TABLE users (
    id {ID},
    username TEXT NOT NULL,
    username_key TEXT NOT NULL UNIQUE,
    email TEXT NOT NULL DEFAULT '',
    email_key TEXT,
    password_hash TEXT NOT NULL,
    display_name TEXT NOT NULL DEFAULT '',
    role TEXT NOT NULL DEFAULT 'member',
    is_admin INTEGER NOT NULL DEFAULT 0,
    approval TEXT NOT NULL DEFAULT 'pending',
    is_active INTEGER NOT NULL DEFAULT 1,
    invitation_code TEXT NOT NULL DEFAULT '',
    manager_id BIGINT REFERENCES users (id) ON DELETE SET NULL,
    created_at BIGINT NOT NULL,
    extra TEXT NOT NULL DEFAULT '{}'
);
CREATE UNIQUE INDEX users_email ON users (email_key) WHERE email_key IS NOT NULL;

-- One sign-in and the refresh tokens that descend from it; revoking it ends all of them.
CREATE TABLE token_families (
    id TEXT PRIMARY KEY,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    created_at BIGINT NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0
);
-- Tokens are kept only as their SHA-256.
CREATE TABLE access_tokens (
    token_hash TEXT PRIMARY KEY,
    family_id TEXT NOT NULL REFERENCES token_families (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL,
    expires_at BIGINT NOT NULL
);
CREATE INDEX access_tokens_family ON access_tokens (family_id);
CREATE TABLE refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    family_id TEXT NOT NULL REFERENCES token_families (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL,
    used INTEGER NOT NULL DEFAULT 0,
    expires_at BIGINT NOT NULL
);
CREATE INDEX refresh_tokens_family ON refresh_tokens (family_id);

-- The first answer of a request with an Idempotency-Key, replayed for a repeat.
CREATE TABLE idempotent_replies (
    user_id BIGINT NOT NULL,
    idem_key TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    status INTEGER NOT NULL,
    content_type TEXT NOT NULL,
    body {BLOB} NOT NULL,
    created_at BIGINT NOT NULL,
    PRIMARY KEY (user_id, idem_key)
);

-- Failed sign-ins by account and by address: each failure lengthens the wait before the next try.
CREATE TABLE sign_in_failures (
    throttle_key TEXT PRIMARY KEY,
    failures INTEGER NOT NULL,
    blocked_until BIGINT NOT NULL,
    updated_at BIGINT NOT NULL
);

-- Stored files by SHA-256; "touched_at" protects a file that a request is about to name.
CREATE TABLE blobs (
    sha256 TEXT PRIMARY KEY,
    byte_size BIGINT NOT NULL,
    touched_at BIGINT NOT NULL
);
)sql"},
        // Names and e-mail addresses compare trimmed. A key that differs from another one only by
        // blanks keeps its form, so that neither account loses its sign-in; of several that trim
        // alike, the oldest takes the trimmed key.
        {"accounts", 2, R"sql(
UPDATE users SET username = TRIM(username), username_key = TRIM(username_key)
WHERE username_key <> TRIM(username_key)
  AND NOT EXISTS (SELECT 1 FROM users o WHERE o.username_key = TRIM(users.username_key))
  AND id = (SELECT MIN(o.id) FROM users o WHERE TRIM(o.username_key) = TRIM(users.username_key));
UPDATE users SET email = TRIM(email), email_key = TRIM(email_key)
WHERE email_key <> TRIM(email_key)
  AND NOT EXISTS (SELECT 1 FROM users o WHERE o.email_key = TRIM(users.email_key))
  AND id = (SELECT MIN(o.id) FROM users o WHERE TRIM(o.email_key) = TRIM(users.email_key));
)sql"},
        // Where each account last signed in successfully: failures elsewhere never slow these.
        {"accounts", 3, R"sql(
CREATE TABLE sign_in_addresses (
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    address TEXT NOT NULL,
    signed_in_at BIGINT NOT NULL,
    PRIMARY KEY (user_id, address)
);
)sql"},
        // When the collection first found a stored file named by nothing.
        {"accounts", 4, R"sql(
ALTER TABLE blobs ADD COLUMN unnamed_since BIGINT;
)sql"},
        // Names compare in NFKC with case folding ("ｂｏｂ", "Bob" and "bob" are one name). The keys
        // of accounts made before are folded by foldAccountNameKeys(), which marks each account
        // it looked at: key_form 1 (new accounts are made with it).
        {"accounts", 5, R"sql(
ALTER TABLE users ADD COLUMN key_form INTEGER NOT NULL DEFAULT 0;
CREATE INDEX users_unfolded ON users (id) WHERE key_form = 0;
)sql"},
    };
}

void foldAccountNameKeys(SqlConnection& connection)
{
    // Most starts find nothing to do: the partial index holds only accounts not yet looked at.
    if (!connection.queryOne("SELECT 1 FROM users WHERE key_form = 0 LIMIT 1"))
        return;
    SqlTransaction transaction(connection);
    // The oldest account of names that fold alike takes the folded key; the others keep theirs,
    // so that every account still signs in with the name it has. No account is renamed or merged.
    for (const SqlRow& row : connection.query("SELECT id, username, username_key FROM users WHERE key_form = 0 ORDER BY id")) {
        const std::int64_t id = row.integer(0);
        const std::string folded = foldedName(row.text(2));
        if (folded != row.text(2) && !folded.empty()
            && !connection.queryOne("SELECT 1 FROM users WHERE username_key = ?", {folded}))
            connection.exec("UPDATE users SET username_key = ?, key_form = 1 WHERE id = ?", {folded, id});
        else
            connection.exec("UPDATE users SET key_form = 1 WHERE id = ?", {id});
    }
    transaction.commit();
}

std::vector<std::string_view> accountFileColumns()
{
    return {};
}

} // namespace orvane::server
