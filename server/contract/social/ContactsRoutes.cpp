// Contacts: friends, administrators and friend requests with the devices of the people one may
// reach, exact member search, the subordinate members tree, and the direct messages between
// friends with read marks. Every change is told to every endpoint of the users it concerns.
//
// What a person shows of themselves depends on who looks: people in one's contacts (friends,
// administrators, subordinate members) show their presence and devices, unless they keep their
// presence private ("online": null, devices listed as not reachable); anyone else (search results,
// the other side of a friend request) shows only their names and member id.

#include "contract/social/Contacts.h"

#include "contract/Events.h"
#include "contract/Listing.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/interop/InteropConnections.h"
#include "contract/interop/InteropEndpoints.h"
#include "contract/social/SocialRoutes.h"
#include "contract/teams/Organisation.h"
#include "store/Store.h"

#include <algorithm>
#include <map>
#include <set>

namespace orvane::server {

namespace {

// Both the default and the cap of a members page, through pageLimit: a request without "limit"
// gets 100 ids, and "limit=250" gets 100 too.
constexpr std::int64_t kMemberPageLimit = 100;
constexpr std::int64_t kMessagePageLimit = 50;
// Counted in code points by sendMessage, not in bytes, so 4000 Chinese characters pass although
// they take 12000 bytes in UTF-8.
constexpr std::int64_t kMaxMessageCodePoints = 4000;
constexpr std::int64_t kMaxSearchLength = 254;
// Bounds that keep every contacts answer far below the client's reply limit.
constexpr std::int64_t kMaxFriends = 1000;
constexpr std::int64_t kMaxPendingRequests = 100;
// Applied as the SQL LIMIT in administratorIds. The caller's managers come on top of this number.
constexpr std::int64_t kMaxListedAdministrators = 20;
constexpr std::size_t kMaxEndpointsPerPerson = 20;
// Endpoints of earlier runs not seen for this long are not listed any more.
constexpr std::int64_t kListedEndpointAgeMs = 7LL * 24 * 3600 * 1000;
// An id takes one bound parameter, so slicing keeps the parameters of a statement bounded however
// long the list is. 1200 ids run as slices of 500, 500 and 200.
constexpr std::size_t kIdsPerQuery = 500;

// A count of 3 gives "?, ?, ?". A count of 0 gives an empty text; forIds does not get there with
// 0, because its loop does not run for an empty list.
std::string placeholders(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i ? ", ?" : "?";
    return text;
}

// Runs `sql` (with "{ids}" where the id list goes) over `ids` in slices.
template <typename Each>
void forIds(SqlConnection& connection, const std::string& sql, const std::vector<std::int64_t>& ids,
            const SqlParams& leading, Each each)
{
    // An empty list runs no query. An ORDER BY in `sql` holds within one slice, not across slices,
    // so callers may rely on it just for rows that belong to the same id.
    for (std::size_t start = 0; start < ids.size(); start += kIdsPerQuery) {
        const std::size_t count = std::min(kIdsPerQuery, ids.size() - start);
        std::string text = sql;
        // The first "{ids}" is the one replaced, and `sql` has to contain it: otherwise find
        // returns npos and replace throws std::out_of_range.
        text.replace(text.find("{ids}"), 5, placeholders(count));
        // The leading parameters are bound before the ids, so their placeholders must stand before
        // "{ids}" in the text, as the two time limits in People::load do.
        SqlParams params = leading;
        params.insert(params.end(), ids.begin() + static_cast<std::ptrdiff_t>(start),
                      ids.begin() + static_cast<std::ptrdiff_t>(start + count));
        for (const SqlRow& row : connection.query(text, params))
            each(row);
    }
}

// The key of a pair whichever side asks: pairOf(9, 4) and pairOf(4, 9) both give {4, 9}.
// Friendships, friend requests and messages are stored under it, so one lookup covers both
// directions.
std::pair<std::int64_t, std::int64_t> pairOf(std::int64_t a, std::int64_t b)
{
    return {std::min(a, b), std::max(a, b)};
}

// The people of one answer, loaded together, and how they show to the viewer.
class People {
public:
    // Devices are online by the interconnect's rule, so that contacts and the endpoint list agree.
    People(SqlConnection& connection, const Services& services, std::int64_t viewer)
        : connection_(connection), timing_(services.config.interop), viewer_(viewer)
    {
    }

