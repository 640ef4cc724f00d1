// The overview's statistics per viewer scope, and what becomes of a deleted member's works.

#include "AssetFixture.h"

#include "contract/assets/AssetOwnership.h"
#include "contract/teams/Organisation.h"
#include "contract/teams/Team.h"

#include <ctime>
#include <functional>
#include <map>

namespace orvane::server::test {
namespace {

// The product is 86,400,000, which fits an int before it is widened to 64 bits.
constexpr std::int64_t kDayMs = 24 * 3600'000;

// Gives the UTC calendar day of a time in milliseconds as YYYY-MM-DD, the form in which the
// overview names its days. 86,400,000 becomes 86,400 seconds and so "1970-01-02".
std::string utcDate(std::int64_t milliseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    // UTC, not local time, so the expected date does not depend on the time zone of the machine
    // running the test.
    gmtime_r(&seconds, &utc);
    char text[48];
    // A tm counts years from 1900 and months from 0, hence the two additions.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    return text;
}

// Everything the client checks before it shows the statistics.
void expectComplete(const json::object& reply)
{
    EXPECT_FALSE(std::string(reply.at("scope_label").as_string()).empty());
    // A key that is absent makes at() throw, which ends the test; a value of another kind, such as
    // 1.5 or a string, only fails its own expectation and the loop goes on.
    for (const char* key : {"total", "verified", "pending", "paused", "unverified"})
        EXPECT_TRUE(reply.at("account_stats").as_object().at(key).is_int64()) << key;
    for (const char* key : {"resource_count", "trash_count", "public_count", "version_count", "used_bytes", "quota_bytes",
                            "free_bytes", "original_bytes", "derived_bytes"})
        EXPECT_TRUE(reply.at(key).is_int64()) << key;
    for (const char* key : {"types", "statuses", "roles", "days", "capacity", "recent_assets"})
        EXPECT_TRUE(reply.at(key).is_array()) << key;
    // Each entry of these four lists needs a whole-number count. The other two lists, capacity and
    // recent_assets, have no such field in common and are only checked to be arrays.
    for (const char* key : {"types", "statuses", "roles", "days"})
        for (const json::value& entry : reply.at(key).as_array())
            EXPECT_TRUE(entry.as_object().at("count").is_int64()) << key;
    // The tests index this list directly: entry 6 is today and entry 3 is three days earlier.
    EXPECT_EQ(reply.at("days").as_array().size(), 7u);
}

// Turns a list of labelled counts into a map, so a comparison does not depend on the order of the
// entries. An entry with a count of 0 stays in the map, so comparing with an exact map also
// requires that no empty category is sent.
std::map<std::string, std::int64_t> counts(const json::object& reply, const char* key)
{
    std::map<std::string, std::int64_t> found;
    for (const json::value& entry : reply.at(key).as_array())
        found[std::string(entry.as_object().at("label").as_string())] = entry.as_object().at("count").as_int64();
    return found;
}

// Builds one set of accounts and works, then asks for the same overview as a member, that member's
// lead, the administrator and an unrelated member. The sizes of the uploads all differ, so a work
// that is wrongly counted or left out shows in the byte totals.
TEST(Dashboard, EveryFigureCountsTheViewersScope)
{
    AssetWorld world;
    const Account admin = world.add("admin", "administrator", 0, true);
    const Account lead = world.add("lead", "moderator");
    const Account olga = world.add("olga", "member", lead.id);
    // Added without a lead, so otto must be missing from the lead's team figures and present in
    // the platform's.
    const Account otto = world.add("otto");
    world.setQuota(olga.id, 1000);
    const std::string board = world.addBoard("作品");
    const std::string a = AssetWorld::idOf(world.uploaded(olga, "a.vdx", std::string(10, 'a'), UploadFields().board(board).titled("a")));
    // A second version of a, not a new work: it raises the version count and the bytes but not the
    // resource count.
    world.uploaded(olga, "a.vdx", std::string(20, 'A'), UploadFields().board(board).of(a));
    const json::object b = world.uploaded(olga, "b.mp4", std::string(5, 'b'), UploadFields().board(board).titled("b"));
    const std::string c = AssetWorld::idOf(world.uploaded(olga, "c.png", std::string(7, 'c'), UploadFields().board(board)));
    world.uploaded(otto, "d.vdx", std::string(3, 'd'), UploadFields().board(board));
    // Takes b from queued to ready and gives it a thumbnail of 4 bytes, the only derived bytes in
    // this world.
    world.finishWork(AssetWorld::versionOf(b), "ready", {{"thumbnail", {"four", "image/png"}}});
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + AssetWorld::idOf(b) + "/", json::object{{"public_preview", true}}, olga.token).status, 200);
    // The deletion puts c in the trash, where its version and its bytes still count for its owner.
    ASSERT_EQ(world.client.del("/api/v1/assets/" + c + "/", olga.token).status, 204);
    const std::int64_t now = nowMs();
    {
        Store::Lease lease = world.server.store().connection();
        // Moves a back three days behind the service's back, since an upload is dated when it
        // happens. That puts it in another entry of the days and behind b in the recent works.
        lease->exec("UPDATE assets SET created_at = ?, updated_at = ? WHERE id = ?", {now - 3 * kDayMs, now - 3 * kDayMs, a});
    }

