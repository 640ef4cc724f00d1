#include "contract/social/Contacts.h"

#include "contract/teams/Organisation.h"
#include "store/Store.h"

#include <algorithm>
#include <set>

namespace orvane::server {

namespace {

constexpr int kLongestChain = 64;

// Whether `member` is in the members tree of `viewer`: anybody of a lower rank (and no
// administrator flag) for an administrator, the people down the viewer's chains for anybody else.
bool inMembersOf(SqlConnection& connection, std::int64_t viewer, std::int64_t member)
{
    const int rank = rankOf(connection, viewer);
    if (isAdministratorRank(rank)) {
        const std::optional<SqlRow> row = connection.queryOne("SELECT is_admin FROM users WHERE id = ?", {member});
        return row && row->integer(0) == 0 && rankOf(connection, member) < rank;
    }
    const std::vector<std::int64_t> chain = managerChain(connection, member);
    return std::find(chain.begin(), chain.end(), viewer) != chain.end();
}

// Whether `other` is among `viewer`'s administrators or members.
bool reaches(SqlConnection& connection, std::int64_t viewer, std::int64_t other)
{
    const std::vector<std::int64_t> chain = managerChain(connection, viewer);
    return std::find(chain.begin(), chain.end(), other) != chain.end()
        || connection.queryOne(std::string("SELECT 1") + kListedAdministrators + "u.id = ?", {other})
        || inMembersOf(connection, viewer, other);
}

} // namespace

// The condition of an account that takes part in contacts, for the users table under `alias`.
std::string activeUser(std::string_view alias)
{
    const std::string prefix = alias.empty() ? std::string() : std::string(alias) + ".";
    return prefix + "approval = 'approved' AND " + prefix + "is_active = 1";
}

bool activeAccount(SqlConnection& connection, std::int64_t id)
{
    return connection.queryOne("SELECT 1 FROM users WHERE id = ? AND " + activeUser(), {id}).has_value();
}

bool areFriends(SqlConnection& connection, std::int64_t a, std::int64_t b)
{
    if (a <= 0 || b <= 0 || a == b)
        return false;
    const std::int64_t low = std::min(a, b);
    const std::int64_t high = std::max(a, b);
    return connection.queryOne("SELECT 1 FROM friendships WHERE user_low = ? AND user_high = ?", {low, high})
        .has_value();
}

std::vector<std::int64_t> friendsOf(SqlConnection& connection, std::int64_t userId)
{
    std::vector<std::int64_t> ids;
    for (const SqlRow& row : connection.query(
             "SELECT user_high FROM friendships WHERE user_low = ? UNION SELECT user_low FROM friendships WHERE user_high = ?",
             {userId, userId}))
        ids.push_back(row.integer(0));
    return ids;
}

// The user's managers up the chain, nearest first.
std::vector<std::int64_t> managerChain(SqlConnection& connection, std::int64_t userId)
{
    std::vector<std::int64_t> ids;
    std::set<std::int64_t> seen{userId};
    std::int64_t current = userId;
    for (int step = 0; step < kLongestChain; ++step) {
        const std::optional<SqlRow> row = connection.queryOne("SELECT manager_id FROM users WHERE id = ?", {current});
        if (!row || row->isNull(0) || !seen.insert(row->integer(0)).second)
            break;
        current = row->integer(0);
        ids.push_back(current);
    }
    return ids;
}

const char* const kListedAdministrators =
    " FROM users u LEFT JOIN contact_settings s ON s.user_id = u.id WHERE (u.is_admin = 1 OR u.role IN "
    "('administrator', 'super_administrator')) AND COALESCE(s.listed_as_administrator, 1) = 1 AND ";

// The rank the members tree goes by: an administrator flag counts as the top rank.
int rankOf(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row = connection.queryOne("SELECT role, is_admin FROM users WHERE id = ?", {userId});
    if (!row)
        return 0;
    return row->integer(1) != 0 ? roleLevel("super_administrator") : roleLevel(row->text(0));
}

bool isAdministratorRank(int rank)
{
    return rank >= roleLevel("administrator");
}

bool mayContact(SqlConnection& connection, std::int64_t a, std::int64_t b)
{
    if (a <= 0 || b <= 0 || !activeAccount(connection, a) || !activeAccount(connection, b))
        return false;
    return a == b || areFriends(connection, a, b) || reaches(connection, a, b) || reaches(connection, b, a);
}

} // namespace orvane::server