    // Loads the active accounts among `ids` (with their devices when `devices`); the others are
    // left out of every answer.
    void load(std::vector<std::int64_t> ids, bool devices)
    {
        // The same person can come in twice, for example as a friend and as a manager, and members
        // passes a shared manager once per member.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::vector<std::int64_t> fresh;
        // People already held are not read again, because the assignment below replaces the whole
        // Person and would throw away devices loaded earlier. That lets contactList load its
        // contacts with devices first and the sides of the requests without them afterwards.
        for (const std::int64_t id : ids) {
            if (!people_.count(id))
                fresh.push_back(id);
        }
        // An account without a settings row counts as having public presence, the same default
        // that settingsJson answers. Accounts that are not approved and active yield no row, which
        // is how they drop out of people_ and make has() false.
        forIds(connection_,
               "SELECT u.id, u.username, u.display_name, u.role, COALESCE(s.presence_public, 1) "
               "FROM users u LEFT JOIN contact_settings s ON s.user_id = u.id WHERE "
                   + activeUser("u") + " AND u.id IN ({ids})",
               fresh, {}, [&](const SqlRow& row) {
                   people_[row.integer(0)] =
                       Person{row.text(1), row.text(2), canonicalRole(row.text(3)), row.integer(4) != 0, {}, false};
               });
        if (!devices)
            return;
        std::vector<std::int64_t> withoutDevices;
        for (const std::int64_t id : ids) {
            auto found = people_.find(id);
            // Only people found active get a device query. The flag is set before the query runs,
            // so a second load with devices does not append the same devices again, even for
            // somebody who has none.
            if (found != people_.end() && !found->second.devicesLoaded) {
                withoutDevices.push_back(id);
                found->second.devicesLoaded = true;
            }
        }
        // One reading of the clock serves the age limit and the online rule, so the devices of one
        // load are judged at the same moment.
        const std::int64_t now = nowMs();
        // A device stays listed if either of its two times is within the last seven days. The
        // order by creation matters to the trimming below, and it holds per person because an id
        // falls into exactly one slice.
        forIds(connection_,
               "SELECT id, user_id, client, label, capabilities, last_seen_at, channel_seen_at FROM interop_endpoints "
               "WHERE (last_seen_at >= ? OR channel_seen_at >= ?) AND user_id IN ({ids}) ORDER BY created_at, id",
               withoutDevices, {now - kListedEndpointAgeMs, now - kListedEndpointAgeMs}, [&](const SqlRow& row) {
                   // With an error code, text that does not parse is reported instead of thrown.
                   // Such a device, or one whose capabilities are not a JSON object, is listed
                   // with an empty object, so one bad row does not fail the whole answer.
                   boost::system::error_code error;
                   json::value capabilities = json::parse(row.text(4), error);
                   // The index does not create a person here: withoutDevices holds only ids
                   // already found in people_.
                   people_[row.integer(1)].devices.push_back(
                       Device{row.text(0), row.text(2), row.text(3),
                              !error && capabilities.is_object() ? std::move(capabilities.as_object()) : json::object{},
                              endpointOnline(timing_, row.integer(5), row.integer(6), now)});
               });
        // The oldest devices stand first, so cutting from the front keeps the latest created. Of
        // 23 devices the first 3 go and 20 remain.
        for (auto& [id, person] : people_) {
            if (person.devices.size() > kMaxEndpointsPerPerson)
                person.devices.erase(person.devices.begin(),
                                     person.devices.end() - static_cast<std::ptrdiff_t>(kMaxEndpointsPerPerson));
        }
    }

    // To be asked before role, stranger, contact, endpointsOf or sortKey for an id that may be
    // inactive or gone: those use at(), which throws std::out_of_range for somebody who was not
    // loaded.
    bool has(std::int64_t id) const { return people_.count(id) > 0; }
    const std::string& role(std::int64_t id) const { return people_.at(id).role; }

    // Names and member id only.
    json::object stranger(std::int64_t id) const
    {
        const Person& person = people_.at(id);
        json::object object{{"id", id}, {"member_id", std::to_string(id)}, {"username", person.username}};
        if (!person.displayName.empty())
            object["display_name"] = person.displayName;
        return object;
    }

    // A person of the viewer's contacts: presence, and devices unless `withDevices` is false.
    json::object contact(std::int64_t id, bool withDevices = true) const
    {
        const Person& person = people_.at(id);
        json::object object = stranger(id);
        // A private presence does not apply to the viewer's own entry, so people still see which
        // of their own devices are online.
        const bool hidden = !person.presencePublic && id != viewer_;
        bool online = false;
        json::array endpoints;
        for (const Device& device : person.devices) {
            // With a hidden presence the device stays in the list but reads as offline and not
            // connectable, so the list does not give away what "online" withholds. One shown
            // device is enough to make the person online.
            const bool shown = device.online && !hidden;
            online = online || shown;
            endpoints.push_back(json::object{{"id", device.id},
                                             {"label", device.label},
                                             {"client", device.client},
                                             {"online", shown},
                                             {"connectable", shown},
                                             {"capabilities", device.capabilities},
                                             {"user_id", id},
                                             {"member_id", std::to_string(id)}});
        }
        // Null means the person keeps presence private, false means no device is shown as online.
        // A private person with one online device gives null here and "online": false on that
        // device.
        object["online"] = hidden ? json::value(nullptr) : json::value(online);
        if (withDevices)
            object["endpoints"] = std::move(endpoints);
        return object;
    }

    // Takes the devices from contact, so they follow the same presence rules. The array is moved
    // out of a local object, which leaves the loaded person untouched.
    json::array endpointsOf(std::int64_t id) const
    {
        json::object object = contact(id);
        return std::move(object["endpoints"].as_array());
    }

    // For lists people read: by shown name, without case.
    std::string sortKey(std::int64_t id) const
    {
        const Person& person = people_.at(id);
        return lowerAscii(person.displayName.empty() ? person.username : person.displayName);
    }

private:
    struct Device {
        std::string id;
        std::string client;
        std::string label;
        json::object capabilities;
        // The state by the interconnect's rule at load time, before the owner's presence setting
        // is applied; contact() combines the two.
        bool online = false;
    };
    struct Person {
        std::string username;
        std::string displayName;
        std::string role;
        bool presencePublic = true;
        std::vector<Device> devices;
        // Tells "has no devices" from "devices were not asked for", which an empty vector alone
        // cannot.
        bool devicesLoaded = false;
    };