    const json::object personal = world.client.get("/api/v1/dashboard/", olga.token).object();
    expectComplete(personal);
    EXPECT_EQ(personal.at("scope_label").as_string(), "Personal overview");
    EXPECT_FALSE(personal.at("team_dashboard").as_bool());
    EXPECT_EQ(personal.at("resource_count").as_int64(), 2);
    EXPECT_EQ(personal.at("trash_count").as_int64(), 1);
    EXPECT_EQ(personal.at("public_count").as_int64(), 1);
    // Two versions of a, one of b and one of c, which is in the trash.
    EXPECT_EQ(personal.at("version_count").as_int64(), 4);
    // 10 + 20 for the versions of a, 5 for b and 7 for c.
    EXPECT_EQ(personal.at("original_bytes").as_int64(), 42);
    EXPECT_EQ(personal.at("derived_bytes").as_int64(), 4);
    EXPECT_EQ(personal.at("used_bytes").as_int64(), 46);
    EXPECT_EQ(personal.at("quota_bytes").as_int64(), 1000);
    // The quota of 1000 less the 46 used bytes, 42 original and 4 derived.
    EXPECT_EQ(personal.at("free_bytes").as_int64(), 954);
    EXPECT_EQ(counts(personal, "types"), (std::map<std::string, std::int64_t>{{"Orvane projects", 1}, {"Videos", 1}}));
    EXPECT_EQ(counts(personal, "statuses"), (std::map<std::string, std::int64_t>{{"Queued", 1}, {"Ready", 1}}));
    // In the personal scope the only account counted is the viewer's own.
    EXPECT_EQ(counts(personal, "roles"), (std::map<std::string, std::int64_t>{{"Member", 1}}));
    const json::array days = personal.at("days").as_array();
    // The days run from oldest to newest, with today last.
    EXPECT_EQ(days[6].as_object().at("date").as_string(), utcDate(now));
    EXPECT_EQ(days[6].as_object().at("count").as_int64(), 2); // b and c; c is in the trash, but was new today
    EXPECT_EQ(days[3].as_object().at("count").as_int64(), 1);
    EXPECT_TRUE(personal.at("capacity").as_array().empty());
    const json::array recent = personal.at("recent_assets").as_array();
    // Asserted rather than expected because the next line indexes the list. The trashed c is newer
    // than a but is not listed.
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].as_object().at("title").as_string(), "b");

    const json::object team = world.client.get("/api/v1/dashboard/", lead.token).object();
    expectComplete(team);
    EXPECT_EQ(team.at("scope_label").as_string(), "Team overview");
    EXPECT_TRUE(team.at("team_dashboard").as_bool());
    EXPECT_EQ(team.at("resource_count").as_int64(), 2);
    // The lead and olga; the lead counts as part of the team.
    EXPECT_EQ(team.at("account_stats").as_object().at("total").as_int64(), 2);
    // The lead has no quota of its own: it counts with the default.
    EXPECT_EQ(team.at("quota_bytes").as_int64(), kDefaultQuotaBytes + 1000);
    const json::array capacity = team.at("capacity").as_array();
    ASSERT_EQ(capacity.size(), 2u);
    // Olga, with 46 bytes stored, comes before the lead, who has uploaded nothing.
    EXPECT_EQ(capacity[0].as_object().at("username").as_string(), "olga");
    EXPECT_EQ(capacity[0].as_object().at("used_bytes").as_int64(), 46);
    EXPECT_EQ(capacity[0].as_object().at("quota_bytes").as_int64(), 1000);

    const json::object platform = world.client.get("/api/v1/dashboard/", admin.token).object();
    expectComplete(platform);
    EXPECT_EQ(platform.at("scope_label").as_string(), "Platform overview");
    // The works a, b and d; c is still in the trash.
    EXPECT_EQ(platform.at("resource_count").as_int64(), 3);
    EXPECT_EQ(platform.at("account_stats").as_object().at("total").as_int64(), 4);
    EXPECT_EQ(counts(platform, "roles"),
              (std::map<std::string, std::int64_t>{{"Administrator", 1}, {"Moderator", 1}, {"Member", 2}}));

    const json::object outsider = world.client.get("/api/v1/dashboard/", otto.token).object();
    EXPECT_EQ(outsider.at("resource_count").as_int64(), 1);
    // Olga's b is public, yet otto's figure is 0: it counts the viewer's own public works, not
    // those the viewer could see.
    EXPECT_EQ(outsider.at("public_count").as_int64(), 0);
    EXPECT_EQ(world.client.get("/api/v1/dashboard/").status, 401);
}

