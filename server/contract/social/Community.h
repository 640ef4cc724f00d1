#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

class Services;
class SqlConnection;

// One movement of a user's growth balances. Points are what the shop takes; frozen points are
// held by orders not yet settled; reputation (earned, never spent) decides the level; pending
// reputation is earned but not yet settled (a contribution under review); convertible reputation
// is the part of the reputation not yet turned into points.
struct GrowthChange {
    std::string kind; // "convert", "redeem", "cancel", "reward", ...
    std::int64_t points = 0;
    std::int64_t frozen = 0;
    std::int64_t reputation = 0;
    std::int64_t pendingReputation = 0;
    std::int64_t convertibleReputation = 0;
    std::string note;      // shown in the ledger
    std::string reference; // what it belongs to ("order:12", "asset:<id>")
};

// Writes the ledger line and moves the balances, inside the caller's transaction. A balance that
// would go below zero refuses it (409 "insufficient_points"), and the caller's transaction with it.
void recordGrowth(SqlConnection& connection, std::int64_t userId, const GrowthChange& change);
// Reputation earned for something the service accepted: it raises the level and may be converted.
void awardReputation(SqlConnection& connection, std::int64_t userId, std::int64_t amount, std::string_view note,
                     std::string_view reference);

// Turns whole blocks of convertible reputation into as many points; how many (0: not a block).
std::int64_t convertReputation(SqlConnection& connection, std::int64_t userId);

// The "growth" object of the account record: level, label, balances, progress to the next level.
json::object growthSummary(SqlConnection& connection, std::int64_t userId);
// The same from balances read with the rest of the account (none kept yet: all zero).
struct GrowthBalances {
    std::int64_t points = 0;
    std::int64_t frozen = 0;
    std::int64_t reputation = 0;
    std::int64_t pending = 0;
    std::int64_t convertible = 0;
};
json::object growthSummary(const GrowthBalances& balances, bool administrator);
// The account's level in the community; nothing when it has none, and the profile card then
// shows no level. The community keeps no ledger in this build yet.
std::optional<std::int64_t> communityLevel(SqlConnection& connection, std::int64_t userId);

// A notification for a user, inside the caller's transaction. `link` is a service-relative path
// the client opens in the browser, or empty.
void notifyUser(SqlConnection& connection, std::int64_t userId, std::string_view title, std::string_view body,
                std::string_view link = {});

} // namespace orvane::server