    SqlConnection& connection_;
    // Borrowed from the services' configuration, as the connection is from the caller's lease, so
    // a People object must not outlive either. The handlers declare it after the lease.
    const InteropTiming& timing_;
    std::int64_t viewer_;
    std::map<std::int64_t, Person> people_;
};

// The user's managers up the chain (nearest first), then the platform's administrators who may
// be contacted.
std::vector<std::int64_t> administratorIds(SqlConnection& connection, std::int64_t userId)
{
    // The chain is not filtered by account state. An inactive manager stays in this list, and
    // contactList leaves them out through People::has.
    std::vector<std::int64_t> ids = managerChain(connection, userId);
    std::set<std::int64_t> seen(ids.begin(), ids.end());
    seen.insert(userId);
    // kListedAdministrators ends in "AND ", so the active condition has to follow it directly. The
    // limit picks the lowest ids and is applied before duplicates are dropped: if 3 of the 20 are
    // already managers of the user, 17 are added.
    for (const SqlRow& row : connection.query(std::string("SELECT u.id") + kListedAdministrators + activeUser("u")
                                                  + " AND u.id <> ? ORDER BY u.id LIMIT ?",
                                              {userId, kMaxListedAdministrators})) {
        if (seen.insert(row.integer(0)).second)
            ids.push_back(row.integer(0));
    }
    return ids;
}

// Messages from each friend above the reader's mark for that friend.
std::map<std::int64_t, std::int64_t> unreadBySender(SqlConnection& connection, std::int64_t reader)
{
    // Senders with nothing unread have no entry. Without a mark the comparison is against 0, so
    // all their messages count; with a mark of 40 and messages 38, 41 and 45 the count is 2.
    // Friendship is not checked here, so senders who are no longer friends can appear.
    std::map<std::int64_t, std::int64_t> unread;
    for (const SqlRow& row : connection.query(
             "SELECT m.sender_id, COUNT(*) FROM friend_messages m LEFT JOIN friend_read_marks r "
             "ON r.reader_id = m.recipient_id AND r.peer_id = m.sender_id "
             "WHERE m.recipient_id = ? AND m.id > COALESCE(r.through_id, 0) GROUP BY m.sender_id",
             {reader}))
        unread[row.integer(0)] = row.integer(1);
    return unread;
}

// Called before the commit, on the connection that carries the change, once the checks that can
// refuse the change have passed.
void contactsChanged(SqlConnection& connection, Request& request, std::int64_t a, std::int64_t b)
{
    appendEventForUser(connection, request, a, "contacts.changed", {});
    appendEventForUser(connection, request, b, "contacts.changed", {});
}

// Collects the ids of friends, administrators and open requests first, loads those people in two
// batches, and only then builds the lists, which avoids a query per person. Somebody who is both a
// friend and an administrator appears in both lists.
Reply contactList(Services& services, Request& request)
{
    const std::int64_t me = request.caller.userId;
    Store::Lease lease = services.store.connection();
    SqlConnection& connection = *lease;

    std::vector<std::int64_t> friends = friendsOf(connection, me);
    const std::vector<std::int64_t> administrators = administratorIds(connection, me);
    struct FriendRequest {
        std::string id;
        std::int64_t from;
        std::int64_t to;
    };
    std::vector<FriendRequest> requests;
    for (const SqlRow& row : connection.query(
             "SELECT id, from_user, to_user FROM friend_requests WHERE from_user = ? OR to_user = ? ORDER BY created_at, id",
             {me, me}))
        requests.push_back(FriendRequest{row.text(0), row.integer(1), row.integer(2)});

    People people(connection, services, me);
    std::vector<std::int64_t> contacts = friends;
    contacts.insert(contacts.end(), administrators.begin(), administrators.end());
    // The caller is loaded too: "own_endpoints", "me" and one side of each request are read from
    // the same set.
    contacts.push_back(me);
    people.load(contacts, true);
    std::vector<std::int64_t> strangers;
    // Of each request only the other side needs loading. They come without devices because a
    // request shows names only; if one of them is also a contact, the devices loaded above stay.
    for (const FriendRequest& friendRequest : requests)
        strangers.push_back(friendRequest.from == me ? friendRequest.to : friendRequest.from);
    people.load(strangers, false);

    // Must come before the sort: sortKey throws for a friend who was not loaded because the
    // account is inactive.
    friends.erase(std::remove_if(friends.begin(), friends.end(), [&](std::int64_t id) { return !people.has(id); }),
                  friends.end());
    // The id breaks ties, so two friends shown under the same name keep the same order from one
    // answer to the next.
    std::sort(friends.begin(), friends.end(), [&](std::int64_t a, std::int64_t b) {
        return std::pair(people.sortKey(a), a) < std::pair(people.sortKey(b), b);
    });
    const std::map<std::int64_t, std::int64_t> unread = unreadBySender(connection, me);
    // Summed over the listed friends only, so the total equals the sum of the counts in the
    // answer. Messages from former friends or inactive accounts are left out.
    std::int64_t unreadTotal = 0;
    json::array friendList;
    for (const std::int64_t id : friends) {
        json::object person = people.contact(id);
        const auto count = unread.find(id);
        person["unread_message_count"] = count == unread.end() ? 0 : count->second;
        unreadTotal += count == unread.end() ? 0 : count->second;
        friendList.push_back(std::move(person));
    }
    json::array administratorList;
    // Not sorted by name: the order of administratorIds stays, nearest manager first, then the
    // listed administrators by id.
    for (const std::int64_t id : administrators) {
        if (people.has(id))
            administratorList.push_back(people.contact(id));
    }
    json::array incoming;
    json::array outgoing;
    for (const FriendRequest& friendRequest : requests) {
        // A request whose other side is no longer active is left out of the answer but stays in
        // the table, so it shows again if the account becomes active again.
        if (!people.has(friendRequest.from) || !people.has(friendRequest.to))
            continue;
        json::object record{{"id", friendRequest.id},
                            {"from", people.stranger(friendRequest.from)},
                            {"to", people.stranger(friendRequest.to)}};
        (friendRequest.to == me ? incoming : outgoing).push_back(std::move(record));
    }
    return Reply::json(200, json::object{{"protocol", "contacts1"},
                                         {"friends", std::move(friendList)},
                                         {"administrators", std::move(administratorList)},
                                         {"incoming_requests", std::move(incoming)},
                                         {"outgoing_requests", std::move(outgoing)},
                                         {"own_endpoints", people.endpointsOf(me)},
                                         {"me", people.contact(me, false)},
                                         {"unread_message_count", unreadTotal}});
}

// Exact matches only (member id, user name or the complete e-mail address), so that nobody can
// list the members by trying prefixes.
Reply search(Services& services, Request& request)
{
    const std::string q(trimBlanks(request.queryValue("q").value_or("")));
    if (q.empty())
        throw ApiError(400, "请输入查找内容。", "invalid_query");
    if (!textFits(q, kMaxSearchLength))
        throw ApiError(400, "查找内容过长。", "invalid_query");
    const std::int64_t me = request.caller.userId;
    Store::Lease lease = services.store.connection();
    // Text that is not accepted as a number becomes 0, which this code treats as no account. A
    // number is also compared with user names, so one query can give more than one result.
    const std::int64_t byId = canonicalDecimal(q, 1).value_or(0);
    // The name and e-mail columns compared here hold keys, so the text is lowered first: "ABC" is
    // looked up as "abc".
    const std::string key = lowerAscii(q);
    std::vector<std::int64_t> ids;
    for (const SqlRow& row : lease->query("SELECT id FROM users WHERE " + activeUser()
                                              + " AND id <> ? AND (id = ? OR username_key = ? OR email_key = ?) ORDER BY id",
                                          {me, byId, key, key}))
        ids.push_back(row.integer(0));
    People people(*lease, services, me);
    people.load(ids, false);
    json::array results;
    for (const std::int64_t id : ids) {
        // load tests the active condition again in a second query, and an account may have changed
        // between the two. Without this check stranger would throw.
        if (!people.has(id))
            continue;
        json::object person = people.stranger(id);
        person["is_friend"] = areFriends(*lease, me, id);
        results.push_back(std::move(person));
    }
    return Reply::json(200, json::object{{"results", std::move(results)}});
}

// "limit" of a cursor page: at most `most`, and `most` when absent.
std::int64_t pageLimit(const Request& request, std::int64_t most)
{
    // A value above the cap is lowered without an error, so for members "20" gives 20 and "250"
    // gives 100. Text that is not a valid number is refused rather than replaced by the default.
    const std::optional<std::string> text = request.queryValue("limit");
    if (!text)
        return most;
    const std::optional<std::int64_t> value = canonicalDecimal(*text, 1);
    if (!value)
        throw ApiError(400, "分页参数无效。", "invalid_cursor");
    return std::min(*value, most);
}

// The members the viewer manages: for an administrator everyone of a lower rank, for anybody
// else the people down their chains. Ascending ids after the cursor.
Reply members(Services& services, Request& request)
{
    const std::int64_t me = request.caller.userId;
    const std::int64_t limit = pageLimit(request, kMemberPageLimit);
    // 0 starts at the first member. An empty "after_id" means the same, because "next_cursor" is
    // itself empty when the first page has nothing on it.
    std::int64_t after = 0;
    if (const std::optional<std::string> text = request.queryValue("after_id"); text && !text->empty()) {
        const std::optional<std::int64_t> value = canonicalDecimal(*text, 1);
        if (!value)
            throw ApiError(400, "分页参数无效。", "invalid_cursor");
        after = *value;
    }
    Store::Lease lease = services.store.connection();
    SqlConnection& connection = *lease;
    const int level = rankOf(connection, me);

    // Holds the ids of the whole tree, not just of the page, because "count" and "more" are taken
    // from it.
    std::vector<std::int64_t> all;
    if (isAdministratorRank(level)) {
        // The roles below the viewer are worked out with roleLevel and then matched by name in
        // SQL. An account whose role is not named in this list is not found, so a new role has to
        // be added here. inMembersOf in Contacts.cpp answers the same question for a single
        // account and has to agree with this selection.
        std::vector<std::string> lower;
        for (const std::string_view role : {"super_administrator", "administrator", "moderator", "member", "guest",
                                            "supervisor", "team_leader"}) {
            if (roleLevel(role) < level)
                lower.emplace_back(role);
        }
        // The order follows the placeholders in the statement: the caller's id for "id <> ?", then
        // the roles.
        SqlParams params{me};
        params.insert(params.end(), lower.begin(), lower.end());
        for (const SqlRow& row : connection.query("SELECT id FROM users WHERE " + activeUser()
                                                      + " AND is_admin = 0 AND id <> ? AND role IN ("
                                                      + placeholders(lower.size()) + ") ORDER BY id",
                                                  params))
            all.push_back(row.integer(0));
    } else {
        for (const std::int64_t id : subordinates(connection, me)) {
            if (activeAccount(connection, id))
                all.push_back(id);
        }
        // upper_bound below needs ascending ids. The other branch gets them from its ORDER BY.
        std::sort(all.begin(), all.end());
        // Refused only for a rank of member or lower without an active subordinate. Somebody of a
        // higher rank who has none gets an empty list instead.
        if (all.empty() && level <= roleLevel("member"))
            throw ApiError(403, "没有下属会员。", "not_manager");
    }

    // Starts at the first id above the cursor, so the cursor works even if that member has left
    // the tree since. With ids 3, 7, 9 and 12, a cursor of 7 and a limit of 1, the page is 9,
    // "more" is true and "next_cursor" is "9".
    const auto first = std::upper_bound(all.begin(), all.end(), after);
    // Compares the distance left with the limit first, because moving an iterator beyond the end
    // is undefined.
    const auto end = all.end() - first > limit ? first + limit : all.end();
    const std::vector<std::int64_t> page(first, end);
    std::map<std::int64_t, std::int64_t> managerOf;
    forIds(connection, "SELECT id, manager_id FROM users WHERE manager_id IS NOT NULL AND id IN ({ids})", page, {},
           [&](const SqlRow& row) { managerOf[row.integer(0)] = row.integer(1); });
    People people(connection, services, me);
    people.load(page, true);
    std::vector<std::int64_t> managers;
    for (const auto& [member, manager] : managerOf)
        managers.push_back(manager);
    // Managers need names and a role only, so no devices are read for them. A manager who is also
    // on this page keeps those already loaded.
    people.load(managers, false);

    json::array results;
    for (const std::int64_t id : page) {
        if (!people.has(id))
            continue;
        json::object row = people.contact(id);
        addRole(row, people.role(id));
        const auto manager = managerOf.find(id);
        // With an inactive manager the row reads like one without a manager: "manager_id" is null
        // and there is no "manager" object.
        if (manager != managerOf.end() && people.has(manager->second)) {
            json::object managerObject = people.stranger(manager->second);
            addRole(managerObject, people.role(manager->second));
            row["manager"] = std::move(managerObject);
            row["manager_id"] = manager->second;
        } else {
            row["manager_id"] = nullptr;
        }
        results.push_back(std::move(row));
    }
    const bool more = end != all.end();
    // Taken from the page of ids, not from the results, so a member skipped above does not hold
    // the cursor back. An empty page gives the caller's cursor back, from which later members can
    // still be asked for.
    const std::string next = page.empty() ? (after > 0 ? std::to_string(after) : std::string()) : std::to_string(page.back());
    return Reply::json(200, json::object{{"protocol", "contacts-members1"},
                                         {"results", std::move(results)},
                                         {"more", more},
                                         {"next_cursor", next},
                                         {"count", static_cast<std::int64_t>(all.size())}});
}

// A friendship is one row with the user in either column, so both are searched. COUNT gives a row
// even when nothing matches, so the result can be read without a check. Inactive friends count
// too, although contactList does not show them.
std::int64_t friendCount(SqlConnection& connection, std::int64_t userId)
{
    return connection
        .queryOne("SELECT COUNT(*) FROM friendships WHERE user_low = ? OR user_high = ?", {userId, userId})
        ->integer(0);
}

// Both sides need room, since a friendship adds to both lists: with 1000 friends on either side
// the next is refused. It is asked when a request is sent and again when it is accepted, because
// either side may have gained friends in between.
void checkFriendRoom(SqlConnection& connection, std::int64_t a, std::int64_t b)
{
    if (friendCount(connection, a) >= kMaxFriends || friendCount(connection, b) >= kMaxFriends)
        throw ApiError(409, "好友数量已达上限。", "too_many_friends");
}

// The checks run in the same transaction as the insert, and their order decides which error the
// client sees when several apply.
Reply sendRequest(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const std::int64_t me = request.caller.userId;
    const std::int64_t to = integerOf(body, "user_id").value_or(0);
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // The caller's own id, a missing or malformed "user_id" (read as 0), an unknown account and an
    // inactive one get the same answer, so it does not reveal which accounts exist but are
    // inactive.
    if (to <= 0 || to == me || !activeAccount(*lease, to))
        throw ApiError(404, "未找到该会员。", "not_found");
    if (areFriends(*lease, me, to))
        throw ApiError(409, "你们已经是好友。", "already_friends");
    const auto [low, high] = pairOf(me, to);
    // Looked up by pair, so a request the other person has already sent to the caller blocks a new
    // one as well; the caller is expected to decide that one.
    if (lease->queryOne("SELECT 1 FROM friend_requests WHERE pair_low = ? AND pair_high = ?", {low, high}))
        throw ApiError(409, "好友申请已存在。", "request_exists");
    // Counts what the caller has sent and is still undecided, not what they have received. A
    // decision deletes the row and so frees a place.
    if (lease->queryOne("SELECT COUNT(*) FROM friend_requests WHERE from_user = ?", {me})->integer(0) >= kMaxPendingRequests)
        throw ApiError(409, "待处理的好友申请过多，请等待对方处理。", "too_many_requests");
    checkFriendRoom(*lease, me, to);
    const std::string id = newUuid();
    lease->exec("INSERT INTO friend_requests (id, from_user, to_user, pair_low, pair_high, created_at) VALUES (?, ?, ?, ?, ?, ?)",
                {id, me, to, low, high, nowMs()});
    contactsChanged(*lease, request, me, to);
    People people(*lease, services, me);
    people.load({me, to}, false);
    // Built before the commit, so if somebody cannot be shown and this throws, the request is not
    // committed either.
    json::object answer{{"id", id}, {"from", people.stranger(me)}, {"to", people.stranger(to)}};
    transaction.commit();
    return Reply::json(201, answer);
}

Reply decideRequest(Services& services, Request& request)
{
    const std::string& id = request.params.at(0);
    const std::int64_t me = request.caller.userId;
    const json::object body = request.jsonBody();
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // An id that is not a canonical UUID is not looked up and ends in the same 404 as an unknown
    // one.
    const std::optional<SqlRow> row =
        isCanonicalUuid(id) ? lease->queryOne("SELECT from_user, to_user FROM friend_requests WHERE id = ?", {id})
                            : std::nullopt;
    // Only its two sides know the request exists.
    if (!row || (row->integer(0) != me && row->integer(1) != me))
        throw ApiError(404, "未找到好友申请。", "not_found");
    // Reached by the sender, who may know of the request but not decide it.
    if (row->integer(1) != me)
        throw ApiError(403, "无权处理此申请。", "not_recipient");
    // A missing "accept" is an error, not a refusal, because either decision deletes the request.
    const json::value* accept = body.if_contains("accept");
    if (!accept || !accept->is_bool())
        throw ApiError(400, "请求格式无效。", "invalid_request");
    const std::int64_t from = row->integer(0);
    // Both decisions remove the request. If checkFriendRoom throws afterwards, the commit is not
    // reached, so an acceptance that finds no room does not use up the request.
    lease->exec("DELETE FROM friend_requests WHERE id = ?", {id});
    // If the sender is no longer active, accepting clears the request without creating a
    // friendship.
    if (accept->as_bool() && activeAccount(*lease, from)) {
        checkFriendRoom(*lease, from, me);
        const auto [low, high] = pairOf(from, me);
        // The pair may already be stored; the insert then leaves the existing row and its time as
        // they are.
        lease->exec("INSERT INTO friendships (user_low, user_high, created_at) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                    {low, high, nowMs()});
    }
    contactsChanged(*lease, request, from, me);
    transaction.commit();
    return Reply::json(200, json::object{{"ok", true}});
}

// The history stays: it is readable again only if the two become friends again. Where the
// friendship was all that let them reach each other, their live connections end and their
// invitations are withdrawn, as if a party had closed them.
Reply removeFriend(Services& services, Request& request)
{
    const std::int64_t me = request.caller.userId;
    const std::int64_t other = canonicalDecimal(request.params.at(0), 1).value_or(0);
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const auto [low, high] = pairOf(me, other);
    // The delete is also the test for friendship: no row removed means they were not friends.
    // Neither account has to be active, so an inactive friend can be removed too.
    if (other <= 0 || other == me
        || lease->exec("DELETE FROM friendships WHERE user_low = ? AND user_high = ?", {low, high}) == 0)
        throw ApiError(404, "不是好友。", "not_friends");
    // Has to come after the delete, since mayContact would otherwise still find the friendship.
    // When one is the other's manager, for example, contact remains allowed and their connections
    // stay.
    if (!mayContact(*lease, me, other))
        closeConnectionsBetween(*lease, request, me, other);
    contactsChanged(*lease, request, me, other);
    transaction.commit();
    return Reply::noContent();
}

// The peer of a conversation: a current friend. Anything else is 403, never 404: the client reads
// 403 as "this conversation is over" (it closes it and reloads the contacts), and 404 as "the
// service has no direct messages", which would be wrong here.
std::int64_t conversationPeer(SqlConnection& connection, const Request& request)
{
    // A malformed id becomes 0, and areFriends is false for 0 and for the caller's own id, so
    // these end in the same 403.
    const std::int64_t peer = canonicalDecimal(request.params.at(0), 1).value_or(0);
    if (!areFriends(connection, request.caller.userId, peer) || !activeAccount(connection, peer))
        throw ApiError(403, "只能与好友私信。", "not_friends");
    return peer;
}

// Reads the columns by position, so a row must be selected with kMessageColumns. Message ids go
// out as text, as the cursors and read marks do, while user ids are numbers.
json::object messageJson(const SqlRow& row)
{
    return json::object{{"id", std::to_string(row.integer(0))},
                        {"sender_id", row.integer(1)},
                        {"recipient_id", row.integer(2)},
                        {"text", row.text(3)},
                        {"client_message_id", row.text(4)},
                        {"created_at", isoTime(row.integer(5))}};
}

// The order is what messageJson relies on, and sendMessage reads positions 2 and 3 when it
// compares a resend. A new column belongs at the end.
constexpr const char* kMessageColumns = "id, sender_id, recipient_id, body, client_message_id, created_at";

// 0 stands for nothing read yet, the same default unreadBySender uses for a missing mark.
std::int64_t readMark(SqlConnection& connection, std::int64_t reader, std::int64_t peer)
{
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT through_id FROM friend_read_marks WHERE reader_id = ? AND peer_id = ?", {reader, peer});
    return row ? row->integer(0) : 0;
}

// An absent cursor and a bad one are kept apart: the first gives nullopt and selects another kind
// of page in messagePage, the second is refused.
std::optional<std::int64_t> cursorQuery(const Request& request, std::string_view name)
{
    const std::optional<std::string> text = request.queryValue(name);
    if (!text)
        return std::nullopt;
    const std::optional<std::int64_t> value = canonicalDecimal(*text, 1);
    if (!value)
        throw ApiError(400, "消息位置无效。", "invalid_cursor");
    return value;
}

// The newest page, the page before "before_id" ("more": older ones exist), or the messages after
// "after_id" ("more": newer ones remain), each in ascending order.
Reply messagePage(Services& services, Request& request)
{
    const std::int64_t me = request.caller.userId;
    const std::int64_t limit = pageLimit(request, kMessagePageLimit);
    const std::optional<std::int64_t> before = cursorQuery(request, "before_id");
    const std::optional<std::int64_t> after = cursorQuery(request, "after_id");
    if (before && after)
        throw ApiError(400, "消息位置无效。", "invalid_cursor");
    Store::Lease lease = services.store.connection();
    const std::int64_t peer = conversationPeer(*lease, request);
    const auto [low, high] = pairOf(me, peer);
    const std::string pairClause = std::string("SELECT ") + kMessageColumns + " FROM friend_messages WHERE pair_low = ? AND pair_high = ? ";
    std::vector<SqlRow> rows;
    if (after) {
        // One row more than the page is asked for, so its presence tells that more exist without a
        // count: a limit of 50 reads up to 51.
        rows = lease->query(pairClause + "AND id > ? ORDER BY id LIMIT ?", {low, high, *after, limit + 1});
    } else {
        // Descending, so that LIMIT keeps the messages closest to the cursor. Without "before_id"
        // the largest integer stands in, which makes the newest page the same query.
        rows = lease->query(pairClause + "AND id < ? ORDER BY id DESC LIMIT ?",
                            {low, high, before.value_or(INT64_MAX), limit + 1});
    }
    const bool more = static_cast<std::int64_t>(rows.size()) > limit;
    // The extra row is the last one in query order, the one farthest from the cursor. It must go
    // before the reversal below, which would move it to the front.
    if (more)
        rows.pop_back();
    if (!after)
        std::reverse(rows.begin(), rows.end());
    json::array results;
    for (const SqlRow& row : rows)
        results.push_back(messageJson(row));

    // With messages 1 to 120 and a limit of 50, the newest page holds 71 to 120 with
    // "older_cursor" "71" and "next_cursor" "120". The page before 71 holds 21 to 70 with
    // "older_cursor" "21" and an empty "next_cursor", since going back does not move the position
    // from which newer messages are asked. An empty page after a cursor returns that cursor.
    std::string older;
    std::string next;
    if (after)
        next = rows.empty() ? std::to_string(*after) : std::to_string(rows.back().integer(0));
    else {
        if (more && !rows.empty())
            older = std::to_string(rows.front().integer(0));
        if (!before && !rows.empty())
            next = std::to_string(rows.back().integer(0));
    }
    People people(*lease, services, me);
    people.load({peer}, false);
    return Reply::json(200, json::object{{"protocol", "contacts-mail1"},
                                         {"peer", people.contact(peer, false)},
                                         {"results", std::move(results)},
                                         {"read_through_id", std::to_string(readMark(*lease, me, peer))},
                                         {"peer_read_through_id", std::to_string(readMark(*lease, peer, me))},
                                         {"older_cursor", older},
                                         {"more", more},
                                         {"next_cursor", next}});
}

// Idempotent by the sender's "client_message_id": a resend answers the stored message (200).
Reply sendMessage(Services& services, Request& request)
{
    const std::int64_t me = request.caller.userId;
    const json::object body = request.jsonBody();
    const json::value* text = body.if_contains("text");
    const std::string clientId = textOf(body, "client_message_id");
    // The cast matters where char is signed: bytes of non-ASCII text would be negative there and
    // fail the comparison. Spaces and control characters are refused, and the length of 64 is in
    // bytes.
    const bool clientIdValid = !clientId.empty() && clientId.size() <= 64
        && std::all_of(clientId.begin(), clientId.end(), [](char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7f; });
    if (!text || !text->is_string() || !clientIdValid)
        throw ApiError(400, "消息无效。", "invalid_message");
    const std::string message(text->as_string());
    // Trimming serves only to refuse a blank message; the text is stored as it was sent, with its
    // outer blanks.
    if (trimBlanks(message).empty() || message.find('\0') != std::string::npos || codePoints(message) > kMaxMessageCodePoints)
        throw ApiError(400, "消息须为 1 至 4000 个字符。", "invalid_message");

    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const std::int64_t peer = conversationPeer(*lease, request);
    const auto [low, high] = pairOf(me, peer);
    // The insert itself decides whether the message is new: on a known identifier it returns no
    // row. A separate check beforehand would leave a gap in which two resends could both find
    // nothing.
    const std::optional<SqlRow> inserted = lease->queryOne(
        std::string("INSERT INTO friend_messages (sender_id, recipient_id, pair_low, pair_high, body, client_message_id, "
                    "created_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (sender_id, client_message_id) DO NOTHING RETURNING ")
            + kMessageColumns,
        {me, peer, low, high, message, clientId, nowMs()});
    if (!inserted) {
        const std::optional<SqlRow> stored = lease->queryOne(
            std::string("SELECT ") + kMessageColumns + " FROM friend_messages WHERE sender_id = ? AND client_message_id = ?",
            {me, clientId});
        // An identifier counts as a resend only with the same peer and exactly the same text.
        // Otherwise the client would take a different message for delivered.
        if (!stored || stored->integer(2) != peer || stored->text(3) != message)
            throw ApiError(409, "消息标识已用于另一条消息。", "client_message_id_reused");
        // Leaves without a commit because nothing was written, and without events, so a resend
        // does not announce the message twice.
        return Reply::json(200, messageJson(*stored));
    }
    // "peer_user_id" names the conversation as its receiver sees it, so the two events carry
    // opposite ids. The sender gets one as well, for their other devices.
    appendEventForUser(*lease, request, peer, "contacts.message.created", json::object{{"peer_user_id", me}});
    appendEventForUser(*lease, request, me, "contacts.message.created", json::object{{"peer_user_id", peer}});
    transaction.commit();
    return Reply::json(201, messageJson(*inserted));
}

// The mark only grows, up to the cursor the reader holds but never past the conversation's newest
// message. It may pass the reader's own messages: the client marks through the newest message it
// holds, whoever sent it, and asks again while the answer stays below that.
Reply markRead(Services& services, Request& request)
{
    const std::int64_t me = request.caller.userId;
    const json::object body = request.jsonBody();
    const std::optional<std::int64_t> through = canonicalDecimal(textOf(body, "through_id"), 1);
    if (!through)
        throw ApiError(400, "已读位置无效。", "invalid_cursor");
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    const std::int64_t peer = conversationPeer(*lease, request);
    const auto [low, high] = pairOf(me, peer);
    // 0 for a conversation without messages, which keeps the mark at 0 and writes no row.
    const std::int64_t last =
        lease->queryOne("SELECT COALESCE(MAX(id), 0) FROM friend_messages WHERE pair_low = ? AND pair_high = ?", {low, high})
            ->integer(0);
    const std::int64_t held = readMark(*lease, me, peer);
    // With a mark of 40 and a newest message of 75, a cursor of 90 gives 75 and a cursor of 30
    // leaves 40. A late or repeated call therefore cannot turn read messages back into unread
    // ones.
    const std::int64_t mark = std::max(held, std::min(*through, last));
    // An unchanged mark writes nothing and sends no events, so repeated calls stay quiet; the
    // answer still carries the mark in force.
    if (mark != held) {
        lease->exec("INSERT INTO friend_read_marks (reader_id, peer_id, through_id, updated_at) VALUES (?, ?, ?, ?) "
                    "ON CONFLICT (reader_id, peer_id) DO UPDATE SET through_id = excluded.through_id, updated_at = excluded.updated_at",
                    {me, peer, mark, nowMs()});
        // The peer sees its messages read; the reader's other devices see the unread count drop.
        appendEventForUser(*lease, request, peer, "contacts.messages.read", json::object{{"peer_user_id", me}});
        appendEventForUser(*lease, request, me, "contacts.messages.read", json::object{{"peer_user_id", peer}});
    }
    transaction.commit();
    return Reply::json(200, json::object{{"read_through_id", std::to_string(mark)}});
}

// Somebody who has saved nothing has both settings on. The COALESCE defaults in People::load and
// kListedAdministrators say the same and have to change together with this.
json::object settingsJson(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT presence_public, listed_as_administrator FROM contact_settings WHERE user_id = ?", {userId});
    return json::object{{"presence_public", !row || row->integer(0) != 0},
                        {"listed_as_administrator", !row || row->integer(1) != 0}};
}

Reply settings(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    return Reply::json(200, settingsJson(*lease, request.caller.userId));
}

// Whether others see one's presence, and (for an administrator) whether one is listed among
// everybody's administrators.
Reply changeSettings(Services& services, Request& request)
{
    const std::int64_t me = request.caller.userId;
    const json::object body = request.jsonBody();
    const json::value* presence = body.if_contains("presence_public");
    const json::value* listed = body.if_contains("listed_as_administrator");
    // Either setting may be left out, but not both, and one that is present must be a JSON
    // boolean.
    if ((!presence && !listed) || (presence && !presence->is_bool()) || (listed && !listed->is_bool()))
        throw ApiError(400, "请求格式无效。", "invalid_request");
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // Read before the write for two uses: it fills in the setting the body leaves out, since the
    // statement below writes both columns, and it shows afterwards whether the presence changed.
    const json::object held = settingsJson(*lease, me);
    const bool presencePublic = presence ? presence->as_bool() : held.at("presence_public").as_bool();
    const bool listedAsAdministrator = listed ? listed->as_bool() : held.at("listed_as_administrator").as_bool();
    lease->exec("INSERT INTO contact_settings (user_id, presence_public, listed_as_administrator, updated_at) "
                "VALUES (?, ?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET presence_public = excluded.presence_public, "
                "listed_as_administrator = excluded.listed_as_administrator, updated_at = excluded.updated_at",
                {me, std::int64_t{presencePublic ? 1 : 0}, std::int64_t{listedAsAdministrator ? 1 : 0}, nowMs()});
    // Saving the same presence again sends no events. Friends are told because the presence they
    // see in their lists depends on this setting.
    if (presencePublic != held.at("presence_public").as_bool()) {
        appendEventForUser(*lease, request, me, "contacts.changed", {});
        for (const std::int64_t id : friendsOf(*lease, me))
            appendEventForUser(*lease, request, id, "contacts.changed", {});
    }
    // Read back within the transaction, so the answer is what was stored rather than what was
    // asked for.
    json::object answer = settingsJson(*lease, me);
    transaction.commit();
    return Reply::json(200, answer);
}

} // namespace

// The handlers above are local to this source, and this function makes them reachable. They take
// request.caller.userId as given, so a new route here needs Access::SignedIn too. The part of a
// path in braces arrives as request.params.at(0), which the handlers read by position, not by
// name.
void addContactsRoutes(Router& router)
{
    const std::string root = "/api/v1/interop/contacts/";
    router.add({"GET", root, Access::SignedIn, contactList});
    router.add({"GET", root + "search/", Access::SignedIn, search});
    router.add({"GET", root + "members/", Access::SignedIn, members});
    router.add({"GET", root + "settings/", Access::SignedIn, settings});
    router.add({"PATCH", root + "settings/", Access::SignedIn, changeSettings});
    router.add({"POST", root + "requests/", Access::SignedIn, sendRequest});
    router.add({"POST", root + "requests/{id}/decision/", Access::SignedIn, decideRequest});
    router.add({"DELETE", root + "friends/{id}/", Access::SignedIn, removeFriend});
    router.add({"GET", root + "messages/{peer}/", Access::SignedIn, messagePage});
    router.add({"POST", root + "messages/{peer}/", Access::SignedIn, sendMessage});
    router.add({"POST", root + "messages/{peer}/read/", Access::SignedIn, markRead});
}

} // namespace orvane::server