// Deletes two members of one team in both ways: olga's work passes to the lead, otto's is deleted.
// The functions are called directly on the store, and the result is then read back through the
// API.
TEST(MemberDeletion, WorksPassToTheDeleterOrGoWithTheirFiles)
{
    AssetWorld world;
    const Account lead = world.add("lead", "moderator");
    const Account olga = world.add("olga", "member", lead.id);
    const Account otto = world.add("otto", "member", lead.id);
    const Account grace = world.add("grace");
    const std::string board = world.addBoard("作品");
    const std::string kept = AssetWorld::idOf(world.uploaded(olga, "a.vdx", "olga's", UploadFields().board(board)));
    const json::object gone = world.uploaded(otto, "b.vdx", "otto's", UploadFields().board(board));
    world.finishWork(AssetWorld::versionOf(gone), "ready", {{"thumbnail", {"thumb of b", "image/png"}}});
    // Both works carry a grant for grace before their owners go, so the transfer and the deletion
    // each meet a work that is shared.
    for (const std::string& id : {kept, AssetWorld::idOf(gone)})
        ASSERT_EQ(world.client.post("/api/v1/assets/" + id + "/grants/", json::object{{"username", "grace"}, {"allow_download", true}},
                                    lead.token).status,
                  201);

    {
        Store::Lease lease = world.server.store().connection();
        // The works are dealt with before the rows of their owners are deleted, and one
        // transaction covers both steps, so they are committed together.
        SqlTransaction transaction(*lease);
        EXPECT_FALSE(transferOrDeleteResources(*lease, olga.id, lead.id, false));
        EXPECT_FALSE(transferOrDeleteResources(*lease, otto.id, lead.id, true));
        lease->exec("DELETE FROM users WHERE id IN (?, ?)", {olga.id, otto.id});
        transaction.commit();
    }
    EXPECT_EQ(world.titles("/api/v1/assets/?scope=mine&page=1&q=", lead.token), std::vector<std::string>{"a.vdx"});
    EXPECT_EQ(world.client.get("/api/v1/assets/" + kept + "/files/original/", lead.token).body, "olga's");
    // The grant outlives the change of owner: grace can still open the work.
    EXPECT_EQ(world.client.get("/api/v1/assets/" + kept + "/", grace.token).status, 200);
    EXPECT_EQ(world.client.get("/api/v1/assets/" + AssetWorld::idOf(gone) + "/", lead.token).status, 404);
    // Nothing names the deleted works' files any more, so they are collected.
    EXPECT_EQ(world.server.store().collectGarbage(std::chrono::milliseconds(-1)), 2);
    // Files are found by the hash of their content. The two collected are otto's original and its
    // thumbnail; olga's original is still named by the work that passed to the lead.
    EXPECT_FALSE(world.server.store().files().find(sha256Hex("otto's")));
    EXPECT_TRUE(world.server.store().files().find(sha256Hex("olga's")));
}

