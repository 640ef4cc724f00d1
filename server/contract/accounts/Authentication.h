#pragma once

#include "contract/Api.h"

#include "store/Database.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

class SqlConnection;
class Store;
struct ServiceConfig;

struct TokenPair {
    std::string accessToken;
    std::string refreshToken;
};

// The caller of a known, unexpired access token of a live sign-in and an active, approved
// account; nothing otherwise.
std::optional<Caller> authenticate(Store& store, const std::string& accessToken);
// One statement that reads the caller of a token that holds together with an answer of its own:
// the caller's columns, then `columns` of the tables `joins` adds to the caller's account `u`
// (aliases t and f are the token's); no row when the token does not hold. `params` go after the
// token's.
struct CallerStatement {
    std::string sql;
    SqlParams params;
};
CallerStatement callerStatement(const std::string& accessToken, std::string_view columns = {},
                                std::string_view joins = {}, SqlParams params = {});
// The caller of a row of such a statement; its own columns come after the caller's.
Caller callerOf(const SqlRow& row);
inline constexpr std::size_t kCallerColumns = 5;

// Lends `authenticate` to the dispatch, at start-up.
void registerAccountHooks();

// A new sign-in: a token pair of a new family. Runs inside the caller's transaction.
TokenPair issueTokens(SqlConnection& connection, const ServiceConfig& config, std::int64_t userId);

enum class Rotation { Rotated, Unknown, Reused };
// Uses a refresh token once: a new pair of the same family. A token used before revokes the
// whole family (whoever holds it, the thief or the owner, is signed out).
Rotation rotateRefreshToken(SqlConnection& connection, const ServiceConfig& config, const std::string& refreshToken,
                            TokenPair* pair);
void revokeFamily(SqlConnection& connection, const std::string& familyId);
// Every sign-in of a user (a password reset, a deactivation).
void revokeUser(SqlConnection& connection, std::int64_t userId);

} // namespace orvane::server
