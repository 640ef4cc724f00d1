/*
 * Records which clients are running and answers who is online. A report is checked first, then
 * stored either as the session of a signed-in account or as a running program instance, which may
 * have no account. The readers combine both tables, for one account or for all those in the
 * viewer's scope. Whether a report still counts as open is decided when it is read, from its age,
 * so a client that stops without a closing report goes offline by itself. The viewer's permissions
 * decide which keys an answer contains.
 */
#include "contract/teams/Presence.h"

#include "contract/Listing.h"
#include "contract/Secrets.h"
#include "store/Store.h"

#include <map>
#include <set>

namespace orvane::server {

namespace {

// The limit is defined in seconds, which is also how answers state it, while stored times are in
// milliseconds.
constexpr std::int64_t kStaleMs = kOfflineAfterSeconds * 1000;
// How long reports are kept at all: sessions for when an account was last seen, instances only
// while they may still run.
constexpr std::int64_t kKeepSessionsMs = std::int64_t{30} * 24 * 3600 * 1000;
constexpr std::int64_t kKeepInstancesMs = std::int64_t{24} * 3600 * 1000;
// Longer device values are refused, not cut short.
constexpr std::size_t kLongestDeviceText = 128;

// Used both when a report is read and when sessions are listed, so a key added here is accepted
// and sent back alike.
constexpr std::string_view kDeviceKeys[] = {"platform", "system_version", "app_version", "model"};

std::string deviceText(const json::object& device, std::string_view key)
{
    return textOf(device, key);
}

// One report as read back: the account's session or a running instance.
struct Sighting {
    std::string client;
    bool open = false; // said "open" and is fresh
    json::object device;
    std::string address;
    std::int64_t reportedAt = 0;
    bool instance = false;
};

// Gathers the account's rows from both tables, sessions first and instances after them. Each part
// is newest first but the whole is not sorted, so callers look for the latest report themselves.
std::vector<Sighting> sightingsOf(SqlConnection& connection, std::int64_t userId, std::int64_t now)
{
    std::vector<Sighting> sightings;
    // The table name is joined into the SQL text from this fixed pair, and both tables have the
    // selected columns in common.
    for (const auto& [table, instance] :
         {std::pair{"presence_sessions", false}, std::pair{"presence_instances", true}}) {
        for (const SqlRow& row : connection.query(std::string("SELECT client, state, device, ip_address, reported_at FROM ")
                                                      + table + " WHERE user_id = ? ORDER BY reported_at DESC",
                                                  {userId})) {
            Sighting sighting;
            sighting.client = row.text(0);
            // The comparison is strict, so an "open" report exactly kStaleMs old already counts as
            // closed.
            sighting.open = row.text(1) == "open" && row.integer(4) > now - kStaleMs;
            sighting.device = storedObject(row.text(2));
            sighting.address = row.text(3);
            sighting.reportedAt = row.integer(4);
            sighting.instance = instance;
            sightings.push_back(std::move(sighting));
        }
    }
    return sightings;
}

// The keys shared by the answer for one account and the summary, including the age limit, so that
// the client can tell when the figures go stale.
json::object commonKeys(const OnlinePermissions& viewer, std::int64_t now)
{
    return json::object{{"permissions", viewer.json()},
                        {"scope", scopeKey(viewer.scope)},
                        {"scope_label", scopeLabel(viewer.scope)},
                        {"updated_at", isoTime(now)},
                        {"offline_after_seconds", kOfflineAfterSeconds}};
}

// The "software" entry of one client: "open" while a fresh report says so, "closed" once one
// said so or went stale, "unreported" without any report.
json::object softwareEntry(const std::vector<Sighting>& sightings, std::string_view client, bool withSessions)
{
    std::int64_t devices = 0; // signed-in sessions open now
    bool running = false;
    const Sighting* latest = nullptr;
    for (const Sighting& sighting : sightings) {
        if (sighting.client != client)
            continue;
        // Either a session or an instance makes the client count as running, but only open
        // sessions are counted as active devices.
        running = running || sighting.open;
        if (sighting.open && !sighting.instance)
            ++devices;
        // On equal times the earlier entry stays. As sessions come first in the list, a session
        // wins over an instance.
        if (!latest || sighting.reportedAt > latest->reportedAt)
            latest = &sighting;
    }
    const bool desktop = client == kDesktopClient;
    json::object entry{{"client", client},
                       {"name", desktop ? "Orvane" : "Tavimo"},
                       {"state", running ? "open" : (latest ? "closed" : "unreported")}};
    if (withSessions) {
        entry["device_type"] = desktop ? "pc" : "mobile";
        entry["active_devices"] = devices;
        // Device details come from the latest report, open or closed. A client that never reported
        // has none of these keys.
        if (latest) {
            const std::string platform = deviceText(latest->device, "platform");
            const std::string system = deviceText(latest->device, "system_version");
            // With platform "Windows" and system version "11" the label is "Windows 11"; without a
            // version it is the platform alone.
            entry["device_label"] = system.empty() ? platform : platform + " " + system;
            entry["platform"] = platform;
            entry["app_version"] = deviceText(latest->device, "app_version");
            entry["last_report_at"] = isoTime(latest->reportedAt);
        }
    }
    return entry;
}

} // namespace

// Checks the request body before anything is stored. An unknown client or state, a device that is
// not an object, or a known device key with a wrong type or too long a value is refused with the
// same error.
PresenceReport readPresenceReport(const json::object& body)
{
    PresenceReport report;
    report.client = textOf(body, "client");
    report.state = textOf(body, "state");
    if ((report.client != kDesktopClient && report.client != kMobileClient)
        || (report.state != "open" && report.state != "closed"))
        throwBadRequest("软件状态报告无效。", "invalid_presence");
    // The device is optional. Without it report.device stays empty, which the storing of a session
    // treats as no news about the device.
    if (const json::value* device = body.if_contains("device")) {
        if (!device->is_object())
            throwBadRequest("软件状态报告无效。", "invalid_presence");
        // Only known keys are looked up, so others in the request are ignored and never stored.
        for (const std::string_view key : kDeviceKeys) {
            const json::value* value = device->as_object().if_contains(key);
            if (!value)
                continue;
            if (!value->is_string() || value->as_string().size() > kLongestDeviceText)
                throwBadRequest("软件状态报告无效。", "invalid_presence");
            report.device[key] = value->as_string();
        }
    }
    return report;
}

void recordAccountPresence(SqlConnection& connection, const Caller& caller, const PresenceReport& report,
                           const std::string& address)
{
    const std::int64_t now = nowMs();
    // Old rows of all accounts are cleared on each report, which keeps the table bounded without a
    // separate job.
    connection.exec("DELETE FROM presence_sessions WHERE reported_at < ?", {now - kKeepSessionsMs});
    // A report without a device (a closing one) keeps what the session said of its device.
    connection.exec("INSERT INTO presence_sessions (family_id, client, user_id, state, device, ip_address, reported_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (family_id, client) DO UPDATE SET state = excluded.state, "
                    "device = CASE WHEN excluded.device = '{}' THEN presence_sessions.device ELSE excluded.device END, "
                    "ip_address = excluded.ip_address, reported_at = excluded.reported_at",
                    {caller.familyId, report.client, caller.userId, report.state, compactJson(report.device), address,
                     now});
}

// Stores a report from a running program, which proves itself by a token and not by an account.
// The first report for an instance id sets the token, and later ones must bring the same.
void recordInstancePresence(SqlConnection& connection, const std::string& instanceId, const std::string& token,
                            const std::string& installationId, std::int64_t userId, const PresenceReport& report,
                            const std::string& address)
{
    const std::int64_t now = nowMs();
    // Clearing comes before the token check, so an instance silent for more than a day has no row
    // left and its next report starts a new one.
    connection.exec("DELETE FROM presence_instances WHERE reported_at < ?", {now - kKeepInstancesMs});
    // The table holds the token's hash, so tokens are compared by hash and never stored as sent.
    const std::string hash = tokenHash(token);
    if (const std::optional<SqlRow> known =
            connection.queryOne("SELECT token_hash FROM presence_instances WHERE instance_id = ?", {instanceId})) {
        // A different token ends here with a 403 before anything of the instance's row is changed.
        if (known->text(0) != hash)
            throw ApiError(403, "软件会话令牌不符。", "presence_token_mismatch");
    }
    // The condition at the end of the update repeats the token check inside the statement. If
    // another request inserts the same instance after the lookup above, a mismatched token leaves
    // that row untouched. A missing account is stored as NULL, which presenceSummary counts as a
    // guest. Unlike for sessions, the device is replaced even when the report has none.
    connection.exec(
        "INSERT INTO presence_instances (instance_id, token_hash, user_id, client, installation_id, state, device, "
        "ip_address, reported_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (instance_id) DO UPDATE SET "
        "user_id = excluded.user_id, client = excluded.client, installation_id = excluded.installation_id, "
        "state = excluded.state, device = excluded.device, ip_address = excluded.ip_address, "
        "reported_at = excluded.reported_at WHERE presence_instances.token_hash = excluded.token_hash",
        {instanceId, hash, userId > 0 ? SqlValue(userId) : SqlValue(nullptr), report.client, installationId,
         report.state, compactJson(report.device), address, now});
}

// Builds the answer for one account from a single reading of its reports and a single time, so
// that all its parts agree.
json::object userPresence(SqlConnection& connection, const OnlinePermissions& viewer, std::int64_t userId)
{
    const std::int64_t now = nowMs();
    const std::vector<Sighting> sightings = sightingsOf(connection, userId, now);
    json::object record = commonKeys(viewer, now);
    bool online = false;
    const Sighting* latest = nullptr;
    for (const Sighting& sighting : sightings) {
        online = online || sighting.open;
        if (!latest || sighting.reportedAt > latest->reportedAt)
            latest = &sighting;
    }
    // A viewer without the members right gets neither key, rather than a false or a null.
    if (viewer.members) {
        record["online"] = online;
        record["last_seen_at"] = latest ? json::value(isoTime(latest->reportedAt)) : json::value(nullptr);
    }
    // Adds the four figures of one client under names made from its prefix. One open session, two
    // closed ones and no instance give pc_open 1, pc_closed 2, pc_online true and
    // qt_runtime_online 0.
    const auto addClient = [&](std::string_view client, std::string_view prefix, std::string_view runtimeKey) {
        std::int64_t open = 0;
        std::int64_t closed = 0;
        std::int64_t running = 0;
        for (const Sighting& sighting : sightings) {
            if (sighting.client != client)
                continue;
            // An instance counts only while it is open, whereas a session counts on one side or
            // the other. Closed instances thus appear in no figure here.
            if (sighting.instance)
                running += sighting.open ? 1 : 0;
            else
                (sighting.open ? open : closed) += 1;
        }
        const std::string key(prefix);
        record[key + "_open"] = open;
        record[key + "_online"] = open > 0 || running > 0;
        record[key + "_closed"] = closed;
        record[runtimeKey] = running;
    };
    if (viewer.pc)
        addClient(kDesktopClient, "pc", "qt_runtime_online");
    if (viewer.mobile)
        addClient(kMobileClient, "mobile", "mobile_runtime_online");
    if (viewer.geo && latest && !latest->address.empty())
        record["geo"] = json::object{{"ip_address", latest->address}};
    json::array software;
    if (viewer.pc)
        software.push_back(softwareEntry(sightings, kDesktopClient, viewer.sessions));
    if (viewer.mobile)
        software.push_back(softwareEntry(sightings, kMobileClient, viewer.sessions));
    // The key is left out when the viewer may see neither client, so an empty list is never sent.
    if (!software.empty())
        record["software"] = std::move(software);
    if (viewer.sessions) {
        json::array sessions;
        for (const Sighting& sighting : sightings) {
            // Sessions of a client the viewer may not see are left out here too, or the list would
            // reveal what the figures above hold back.
            if ((sighting.client == kDesktopClient && !viewer.pc) || (sighting.client == kMobileClient && !viewer.mobile))
                continue;
            json::object session{{"client", sighting.client},
                                 {"kind", sighting.instance ? "instance" : "account"},
                                 {"state", sighting.open ? "open" : "closed"},
                                 {"last_report_at", isoTime(sighting.reportedAt)}};
            for (const std::string_view key : kDeviceKeys) {
                // Keys the client did not report are omitted, not sent as empty text.
                if (sighting.device.contains(key))
                    session[key] = sighting.device.at(key);
            }
            if (viewer.geo)
                session["ip_address"] = sighting.address;
            sessions.push_back(std::move(session));
        }
        record["sessions"] = std::move(sessions);
    }
    return record;
}

// Counts presence over all the accounts in the viewer's scope. The scope's accounts are collected
// first, then both tables are read and matched against that set.
json::object presenceSummary(SqlConnection& connection, const Caller& viewer)
{
    const OnlinePermissions permissions = onlinePermissionsOf(viewer.role);
    const std::int64_t now = nowMs();
    // Taken once, so that sessions and instances are held to the same moment.
    const std::int64_t fresh = now - kStaleMs;
    std::set<std::int64_t> accounts;
    switch (permissions.scope) {
    // Accounts that are not approved or not active are left out of the platform's and a team's
    // totals, even if they have a fresh report.
    case ViewScope::Platform:
        for (const SqlRow& row : connection.query("SELECT id FROM users WHERE approval = 'approved' AND is_active = 1"))
            accounts.insert(row.integer(0));
        break;
    case ViewScope::Team:
        for (const SqlRow& row : connection.query(std::string(kTeamScopeSql)
                                                      + "SELECT u.id FROM users u JOIN team_scope t ON u.id = t.id "
                                                        "WHERE u.approval = 'approved' AND u.is_active = 1",
                                                  {viewer.userId}))
            accounts.insert(row.integer(0));
        break;
    case ViewScope::Self:
        // The viewer's own id is used directly, so a personal summary has a total of 1.
        accounts.insert(viewer.userId);
        break;
    }
    // Per account and client: whether a fresh session is open, and whether it ever reported.
    std::map<std::string, std::set<std::int64_t>> openSessions;
    // Holds accounts with any stored session for a client, open or not. Each set in openSessions
    // is a subset of the matching one here, which the closed figures below rely on.
    std::map<std::string, std::set<std::int64_t>> reported;
    // The MAX yields 1 when at least one of the account's sessions on that client is open and
    // fresh, so several devices still count as one account.
    for (const SqlRow& row : connection.query(
             "SELECT user_id, client, MAX(CASE WHEN state = 'open' AND reported_at > ? THEN 1 ELSE 0 END) "
             "FROM presence_sessions GROUP BY user_id, client",
             {fresh})) {
        if (!accounts.count(row.integer(0)))
            continue;
        reported[row.text(1)].insert(row.integer(0));
        if (row.integer(2) != 0)
            openSessions[row.text(1)].insert(row.integer(0));
    }
    // A set, so that an account open on both clients is online once.
    std::set<std::int64_t> online;
    for (const auto& [client, users] : openSessions)
        online.insert(users.begin(), users.end());
    std::map<std::string, std::int64_t> running;
    std::int64_t guests = 0;
    for (const SqlRow& row : connection.query(
             "SELECT user_id, client FROM presence_instances WHERE state = 'open' AND reported_at > ?", {fresh})) {
        if (row.isNull(0)) {
            // A program running without an account counts only on the whole platform's scale.
            if (permissions.scope != ViewScope::Platform)
                continue;
            ++guests;
        } else if (accounts.count(row.integer(0))) {
            // A running instance makes its account online even without an open session.
            online.insert(row.integer(0));
        } else {
            continue;
        }
        // Counts running programs, not accounts: two instances of one account add 2. Those outside
        // the scope have been skipped above.
        ++running[row.text(1)];
    }
    json::object summary = commonKeys(permissions, now);
    // Looks up without inserting, so a client nobody reported gives 0 and the map stays as it was.
    const auto count = [](const std::map<std::string, std::set<std::int64_t>>& map, std::string_view client) {
        const auto found = map.find(std::string(client));
        return found == map.end() ? std::int64_t{0} : static_cast<std::int64_t>(found->second.size());
    };
    const auto total = static_cast<std::int64_t>(accounts.size());
    const auto onlineCount = static_cast<std::int64_t>(online.size());
    if (permissions.members) {
        summary["total"] = total;
        summary["online"] = onlineCount;
        summary["member_online"] = onlineCount;
        // Cannot go negative, as online holds only ids from accounts. With accounts 1 to 4, where
        // 1 is open on both clients and 2 has only an instance, online is 2 and offline is 2.
        summary["offline"] = total - onlineCount;
    }
    // Guests have their own figure and are not part of total or online, which count accounts.
    if (permissions.guests) {
        summary["guest_online"] = guests;
        summary["guests_included"] = true;
    }
    if (permissions.pc) {
        summary["pc_open"] = count(openSessions, kDesktopClient);
        // Closed means accounts that have reported this client but have no open session on it.
        // These are accounts, whereas userPresence counts sessions under the same key.
        summary["pc_closed"] = count(reported, kDesktopClient) - count(openSessions, kDesktopClient);
        // The index operator gives 0 for a client without any running instance.
        summary["qt_runtime_online"] = running[std::string(kDesktopClient)];
    }
    if (permissions.mobile) {
        summary["mobile_open"] = count(openSessions, kMobileClient);
        summary["mobile_closed"] = count(reported, kMobileClient) - count(openSessions, kMobileClient);
        summary["mobile_runtime_online"] = running[std::string(kMobileClient)];
    }
    return summary;
}

} // namespace orvane::server