// Every object that names a role names its label too, so a client never shows a role key: the
// overview's counts, the own account, the team lists, the contacts' members and their managers.
TEST(RoleLabels, EveryRoleTheServiceSendsCarriesItsLabel)
{
    AssetWorld world;
    const Account admin = world.add("admin", "administrator", 0, true);
    const Account lead = world.add("lead", "supervisor"); // an older name of a moderator
    world.add("olga", "member", lead.id);
    // Another role key that must not reach the counts: tim is expected among the members.
    world.add("tim", "team_leader", lead.id);

    // A std::function rather than auto, because the lambda calls itself through the captured
    // variable. It walks a whole reply, adds each role it meets to the caller's counter, and uses
    // the path only to say where a check failed.
    std::function<void(const json::value&, const std::string&, int&)> check = [&](const json::value& value,
                                                                                    const std::string& where,
                                                                                    int& roles) {
        if (value.is_array()) {
            for (const json::value& entry : value.as_array())
                check(entry, where, roles);
        } else if (value.is_object()) {
            const json::object& object = value.as_object();
            // Only a role given as text needs a label; a role that is absent or of another kind is
            // passed over, though its contents are still walked below.
            if (const json::value* role = object.if_contains("role"); role && role->is_string()) {
                ++roles;
                const json::value* label = object.if_contains("role_label");
                EXPECT_TRUE(label && label->is_string() && !label->as_string().empty())
                    << where << ": " << json::serialize(object);
                // The expectation above does not stop the test, so a missing label has to be ruled
                // out again before it is read.
                if (label && label->is_string()) {
                    EXPECT_EQ(std::string(label->as_string()), roleLabel(role->as_string())) << where;
                }
            }
            for (const auto& field : object)
                check(field.value(), where, roles);
        }
    };
    for (const Account& viewer : {admin, lead}) {
        for (const char* path : {"/api/v1/dashboard/", "/api/v1/auth/me/", "/api/v1/auth/profile-card/",
                                 "/api/v1/team/?page=1", "/api/v1/team/?managers=1&page=1",
                                 "/api/v1/interop/contacts/members/"}) {
            SCOPED_TRACE(viewer.name + " " + path);
            const auto reply = world.client.get(path, viewer.token);
            ASSERT_EQ(reply.status, 200) << reply.body;
            int roles = 0;
            check(json::parse(reply.body), path, roles);
            // Without this a reply naming no role at all would pass, since the walk would have
            // found nothing to check.
            EXPECT_GT(roles, 0) << "no role in " << reply.body;
        }
    }
    // The overview counts the older names with their successors.
    const json::object platform = world.client.get("/api/v1/dashboard/", admin.token).object();
    // Keyed by the role key this time, not the label, so an older key that was sent as such would
    // appear as an entry of its own.
    std::map<std::string, std::int64_t> byKey;
    for (const json::value& entry : platform.at("roles").as_array())
        byKey[std::string(entry.at("role").as_string())] = entry.at("count").as_int64();
    // The lead's "supervisor" counts as the one moderator, and olga and tim make up the two
    // members.
    EXPECT_EQ(byKey, (std::map<std::string, std::int64_t>{{"administrator", 1}, {"moderator", 1}, {"member", 2}}));
}

} // namespace
} // namespace orvane::server::test
