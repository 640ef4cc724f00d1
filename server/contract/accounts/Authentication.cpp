/*
 * Keeps sign-ins as families of hashed access and refresh tokens in SQL, and turns a presented
 * access token back into its caller. A sign-in creates a family row and a first token pair; a
 * refresh spends one refresh token and adds a pair to the same family, so revoking the family ends
 * all that came from that sign-in. The functions that take a connection open no transaction
 * themselves, so their several writes hold together only inside one the caller has opened.
 */
#include "contract/accounts/Authentication.h"

#include "contract/Secrets.h"
#include "contract/Services.h"
#include "store/Store.h"

namespace orvane::server {

CallerStatement callerStatement(const std::string& accessToken, std::string_view columns, std::string_view joins,
                                SqlParams params)
{
    CallerStatement statement;
    // callerOf reads these five columns by position and kCallerColumns counts them, so a change
    // here must be made in both of those too.
    statement.sql = "SELECT u.id, u.username, u.role, u.is_admin, t.family_id";
    if (!columns.empty())
        statement.sql.append(", ").append(columns);
    statement.sql.append(" FROM access_tokens t JOIN token_families f ON f.id = t.family_id JOIN users u ON u.id = t.user_id ");
    statement.sql.append(joins);
    statement.sql.append(" WHERE t.token_hash = ? AND t.expires_at > ? AND f.revoked = 0 AND u.is_active = 1 "
                         "AND u.approval = 'approved'");
    // A token no client was given matches nothing, without asking.
    if (accessToken.empty() || accessToken.size() > 256)
        statement.sql.append(" AND 1 = 0");
    // The hash and the current time fill the question marks of the WHERE clause in this order.
    statement.params = {tokenHash(accessToken), nowMs()};
    statement.params.insert(statement.params.end(), std::make_move_iterator(params.begin()),
                            std::make_move_iterator(params.end()));
    return statement;
}

std::optional<Caller> authenticate(Store& store, const std::string& accessToken)
{
    // Returns before any hashing or query; callerStatement repeats the test for code that runs its
    // statement directly.
    if (accessToken.empty() || accessToken.size() > 256)
        return std::nullopt;
    const CallerStatement statement = callerStatement(accessToken);
    const std::vector<SqlRow> rows = store.quickRead(statement.sql, statement.params);
    if (rows.empty())
        return std::nullopt;
    return callerOf(rows.front());
}

Caller callerOf(const SqlRow& row)
{
    Caller caller;
    caller.userId = row.integer(0);
    caller.username = row.text(1);
    caller.role = row.text(2);
    caller.admin = row.integer(3) != 0;
    caller.familyId = row.text(4);
    return caller;
}

namespace {

TokenPair issueInFamily(SqlConnection& connection, const ServiceConfig& config, std::int64_t userId,
                        const std::string& familyId)
{
    TokenPair pair{newToken(), newToken()};
    // One clock reading serves both expiries and the cleanup, whose cutoff lies a minute back: at
    // 1,000,000 only access tokens that expired before 940,000 go. Used refresh tokens stay, so a
    // reuse can still be recognised.
    const std::int64_t now = nowMs();
    connection.exec("INSERT INTO access_tokens (token_hash, family_id, user_id, expires_at) VALUES (?, ?, ?, ?)",
                    {tokenHash(pair.accessToken), familyId, userId,
                     now + std::chrono::duration_cast<std::chrono::milliseconds>(config.accessTokenLifetime).count()});
    connection.exec("INSERT INTO refresh_tokens (token_hash, family_id, user_id, used, expires_at) VALUES (?, ?, ?, 0, ?)",
                    {tokenHash(pair.refreshToken), familyId, userId,
                     now + std::chrono::duration_cast<std::chrono::milliseconds>(config.refreshTokenLifetime).count()});
    // Expired tokens of anybody go as new ones come; nothing else needs them.
    connection.exec("DELETE FROM access_tokens WHERE expires_at < ?", {now - 60'000});
    return pair;
}

} // namespace

TokenPair issueTokens(SqlConnection& connection, const ServiceConfig& config, std::int64_t userId)
{
    // The family row comes first because both token lookups join through it.
    const std::string familyId = newUuid();
    connection.exec("INSERT INTO token_families (id, user_id, created_at, revoked) VALUES (?, ?, ?, 0)",
                    {familyId, userId, nowMs()});
    return issueInFamily(connection, config, userId, familyId);
}

// Fills *pair only when the result is Rotated. After Reused the caller must still commit, since a
// rollback would undo the revocation.
Rotation rotateRefreshToken(SqlConnection& connection, const ServiceConfig& config, const std::string& refreshToken,
                            TokenPair* pair)
{
    if (refreshToken.empty() || refreshToken.size() > 256)
        return Rotation::Unknown;
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT r.family_id, r.user_id, r.used, r.expires_at, f.revoked FROM refresh_tokens r "
        "JOIN token_families f ON f.id = r.family_id WHERE r.token_hash = ?",
        {tokenHash(refreshToken)});
    if (!row || row->integer(4) != 0)
        return Rotation::Unknown;
    const std::string familyId = row->text(0);
    // Tested before expiry, so replaying a used token revokes the family even when that token has
    // also expired.
    if (row->integer(2) != 0) {
        revokeFamily(connection, familyId);
        return Rotation::Reused;
    }
    if (row->integer(3) <= nowMs())
        return Rotation::Unknown;
    // Marked used only if nobody else used it meanwhile: of two racing uses one wins, the other
    // counts as a reuse.
    if (connection.exec("UPDATE refresh_tokens SET used = 1 WHERE token_hash = ? AND used = 0", {tokenHash(refreshToken)})
        != 1) {
        revokeFamily(connection, familyId);
        return Rotation::Reused;
    }
    // The token is already marked used here, so an account found inactive or unapproved gets no
    // new pair.
    const std::optional<SqlRow> user =
        connection.queryOne("SELECT 1 FROM users WHERE id = ? AND is_active = 1 AND approval = 'approved'", {row->integer(1)});
    if (!user)
        return Rotation::Unknown;
    *pair = issueInFamily(connection, config, row->integer(1), familyId);
    return Rotation::Rotated;
}

// The flag alone makes authentication and refresh refuse the family; the delete clears access
// tokens that can no longer match.
void revokeFamily(SqlConnection& connection, const std::string& familyId)
{
    connection.exec("UPDATE token_families SET revoked = 1 WHERE id = ?", {familyId});
    connection.exec("DELETE FROM access_tokens WHERE family_id = ?", {familyId});
}

void revokeUser(SqlConnection& connection, std::int64_t userId)
{
    connection.exec("UPDATE token_families SET revoked = 1 WHERE user_id = ?", {userId});
    connection.exec("DELETE FROM access_tokens WHERE user_id = ?", {userId});
}

void registerAccountHooks()
{
    setCallerLookup(authenticate);
}

} // namespace orvane::server
