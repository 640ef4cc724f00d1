// The overview's statistics, computed for the viewer's scope: the whole platform for
// administrators, the viewer and everyone down its managers' chains for a moderator, the viewer
// alone otherwise.

#include "contract/teams/TeamRoutes.h"

#include "contract/Listing.h"
#include "contract/Services.h"
#include "contract/assets/Assets.h"
#include "contract/teams/Organisation.h"
#include "contract/teams/Team.h"
#include "store/Store.h"

#include <algorithm>
#include <map>

namespace orvane::server {

namespace {

// One UTC day in milliseconds, 86,400,000. The per-day tallies are keyed by a time divided by this
// number.
constexpr std::int64_t kDayMs = 24 * 3600'000;
// Caps the capacity list for the platform and for a team alike. The platform's list is filled up
// to this number with accounts that use no space.
constexpr std::size_t kCapacityRows = 8;
constexpr std::int64_t kRecentAssets = 6;

// A label with its running count. Rows live in a vector rather than a map, so they keep the order
// in which their labels were first added. For roles the label holds the role key until roleCounts
// turns it into text.
struct Counted {
    std::string label;
    std::int64_t count = 0;
};

// Rows with a count of zero or less are dropped and the rest keep their order, so an empty scope
// yields an empty array.
json::array countedJson(const std::vector<Counted>& rows)
{
    json::array array;
    for (const Counted& row : rows) {
        if (row.count > 0)
            array.push_back(json::object{{"label", row.label}, {"count", row.count}});
    }
    return array;
}

// A kind outside the four known ones falls through to "Unclassified", so several such kinds end up
// in one row once addTo merges them by label.
std::string kindLabel(const std::string& kind)
{
    if (kind == "project")
        return "Orvane projects";
    if (kind == "video")
        return "Videos";
    if (kind == "image")
        return "Images";
    if (kind == "controller")
        return "Controller files";
    return "Unclassified";
}

// The last line serves "unsupported", which the queries in dashboard give to kinds without a
// preview job, and also any status not named above it.
std::string statusLabel(const std::string& status)
{
    if (status == "queued")
        return "Queued";
    if (status == "processing")
        return "Processing";
    if (status == "ready")
        return "Ready";
    if (status == "failed")
        return "Processing failed";
    return "Original saved; preview not supported";
}

// Rows counted by role key: each names its role and label, and the label is the row's too.
json::array roleCounts(const std::vector<Counted>& rows)
{
    json::array array;
    for (const Counted& row : rows) {
        json::object counted{{"label", roleLabel(row.label)}, {"count", row.count}};
        // At this point row.label is still the role key, so it goes out as "role" while the
        // readable text goes out as both "label" and "role_label".
        addRole(counted, row.label);
        array.push_back(std::move(counted));
    }
    return array;
}

// Adds to the row with this label, or appends a new row. Rows of ("image", "ready", 3) and
// ("video", "ready", 2) therefore leave a single "Ready" row of 5 among the statuses. The search
// is linear, which suits the handful of labels used here.
void addTo(std::vector<Counted>& rows, const std::string& label, std::int64_t count)
{
    for (Counted& row : rows) {
        if (row.label == label) {
            row.count += count;
            return;
        }
    }
    rows.push_back(Counted{label, count});
}

// The first ten characters of an ISO 8601 time are its date, as in 2024-05-01.
std::string dateOf(std::int64_t milliseconds)
{
    return isoTime(milliseconds).substr(0, 10);
}

// Reads the first column of the first row and gives 0 when the query returns no row. The day and
// quota tallies rely on this, since a figure without a row then counts as nothing.
std::int64_t single(SqlConnection& connection, const std::string& sql, const SqlParams& params)
{
    const std::optional<SqlRow> row = connection.queryOne(sql, params);
    return row ? row->integer(0) : 0;
}

// The platform's accounts by state and by role (roles in the order their first accounts were
// made), from the figures the store keeps.
void platformAccounts(SqlConnection& db, json::object& stats, std::vector<Counted>& roles)
{
    // Reading a missing figure through the map's index operator gives 0, so each statistic below
    // is set even when the store has no row for it.
    std::map<std::string, std::int64_t> figures;
    for (const SqlRow& row : db.query("SELECT figure, n FROM account_figures"))
        figures[row.text(0)] = row.integer(1);
    stats["total"] = figures["total"];
    stats["verified"] = figures["approval:approved"];
    stats["pending"] = figures["approval:pending"];
    stats["paused"] = figures["inactive"];
    stats["unverified"] = figures["unverified"];
    // Each entry is the first account's id, then the stored role and its count. Sorting the pairs
    // therefore orders the roles by that id.
    std::vector<std::pair<std::int64_t, std::pair<std::string, std::int64_t>>> byFirst;
    const std::string prefix = "role:";
    for (const auto& [figure, count] : figures) {
        if (count <= 0 || figure.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string role = figure.substr(prefix.size());
        // The lookup uses the role as stored, because that is the spelling the users table holds.
        // Older names are turned into their successors only after sorting.
        byFirst.push_back({single(db, "SELECT MIN(id) FROM users WHERE role = ?", {role}), {role, count}});
    }
    std::sort(byFirst.begin(), byFirst.end());
    // Old and new names meet in one row here. With 2 "supervisor" accounts starting at id 3 and 4
    // "moderator" accounts starting at id 9, the result is one moderator row of 6, placed by id 3.
    for (const auto& [first, role] : byFirst)
        addTo(roles, canonicalRole(role.first), role.second);
}

// The accounts that use the most space, most first, then those that use none in the order they
// were made.
json::array platformCapacity(SqlConnection& db)
{
    json::array capacity;
    // Remembers who is already in the list, so that the second query can leave them out and knows
    // how many places remain.
    std::vector<std::int64_t> listed;
    // Both queries must select id, username, display name and quota in this order, since the
    // columns are read by position. The used bytes are passed separately because the second query
    // has no such column.
    const auto add = [&](const SqlRow& row, std::int64_t used) {
        listed.push_back(row.integer(0));
        capacity.push_back(json::object{{"display_name", row.text(2)},
                                        {"username", row.text(1)},
                                        {"used_bytes", used},
                                        {"quota_bytes", quotaBytesOf(row.optionalInteger(3))}});
    };
    // Owner 0 is left out because its row holds the platform's totals, which dashboard reads.
    // Equal usage is ordered by owner id, so the list does not shuffle between requests.
    for (const SqlRow& row : db.query("SELECT u.id, u.username, u.display_name, u.quota_bytes, "
                                      "f.original_bytes + f.derived_bytes FROM owner_figures f JOIN users u ON "
                                      "u.id = f.owner_id WHERE f.owner_id <> 0 AND f.original_bytes + f.derived_bytes > 0 "
                                      "ORDER BY f.original_bytes + f.derived_bytes DESC, f.owner_id LIMIT ?",
                                      {static_cast<std::int64_t>(kCapacityRows)}))
        add(row, row.integer(4));
    // Fewer than eight rows means that the first query returned all the owners with any usage, so
    // the accounts added here can be listed with 0 bytes.
    if (listed.size() < kCapacityRows) {
        SqlParams params;
        std::string sql = "SELECT id, username, display_name, quota_bytes FROM users";
        // The clause is added only when there are ids to exclude, since an empty "NOT IN ()" is
        // not standard SQL.
        if (!listed.empty()) {
            sql += " WHERE id NOT IN (";
            for (const std::int64_t id : listed) {
                // The first id goes in without a comma. Three listed accounts give "NOT IN (?, ?,
                // ?)" and leave a limit of 5.
                sql += params.empty() ? "?" : ", ?";
                params.push_back(id);
            }
            sql += ")";
        }
        // The limit is pushed after the ids because its placeholder comes last in the statement.
        params.push_back(static_cast<std::int64_t>(kCapacityRows - listed.size()));
        for (const SqlRow& row : db.query(sql + " ORDER BY id LIMIT ?", params))
            add(row, 0);
    }
    return capacity;
}

// "GET /api/v1/dashboard/".
Reply dashboard(Services& services, Request& request)
{
    // The lease must live until the reply is built, because db and the viewer made from it refer
    // to its connection.
    Store::Lease lease = services.store.connection();
    SqlConnection& db = *lease;
    AssetViewer viewer(db, services, request.caller);
    const std::int64_t me = request.caller.userId;
    // The scope the account's presence is counted in too: its role's.
    const ViewScope scope = viewScopeOf(request.caller.role);
    // The platform's figures are kept by the store as rows change; a team's and a person's are
    // counted from their own rows.
    const bool platform = scope == ViewScope::Platform;
    // Stays empty for the platform, where no list of owners is needed. For a team the ids come in
    // ascending order, which later settles ties in the capacity ranking.
    std::vector<std::int64_t> users;
    if (!platform) {
        const std::string scopeUsers = scope == ViewScope::Team
            ? std::string(kTeamScopeSql) + "SELECT id FROM team_scope ORDER BY id"
            : "SELECT id FROM users WHERE id = ?";
        for (const SqlRow& row : db.query(scopeUsers, {me}))
            users.push_back(row.integer(0));
    }
    // The works of the scope: every work on the platform, else those its accounts own.
    SqlParams params;
    // The condition and params belong together: the ids named in the text are bound from params.
    // For the platform the condition is always true and params stays empty, so the later queries
    // can be put together in the same way.
    const std::string owners = scope == ViewScope::Platform ? "1 = 1" : inList("a.owner_id", users, params);
    SqlParams userParams;
    const std::string accounts = scope == ViewScope::Platform ? "1 = 1" : inList("id", users, userParams);

    // The zeros must be present from the start, because bump reads the old value as an integer
    // before adding to it.
    json::object accountStats{{"total", 0}, {"verified", 0}, {"pending", 0}, {"paused", 0}, {"unverified", 0}};
    std::vector<Counted> roles;
    std::map<std::int64_t, std::int64_t> quotas;
    if (platform)
        platformAccounts(db, accountStats, roles);
    // For the platform the condition "1 = 0" makes this loop read no rows, as platformAccounts has
    // already filled the same figures.
    for (const SqlRow& row : db.query("SELECT id, approval, is_active, role, email_verified, quota_bytes FROM users WHERE "
                                          + (platform ? std::string("1 = 0") : accounts),
                                      userParams)) {
        // The states overlap and are counted independently. A pending account that is inactive and
        // has an unverified address adds one to total, pending, paused and unverified.
        const auto bump = [&](const char* key) { accountStats[key] = accountStats[key].as_int64() + 1; };
        bump("total");
        if (row.text(1) == "approved")
            bump("verified");
        if (row.text(1) == "pending")
            bump("pending");
        if (row.integer(2) == 0)
            bump("paused");
        if (row.integer(4) == 0)
            bump("unverified");
        addTo(roles, canonicalRole(row.text(3)), 1);
        // Kept per account for the quota sum and for the capacity rows. It stays empty for the
        // platform, which takes both from elsewhere.
        quotas[row.integer(0)] = quotaBytesOf(row.optionalInteger(5));
    }

    const std::string live = " AND a.deleted_at IS NULL";
    // Works tallied by board cover the platform: every work is on one board or on none.
    const std::string tallies = "SELECT CAST(COALESCE(SUM(n), 0) AS BIGINT) FROM asset_tallies WHERE scope = 'board' AND ";
    const std::int64_t resources = platform ? single(db, tallies + "in_trash = 0", {})
                                            : single(db, "SELECT COUNT(*) FROM assets a WHERE " + owners + live, params);
    const std::int64_t trashed = platform
        ? single(db, tallies + "in_trash = 1", {})
        : single(db, "SELECT COUNT(*) FROM assets a WHERE " + owners + " AND a.deleted_at IS NOT NULL", params);
    const std::int64_t published = platform
        ? single(db, tallies + "in_trash = 0 AND public_preview = 1", {})
        : single(db, "SELECT COUNT(*) FROM assets a WHERE " + owners + live + " AND a.public_preview = 1", params);
    // There is no condition on deleted_at here, so versions of works in the trash still count
    // towards the space used, as do the files derived from them below.
    const std::string versionsOf = " FROM asset_versions v JOIN assets a ON a.id = v.asset_id WHERE " + owners;
    const std::string derivedOf = " FROM derived_files d JOIN asset_versions v ON d.subject_kind = 'version' AND "
                                  "d.subject_id = v.id JOIN assets a ON a.id = v.asset_id WHERE " + owners;
    std::int64_t versionCount = 0;
    std::int64_t originalBytes = 0;
    std::int64_t derivedBytes = 0;
    std::int64_t quotaBytes = 0;
    if (platform) {
        // The row of owner 0 carries the platform's totals. Without it the three figures stay 0.
        if (const std::optional<SqlRow> row =
                db.queryOne("SELECT versions, original_bytes, derived_bytes FROM owner_figures WHERE owner_id = 0")) {
            versionCount = row->integer(0);
            originalBytes = row->integer(1);
            derivedBytes = row->integer(2);
        }
        // One figure is added as bytes and the other is a number of accounts, each given the quota
        // that applies when none is set. With 50 set, 3 accounts unset and a default of 10, the
        // sum is 50 + 3 * 10 = 80.
        quotaBytes = single(db, "SELECT n FROM account_figures WHERE figure = 'quota_set'", {})
            + single(db, "SELECT n FROM account_figures WHERE figure = 'quota_unset'", {}) * quotaBytesOf(std::nullopt);
    } else {
        versionCount = single(db, "SELECT COUNT(*)" + versionsOf, params);
        originalBytes = single(db, "SELECT SUM(v.byte_size)" + versionsOf, params);
        derivedBytes = single(db, "SELECT SUM(d.byte_size)" + derivedOf, params);
        for (const auto& [user, quota] : quotas)
            quotaBytes += quota;
    }
    const std::int64_t usedBytes = originalBytes + derivedBytes;

    std::vector<Counted> types;
    std::vector<Counted> statuses;
    // The left join keeps works whose current version has no job. Those count as queued when the
    // kind is one of the four listed, and as unsupported otherwise.
    const std::string kindsCounted =
        "SELECT v.kind, COALESCE(j.status, CASE WHEN v.kind IN ('project', 'video', 'image', 'controller') "
        "THEN 'queued' ELSE 'unsupported' END), COUNT(*) FROM assets a JOIN asset_versions v ON v.id = "
        "a.current_version_id LEFT JOIN derivation_jobs j ON j.subject_kind = 'version' AND j.subject_id = v.id "
        "WHERE " + owners + live + " GROUP BY v.kind, j.status ORDER BY v.kind";
    // Gives the same three columns as the query above, so one loop can read either. An empty
    // job_status stands here for a version without a job.
    const std::string kindsKept =
        "SELECT kind, CASE WHEN job_status <> '' THEN job_status WHEN kind IN ('project', 'video', 'image', "
        "'controller') THEN 'queued' ELSE 'unsupported' END, n FROM work_kind_tallies WHERE n > 0 "
        "ORDER BY kind, job_status";
    // A kind comes back once per job status, and a missing job and a queued one can be separate
    // rows with the same status text. addTo brings them together under one label.
    for (const SqlRow& row : db.query(platform ? kindsKept : kindsCounted, platform ? SqlParams{} : params)) {
        addTo(types, kindLabel(row.text(0)), row.integer(2));
        addTo(statuses, statusLabel(row.text(1)), row.integer(2));
    }

    // New works per day, the last entry today (days in UTC).
    json::array days;
    // Integer division drops the time of day: 200,000,000 / 86,400,000 is 2, and 2 * 86,400,000 =
    // 172,800,000 is that day's midnight in UTC.
    const std::int64_t today = nowMs() / kDayMs * kDayMs;
    // Counting back from 6 to 0 gives seven entries, oldest first. Days without new works are sent
    // with a count of 0.
    for (std::int64_t back = 6; back >= 0; --back) {
        const std::int64_t start = today - back * kDayMs;
        // Each day starts from a fresh copy, because its two bounds must follow the owner ids
        // without piling up from one day to the next.
        SqlParams dayParams = params;
        dayParams.push_back(start);
        dayParams.push_back(start + kDayMs);
        // The platform's tally is looked up by day number, while the other scopes count from
        // midnight up to but not including the next midnight. A work created exactly at midnight
        // thus falls in one day only.
        const std::int64_t count = platform
            ? single(db, "SELECT n FROM asset_day_tallies WHERE day = ?", {start / kDayMs})
            : single(db, "SELECT COUNT(*) FROM assets a WHERE " + owners + " AND a.created_at >= ? AND a.created_at < ?",
                     dayParams);
        days.push_back(json::object{{"date", dateOf(start)}, {"count", count}});
    }

    // The accounts that use the most space (not for a personal overview: that is the figure above).
    json::array capacity;
    if (platform) {
        capacity = platformCapacity(db);
    } else if (scope != ViewScope::Self) {
        // Original and derived bytes are summed by separate queries. Joining both in one would
        // repeat a version's size for each of its derived files.
        std::map<std::int64_t, std::int64_t> used;
        for (const SqlRow& row : db.query("SELECT a.owner_id, SUM(v.byte_size)" + versionsOf + " GROUP BY a.owner_id", params))
            used[row.integer(0)] += row.integer(1);
        for (const SqlRow& row : db.query("SELECT a.owner_id, SUM(d.byte_size)" + derivedOf + " GROUP BY a.owner_id", params))
            used[row.integer(0)] += row.integer(1);
        std::vector<std::int64_t> ranked = users;
        // The stable sort keeps accounts with equal usage in id order. Accounts without any
        // versions are absent from the map and read as 0.
        std::stable_sort(ranked.begin(), ranked.end(), [&](std::int64_t a, std::int64_t b) { return used[a] > used[b]; });
        // The smaller of the two sizes is used so that resize can shorten the list but never pad
        // it with zero ids.
        ranked.resize(std::min(ranked.size(), kCapacityRows));
        for (const std::int64_t user : ranked) {
            const std::optional<SqlRow> row = db.queryOne("SELECT username, display_name FROM users WHERE id = ?", {user});
            // An account that is gone by now is skipped, so the list may be shorter than the
            // ranking.
            if (!row)
                continue;
            capacity.push_back(json::object{{"display_name", row->text(1)},
                                            {"username", row->text(0)},
                                            {"used_bytes", used[user]},
                                            {"quota_bytes", quotas[user]}});
        }
    }

    json::array recent;
    // Copied so that the limit can be bound after the owner ids, in the order of the placeholders.
    SqlParams recentParams = params;
    recentParams.push_back(kRecentAssets);
    for (const SqlRow& row : db.query(std::string("SELECT ") + kAssetColumns + " FROM " + kAssetJoins + " WHERE "
                                          + owners + live + " ORDER BY a.updated_at DESC, a.id LIMIT ?",
                                      recentParams))
        recent.push_back(assetJson(db, viewer, assetOf(row)));

    // The flag team_dashboard is also true for the platform, as it is false only for a personal
    // overview. Free space never goes negative: a quota of 100 with 130 used gives 0, and so does
    // a quota of 0.
    return Reply::json(200, json::object{{"scope_label", scopeLabel(scope)},
                                         {"team_dashboard", scope != ViewScope::Self},
                                         {"account_stats", std::move(accountStats)},
                                         {"resource_count", resources},
                                         {"trash_count", trashed},
                                         {"public_count", published},
                                         {"version_count", versionCount},
                                         {"used_bytes", usedBytes},
                                         {"quota_bytes", quotaBytes},
                                         {"free_bytes", quotaBytes > 0 ? std::max<std::int64_t>(0, quotaBytes - usedBytes) : 0},
                                         {"original_bytes", originalBytes},
                                         {"derived_bytes", derivedBytes},
                                         {"types", countedJson(types)},
                                         {"statuses", countedJson(statuses)},
                                         {"roles", roleCounts(roles)},
                                         {"days", std::move(days)},
                                         {"capacity", std::move(capacity)},
                                         {"recent_assets", std::move(recent)}});
}

} // namespace

void addDashboardRoutes(Router& router)
{
    // The route asks for a signed-in caller because the handler derives its scope from the
    // caller's role and account id.
    router.add({"GET", "/api/v1/dashboard/", Access::SignedIn, dashboard});
}

} // namespace orvane::server
