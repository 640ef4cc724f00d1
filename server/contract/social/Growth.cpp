// Growth: the ledger, the balances it sums up, the levels, and notifications.

#include "contract/social/Community.h"

#include "contract/teams/Organisation.h"
#include "store/Store.h"

#include <algorithm>

namespace orvane::server {

namespace {

// The levels by accumulated reputation. Converting reputation into points never lowers it.
struct GrowthLevel {
    int level;
    std::int64_t threshold;
    std::string_view label;
};
// The order matters: growthSummary walks this table from the top and stops at the first threshold
// not yet reached, so thresholds must rise strictly. The gap between neighbours is also a divisor
// there. The first entry starts at 0, so a new user already has a level.
constexpr GrowthLevel kGrowthLevels[] = {
    {1, 0, "新手"}, {2, 100, "学徒"}, {3, 300, "熟手"}, {4, 1000, "能手"}, {5, 3000, "专家"}, {6, 10000, "大师"},
};
// Reputation turns into points in whole blocks, one point per reputation.
constexpr std::int64_t kConversionBlock = 100;

} // namespace

// Appends the change to the ledger and adds the same deltas to the user's balance row, so the two
// stay in step only if balances are changed through here. No transaction is opened: the balance
// check comes after both writes, so a caller that gets the exception must roll back to undo them.
void recordGrowth(SqlConnection& connection, std::int64_t userId, const GrowthChange& change)
{
    const std::int64_t now = nowMs();
    connection.exec("INSERT INTO growth_ledger (user_id, kind, points_delta, frozen_delta, reputation_delta, "
                    "pending_delta, convertible_delta, note, reference, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {userId, change.kind, change.points, change.frozen, change.reputation, change.pendingReputation,
                     change.convertibleReputation, change.note, change.reference, now});
    // The first change for a user inserts its deltas as the opening balance; later ones are added
    // to the stored row. RETURNING yields the sums after the update, so the check below needs no
    // second read.
    const std::optional<SqlRow> balances = connection.queryOne(
        "INSERT INTO growth_balances (user_id, points, frozen_points, reputation, pending_reputation, "
        "convertible_reputation, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET "
        "points = growth_balances.points + excluded.points, "
        "frozen_points = growth_balances.frozen_points + excluded.frozen_points, "
        "reputation = growth_balances.reputation + excluded.reputation, "
        "pending_reputation = growth_balances.pending_reputation + excluded.pending_reputation, "
        "convertible_reputation = growth_balances.convertible_reputation + excluded.convertible_reputation, "
        "updated_at = excluded.updated_at "
        "RETURNING points, frozen_points, reputation, pending_reputation, convertible_reputation",
        {userId, change.points, change.frozen, change.reputation, change.pendingReputation,
         change.convertibleReputation, now});
    // The five columns are those of the RETURNING list, in that order. A negative value in any of
    // them rejects the whole change with the same error; exactly zero is allowed.
    for (std::size_t column = 0; balances && column < 5; ++column) {
        if (balances->integer(column) < 0)
            throw ApiError(409, "可用积分不足。", "insufficient_points");
    }
}

void awardReputation(SqlConnection& connection, std::int64_t userId, std::int64_t amount, std::string_view note,
                     std::string_view reference)
{
    // The amount is credited twice: to reputation, which sets the level, and to the convertible
    // part, which convertReputation later spends.
    recordGrowth(connection, userId,
                 GrowthChange{"reward", 0, 0, amount, 0, amount, std::string(note), std::string(reference)});
}

std::int64_t convertReputation(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT convertible_reputation FROM growth_balances WHERE user_id = ?", {userId});
    // Integer division drops the incomplete block: 250 / 100 * 100 gives 200, and the other 50
    // stay convertible. A user without a balance row converts 0.
    const std::int64_t converted = row ? row->integer(0) / kConversionBlock * kConversionBlock : 0;
    // With less than a full block nothing is written, not even a ledger row. If the balance shrank
    // after the read above, the negative check in recordGrowth refuses the change.
    if (converted > 0)
        recordGrowth(connection, userId, GrowthChange{"convert", converted, 0, 0, 0, -converted, "威望转换积分", {}});
    return converted;
}

json::object growthSummary(SqlConnection& connection, std::int64_t userId)
{
    GrowthBalances balances;
    if (const std::optional<SqlRow> row = connection.queryOne(
            "SELECT points, frozen_points, reputation, pending_reputation, convertible_reputation "
            "FROM growth_balances WHERE user_id = ?",
            {userId}))
        balances = GrowthBalances{row->integer(0), row->integer(1), row->integer(2), row->integer(3), row->integer(4)};
    // Either the flag or the role is enough; an unknown user counts as no administrator.
    bool administrator = false;
    if (const std::optional<SqlRow> user = connection.queryOne("SELECT role, is_admin FROM users WHERE id = ?", {userId}))
        administrator = user->integer(1) != 0 || isAdministratorRole(user->text(0));
    return growthSummary(balances, administrator);
}

json::object growthSummary(const GrowthBalances& balances, bool administrator)
{
    // The names bind by position, so they must follow the member order of GrowthBalances.
    const auto [points, frozen, reputation, pending, convertible] = balances;
    const GrowthLevel* current = &kGrowthLevels[0];
    const GrowthLevel* next = nullptr;
    // Leaves the highest level reached in current and the one after it in next. A reputation of
    // 350 gives level 3 and next level 4; from 10000 on, next stays null.
    for (const GrowthLevel& level : kGrowthLevels) {
        if (reputation >= level.threshold) {
            current = &level;
        } else {
            next = &level;
            break;
        }
    }
    std::int64_t progress = 100;
    // Percentage of the way from the current threshold to the next, rounded down: 350 gives (350 -
    // 300) * 100 / (1000 - 300) = 7. At the top level it stays 100.
    if (next)
        progress = std::clamp<std::int64_t>((reputation - current->threshold) * 100 / (next->threshold - current->threshold), 0, 100);
    return json::object{{"is_administrator", administrator},
                        {"level", current->level},
                        {"level_label", current->label},
                        {"reputation", reputation},
                        {"points", points},
                        {"frozen_points", frozen},
                        {"pending_reputation", pending},
                        {"convertible_reputation", convertible},
                        {"progress", progress},
                        {"next_threshold", next ? json::value(next->threshold) : json::value(nullptr)},
                        {"conversion_block", kConversionBlock}};
}

std::optional<std::int64_t> communityLevel(SqlConnection& connection, std::int64_t userId)
{
    // Takes the level from the full summary, so that both always follow the same table and rule.
    const json::object growth = growthSummary(connection, userId);
    const json::value* level = growth.if_contains("level");
    if (!level || !level->is_int64())
        return std::nullopt;
    return level->as_int64();
}

void notifyUser(SqlConnection& connection, std::int64_t userId, std::string_view title, std::string_view body,
                std::string_view link)
{
    // Runs on the caller's connection, so within an open transaction the notification is kept or
    // discarded together with the change it reports.
    connection.exec("INSERT INTO notifications (user_id, title, body, link, created_at) VALUES (?, ?, ?, ?, ?)",
                    {userId, std::string(title), std::string(body), std::string(link), nowMs()});
}

} // namespace orvane::server
