// The lists as they stay right while the works change: totals kept as rows change, pages in an
// indexed order with ties, a viewer who sees nothing, searches through the words index, and a
// store made before any of that was kept.

#include "AssetFixture.h"

#include "contract/teams/Organisation.h"
#include "contract/teams/Team.h"
#include "store/Schema.h"

#include <algorithm>
#include <map>
#include <set>

namespace orvane::server::test {
namespace {

// "w12" of "w" and 12.
std::string named(const char* prefix, int number)
{
    // The number follows the prefix with no padding, so such names don't sort by number as text:
    // "w10" comes before "w2".
    std::string name(prefix);
    name.append(std::to_string(number));
    return name;
}

// Every page of a list: its records' field `key` in order, the total the first page gave, and
// whether every page gave that same total.
struct Walked {
    // A field that is a string is kept bare, while any other is kept as its JSON text, so a
    // numeric id 7 becomes "7".
    std::vector<std::string> keys;
    // Below zero means that no page has been read. It stays -1 if the first request fails, so a
    // comparison with an expected total of zero fails too.
    std::int64_t count = -1;
    bool steadyCount = true;
};

// The target must already hold a "?" with some query, because the page number is appended with
// "&page=".
Walked walk(TestHttpClient& client, const std::string& target, const std::string& token, const char* key = "title")
{
    Walked walked;
    // The loop normally ends at the page whose "next" is null. The bound of 99 pages keeps a list
    // that always names a next page from running for ever.
    for (int page = 1; page < 100; ++page) {
        const HttpAnswer answer = client.get(target + "&page=" + std::to_string(page), token);
        EXPECT_EQ(answer.status, 200) << target << " page " << page << ": " << answer.body;
        // EXPECT_EQ records a failure but carries on, so the loop has to stop here itself: an
        // error's body need not hold the "count" and "results" read below.
        if (answer.status != 200)
            break;
        const json::object body = answer.object();
        const std::int64_t count = body.at("count").as_int64();
        if (walked.count < 0)
            walked.count = count;
        // Once one page disagrees with the first, this stays false whatever the later pages say.
        walked.steadyCount = walked.steadyCount && count == walked.count;
        for (const json::value& record : body.at("results").as_array()) {
            const json::value& field = record.as_object().at(key);
            walked.keys.push_back(field.is_string() ? std::string(field.as_string()) : json::serialize(field));
        }
        if (body.at("next").is_null())
            break;
    }
    return walked;
}

// Each list's total is the number of records its pages hold, after every kind of change a work
// goes through: upload, publishing, sharing, the trash and back, a new owner, deletion.
TEST(Listings, TotalsMatchThePagesAfterEveryChange)
{
    AssetWorld world;
    const Account admin = world.add("admin", "administrator", 0, true);
    const Account lead = world.add("lead", "moderator");
    // Olga and Pete are both put under lead, so lead's team list is expected to hold the works of
    // both: 23 + 2 = 25.
    const Account olga = world.add("olga", "member", lead.id);
    const Account pete = world.add("pete", "member", lead.id);
    const Account grace = world.add("grace");
    const Account nobody = world.add("nobody");
    const std::string board = world.addBoard("作品");
    // Enough works for several pages on the busiest lists.
    std::vector<std::string> olgas;
    // A page holds 20 works, so Olga's 23 take two pages. Each title is unique, which lets the
    // check below take a repeated title for a repeated work.
    for (int i = 0; i < 23; ++i)
        olgas.push_back(AssetWorld::idOf(world.uploaded(olga, "o.vdx", named("o", i),
                                                        UploadFields().board(board).titled(named("o", i)))));
    std::vector<std::string> petes;
    for (int i = 0; i < 2; ++i)
        petes.push_back(AssetWorld::idOf(world.uploaded(pete, "p.vdx", named("p", i),
                                                        UploadFields().board(board).titled(named("p", i)))));

    struct Query {
        const char* name;
        std::string token;
        std::string target;
    };
    // The position in this list is what ties a query to its expected total: the numbers passed to
    // check stand in the same order. A query added or moved here needs the same change in each
    // call of check.
    const std::vector<Query> queries{
        {"admin all", admin.token, "/api/v1/assets/?scope=all&q=&sort=updated"},
        {"admin board", admin.token, "/api/v1/assets/?scope=all&q=&sort=updated&category=" + board},
        {"admin trash", admin.token, "/api/v1/assets/?trash=1&q=&sort=updated"},
        {"admin mine", admin.token, "/api/v1/assets/?scope=mine&q=&sort=updated"},
        {"olga mine", olga.token, "/api/v1/assets/?scope=mine&q=&sort=newest"},
        {"olga trash", olga.token, "/api/v1/assets/?trash=1&q=&sort=updated"},
        {"lead team", lead.token, "/api/v1/assets/?scope=team&q=&sort=updated"},
        {"lead all", lead.token, "/api/v1/assets/?scope=all&q=&sort=title"},
        {"nobody all", nobody.token, "/api/v1/assets/?scope=all&q=&sort=updated"},
        {"anonymous public", "", "/api/v1/assets/?scope=public&q=&sort=popular"},
        {"nobody board", nobody.token, "/api/v1/assets/?scope=public&q=&sort=updated&category=" + board},
        {"grace all", grace.token, "/api/v1/assets/?scope=all&q=&sort=oldest"},
        {"grace shared", grace.token, "/api/v1/assets/?scope=shared&q=&sort=updated"},
    };
    // The expected list must have a number for each query, as it is indexed without a bounds
    // check. A negative number skips the query.
    const auto check = [&](const char* step, const std::vector<std::int64_t>& expected) {
        for (std::size_t i = 0; i < queries.size(); ++i) {
            if (expected[i] < 0)
                continue; // the viewer is gone
            const Walked walked = walk(world.client, queries[i].target, queries[i].token);
            EXPECT_EQ(walked.count, expected[i]) << step << ": " << queries[i].name;
            EXPECT_EQ(static_cast<std::int64_t>(walked.keys.size()), walked.count) << step << ": " << queries[i].name;
            EXPECT_TRUE(walked.steadyCount) << step << ": " << queries[i].name;
            // The total could match by chance if one work came twice and another was left out.
            // Comparing the number of distinct titles with the number of titles rules that out.
            EXPECT_EQ(std::set<std::string>(walked.keys.begin(), walked.keys.end()).size(), walked.keys.size())
                << step << ": " << queries[i].name;
        }
    };
    //                      admin: all board trash mine  olga: mine trash  lead: team all  nobody  anon  board  grace: all shared
    check("uploaded", {25, 25, 0, 0, 23, 0, 25, 25, 0, 0, 0, 0, 0});
    // Publishing one work adds one to what nobody, grace and an anonymous visitor see, and leaves
    // the lists of the owner, lead and administrator as they were. Grace's shared list stays at 0,
    // since a public work is not a shared one.
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + olgas[0] + "/", json::object{{"public_preview", true}}, olga.token).status, 200);
    check("published", {25, 25, 0, 0, 23, 0, 25, 25, 1, 1, 1, 1, 0});
    // The grant changes grace's two lists alone: she now sees the public work and the shared one,
    // 2 in all, and 1 under shared.
    ASSERT_EQ(world.client.post("/api/v1/assets/" + olgas[1] + "/grants/",
                                json::object{{"username", "grace"}, {"allow_download", false}}, olga.token).status,
              201);
    check("shared", {25, 25, 0, 0, 23, 0, 25, 25, 1, 1, 1, 2, 1});
    // The three are the public work, one of Pete's and the shared work. The live total falls from
    // 25 to 22 and Olga's from 23 to 21, and both the public and the shared lists go down to 0.
    for (const std::string& id : {olgas[0], petes[0], olgas[1]})
        ASSERT_EQ(world.client.del("/api/v1/assets/" + id + "/", admin.token, json::object{{"note", "整理"}}).status, 204);
    check("trashed", {22, 22, 3, 0, 21, 2, 22, 22, 0, 0, 0, 0, 0});
    // The work comes back still published, as the public lists return to 1 without a new patch.
    // The work shared with grace stays in the trash, so her shared list stays at 0.
    ASSERT_EQ(world.client.post("/api/v1/assets/" + olgas[0] + "/restore/", json::object{}, admin.token).status, 200);
    check("restored", {23, 23, 2, 0, 22, 1, 23, 23, 1, 1, 1, 1, 0});
    // Pete leaves; his works, one of them in the trash, become the administrator's.
    ASSERT_EQ(world.client.post("/api/v1/team/" + std::to_string(pete.id) + "/delete/",
                                json::object{{"delete_resources", false}, {"confirmation", "pete"}}, admin.token).status,
              200);
    // Pete's live work moves to the administrator, whose own list goes from 0 to 1, and leaves
    // lead's team, which goes from 23 to 22. The totals over all works and over the trash don't
    // change, because only the owner did.
    check("moved", {23, 23, 2, 1, 22, 1, 22, 22, 1, 1, 1, 1, 0});
    // Olga leaves with her works.
    ASSERT_EQ(world.client.post("/api/v1/team/" + std::to_string(olga.id) + "/delete/",
                                json::object{{"delete_resources", true}, {"confirmation", "olga"}}, admin.token).status,
              200);
    // Olga's 22 live works and the one in the trash are gone. What remains is what came from Pete,
    // one live and one in the trash, both the administrator's. Olga's two queries are skipped with
    // -1, as her account no longer exists.
    check("deleted", {1, 1, 1, 1, -1, -1, 0, 0, 0, 0, 0, 0, 0});
}

// Works that tie on the order asked for come in the order of their ids; paging neither repeats
// nor skips one, whichever order, and a page past the end is refused.
TEST(Listings, PagesOfTiedWorksNeitherRepeatNorSkip)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account admin = world.add("admin", "administrator", 0, true);
    const std::string board = world.addBoard("作品");
    std::vector<std::string> ids;
    // With 20 works to a page, 45 make two full pages and a third of five, so ties run across two
    // page borders.
    for (int i = 0; i < 45; ++i)
        ids.push_back(AssetWorld::idOf(world.uploaded(alice, "w.vdx", named("w", i),
                                                      UploadFields().board(board).titled("same"))));
    {
        // The inner block ends the lease before the requests below are sent.
        Store::Lease lease = world.server.store().connection();
        // The titles are equal from the upload. Making the times and view counts equal too leaves
        // each of the five orders below nothing but the id to decide by.
        lease->exec("UPDATE assets SET created_at = 1000, updated_at = 1000, view_count = 3");
    }
    std::vector<std::string> byId = ids;
    // Ids are compared as strings here, and the list is expected to order them in the same way.
    std::sort(byId.begin(), byId.end());
    for (const char* sort : {"updated", "newest", "oldest", "popular", "title"}) {
        // Alice owns all the works, so both scopes must give the same 45, though they select them
        // by different rules.
        for (const char* scope : {"scope=mine", "scope=all"}) {
            const Walked walked =
                walk(world.client, std::string("/api/v1/assets/?") + scope + "&q=&sort=" + sort, alice.token, "id");
            EXPECT_EQ(walked.count, 45) << sort << " " << scope;
            // Comparing the whole sequence catches a repeated work, a skipped one and a wrong
            // order at once. The ids rise in each order, including those that put the newest or
            // the most viewed first: the direction of the sort doesn't turn the tie-break round.
            EXPECT_EQ(walked.keys, byId) << sort << " " << scope;
        }
    }
    const HttpAnswer last = world.client.get("/api/v1/assets/?scope=mine&q=&sort=updated&page=3", alice.token);
    EXPECT_EQ(last.object().at("results").as_array().size(), 5u);
    EXPECT_TRUE(last.object().at("next").is_null());
    // Page 3 is the last, so page 4 is answered with an error code and not with an empty list.
    EXPECT_EQ(world.client.get("/api/v1/assets/?scope=mine&q=&sort=updated&page=4", alice.token).code(), "invalid_page");

    // A pinned work leads, the rest keep their order around it.
    ASSERT_EQ(world.client.post("/api/v1/assets/" + byId[30] + "/pin/", json::object{{"pinned", true}}, admin.token).status, 200);
    const Walked pinned = walk(world.client, "/api/v1/assets/?scope=mine&q=&sort=updated", alice.token, "id");
    // A pinned work shown both first and in its old place would give 46 keys. The assertion also
    // guards the two indexed reads below.
    ASSERT_EQ(pinned.keys.size(), 45u);
    EXPECT_EQ(pinned.keys[0], byId[30]);
    // The work at index 30 was on the second page before. Now that it leads, the former first work
    // follows it.
    EXPECT_EQ(pinned.keys[1], byId[0]);
}

// A member who may see none of the works gets an empty first page of every list, whatever the
// store holds, and no page beyond it.
TEST(Listings, AMemberWhoSeesNothingGetsAnEmptyPage)
{
    AssetWorld world;
    const Account owner = world.add("owner");
    const Account stranger = world.add("stranger");
    const std::string hidden = world.addBoard("内部", false);
    // Access to this board goes to the owner and not to the stranger, which is the one difference
    // between them that the test rests on.
    world.giveBoardAccess(hidden, owner.id, true, true);
    for (int i = 0; i < 3; ++i) {
        const std::string id = AssetWorld::idOf(
            world.uploaded(owner, "w.vdx", named("w", i), UploadFields().board(hidden).titled("内部作品")));
        // The works are marked public on purpose: the mark must not open them to a member who
        // can't see their board.
        ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, owner.token).status,
                  200);
    }
    // The search text is the very title of the hidden works, so a total of 0 there shows that
    // access is applied to the matches. The last query ends in "category=" and gets the hidden
    // board's id appended below.
    for (const char* query : {"scope=all&q=", "scope=public&q=", "scope=shared&q=", "scope=team&q=", "scope=mine&q=",
                              "trash=1&q=", "scope=all&q=内部作品", "scope=all&q=&category="}) {
        const std::string target = std::string("/api/v1/assets/?") + query + (std::string(query).ends_with("category=") ? hidden : "");
        const HttpAnswer answer = world.client.get(target + "&page=1&sort=updated", stranger.token);
        ASSERT_EQ(answer.status, 200) << query;
        // An empty list is a success with a total of 0, not an error. Page 1 exists even then, and
        // page 2 is refused.
        EXPECT_EQ(answer.object().at("count").as_int64(), 0) << query;
        EXPECT_TRUE(answer.object().at("results").as_array().empty()) << query;
        EXPECT_EQ(world.client.get(target + "&page=2&sort=updated", stranger.token).code(), "invalid_page") << query;
    }
    // This is the counterpart to the zeros above: the three works are there and their owner finds
    // them, so the stranger's empty pages come from access and not from an empty store.
    EXPECT_EQ(walk(world.client, "/api/v1/assets/?scope=all&q=&sort=updated", owner.token).count, 3);
}

// A search finds a part of a word in a title or a description, in either case of ASCII letters,
// of any length, and follows edits and the trash.
TEST(Listings, SearchFindsPartsOfWordsAndFollowsEdits)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account bob = world.add("bob");
    const std::string board = world.addBoard("作品");
    const auto work = [&](const std::string& title, const std::string& description) {
        const std::string id =
            AssetWorld::idOf(world.uploaded(alice, "w.vdx", title, UploadFields().board(board).titled(title)));
        // An ASSERT macro returns without a value, so it can't be used in a lambda that returns
        // the id. EXPECT_EQ is used here for that reason.
        if (!description.empty()) {
            EXPECT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"description", description}},
                                         alice.token).status,
                      200);
        }
        return id;
    };
    const std::string lamp = work("Lamp Parade", "");
    work("灯光秀 夜景", "");
    work("Fountain", "a LAMPLIGHT evening");
    work("say \"hi\" 100%", "");
    work("ab", "");

    struct Case {
        const char* q;
        std::set<std::string> titles;
    };
    // The text is matched as one piece, spaces included: "a l" finds "a LAMPLIGHT" but not "Lamp
    // Parade", which has both letters but not in that sequence. "OR", quotes and "%" are plain
    // text and not search syntax. "夜" and "a" check that a single character is enough, and "lamq"
    // that sharing the first three letters with "lamp" is not.
    const std::vector<Case> cases{
        {"lamp", {"Lamp Parade", "Fountain"}},
        {"AMP", {"Lamp Parade", "Fountain"}},
        {"lamp parade", {"Lamp Parade"}},
        {"灯光秀", {"灯光秀 夜景"}},
        {"灯光", {"灯光秀 夜景"}},
        {"夜", {"灯光秀 夜景"}},
        {"\"hi\"", {"say \"hi\" 100%"}},
        {"100%", {"say \"hi\" 100%"}},
        {"0%", {"say \"hi\" 100%"}},
        {"a", {"Lamp Parade", "Fountain", "say \"hi\" 100%", "ab"}},
        {"ab", {"ab"}},
        {"lamq", {}},
        {"OR", {}},
        {"a l", {"Fountain"}},
    };
    for (const Case& c : cases) {
        // The texts hold spaces, quotes and "%", which would change the meaning of the address if
        // they were sent as they are.
        const std::string target = "/api/v1/assets/?scope=mine&sort=updated&q=" + percentEncode(c.q);
        const Walked walked = walk(world.client, target, alice.token);
        // Compared as sets, because this test is about which works are found, and their order by
        // update time is not fixed here.
        EXPECT_EQ(std::set<std::string>(walked.keys.begin(), walked.keys.end()), c.titles) << c.q;
        EXPECT_EQ(walked.count, static_cast<std::int64_t>(c.titles.size())) << c.q;
        // Another member's search of the same words finds none of Alice's private works.
        EXPECT_EQ(walk(world.client, "/api/v1/assets/?scope=all&sort=updated&q=" + percentEncode(c.q), bob.token).count, 0)
            << c.q;
    }

    // The new title must take the old word out of the search as well as put the new one in. "lamp"
    // still finds Fountain, through its description.
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + lamp + "/", json::object{{"title", "Torch Parade"}}, alice.token).status,
              200);
    EXPECT_EQ(walk(world.client, "/api/v1/assets/?scope=mine&sort=updated&q=lamp", alice.token).keys,
              std::vector<std::string>{"Fountain"});
    EXPECT_EQ(walk(world.client, "/api/v1/assets/?scope=mine&sort=updated&q=torch", alice.token).keys,
              std::vector<std::string>{"Torch Parade"});
    // Trashing must move the work from one list's matches to the other's: the same word now finds
    // it in the trash and no longer among Alice's works.
    ASSERT_EQ(world.client.del("/api/v1/assets/" + lamp + "/", alice.token, json::object{{"note", ""}}).status, 204);
    EXPECT_TRUE(walk(world.client, "/api/v1/assets/?scope=mine&sort=updated&q=torch", alice.token).keys.empty());
    EXPECT_EQ(walk(world.client, "/api/v1/assets/?trash=1&sort=updated&q=torch", alice.token).keys,
              std::vector<std::string>{"Torch Parade"});
}

// The members' and the audit log's totals follow accounts made and removed and actions taken.
TEST(Listings, MembersAndAuditTotalsFollowChanges)
{
    AssetWorld world;
    const Account admin = world.add("admin", "administrator", 0, true);
    const Account olga = world.add("olga");
    const auto members = [&] { return walk(world.client, "/api/v1/team/?q=", admin.token, "id"); };
    const auto audit = [&] { return walk(world.client, "/api/v1/audit/?q=", admin.token, "id"); };
    Walked before = members();
    EXPECT_EQ(before.count, 2);
    EXPECT_EQ(before.keys.size(), 2u);
    for (int i = 0; i < 24; ++i)
        world.add(named("m", i));
    // The 2 accounts from before and the 24 new ones make 26.
    const Walked grown = members();
    EXPECT_EQ(grown.count, 26);
    EXPECT_EQ(grown.keys.size(), 26u);
    EXPECT_TRUE(grown.steadyCount);

    // The total is taken as a starting point, not compared with a fixed number, since the accounts
    // made so far may have left entries of their own.
    const std::int64_t logged = audit().count;
    const std::string board = world.addBoard("作品");
    world.uploaded(olga, "w.vdx", "w", UploadFields().board(board).titled("w"));
    ASSERT_EQ(world.client.post("/api/v1/team/" + std::to_string(olga.id) + "/delete/",
                                json::object{{"delete_resources", true}, {"confirmation", "olga"}}, admin.token).status,
              200);
    // Of 26 accounts one has been deleted.
    EXPECT_EQ(members().count, 25);
    const Walked after = audit();
    // Between the two readings a board is made, a work uploaded and a member deleted. Together
    // they must add exactly two entries.
    EXPECT_EQ(after.count, logged + 2);
    EXPECT_EQ(static_cast<std::int64_t>(after.keys.size()), after.count);
}

// The members of `object` in the order of their keys.
json::object sortedObject(const json::object& object)
{
    // The overviews are compared as serialised text, where the order of members counts. Going
    // through a map gives both sides the same order, whatever order the labels were met in.
    std::map<std::string, json::value> sorted;
    for (const auto& member : object)
        sorted[std::string(member.key())] = member.value();
    json::object result;
    for (const auto& [key, value] : sorted)
        result[key] = value;
    return result;
}

// The platform's overview as counted from the rows themselves, the way it was before its figures
// were kept: the reference the kept figures must equal.
json::object countedOverview(Store& store)
{
    Store::Lease lease = store.connection();
    SqlConnection& db = *lease;
    // Gives the first column of the first row, or 0 if there is no row. The sums below need
    // COALESCE besides, since SUM over no rows gives one row holding NULL.
    const auto one = [&](const std::string& sql, const SqlParams& params = {}) {
        const std::optional<SqlRow> row = db.queryOne(sql, params);
        return row ? row->integer(0) : 0;
    };
    // The figures must be added in the same order as in answeredOverview. A different order would
    // make the texts differ even with equal numbers.
    json::object figures;
    figures["total"] = one("SELECT COUNT(*) FROM users");
    figures["verified"] = one("SELECT COUNT(*) FROM users WHERE approval = 'approved'");
    figures["pending"] = one("SELECT COUNT(*) FROM users WHERE approval = 'pending'");
    figures["paused"] = one("SELECT COUNT(*) FROM users WHERE is_active = 0");
    figures["unverified"] = one("SELECT COUNT(*) FROM users WHERE email_verified = 0");
    figures["resource_count"] = one("SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL");
    figures["trash_count"] = one("SELECT COUNT(*) FROM assets WHERE deleted_at IS NOT NULL");
    figures["public_count"] = one("SELECT COUNT(*) FROM assets WHERE deleted_at IS NULL AND public_preview = 1");
    // Versions are counted through their work, so one without a work is left out. Works in the
    // trash are not filtered out here: their versions and bytes still count, though the works
    // themselves are counted apart.
    figures["version_count"] = one("SELECT COUNT(*) FROM asset_versions v JOIN assets a ON a.id = v.asset_id");
    figures["original_bytes"] = one("SELECT COALESCE(SUM(v.byte_size), 0) FROM asset_versions v JOIN assets a ON a.id = v.asset_id");
    figures["derived_bytes"] = one("SELECT COALESCE(SUM(d.byte_size), 0) FROM derived_files d JOIN asset_versions v ON "
                                   "d.subject_kind = 'version' AND d.subject_id = v.id JOIN assets a ON a.id = v.asset_id");
    std::int64_t quota = 0;
    json::array roles;
    std::vector<std::pair<std::int64_t, std::string>> users; // used bytes (negated, to sort most first), name
    // The order by id matters twice: roles are listed in the order they are first met, and
    // accounts with equal use keep this order in the capacity list.
    for (const SqlRow& row : db.query("SELECT id, role, quota_bytes, username FROM users ORDER BY id")) {
        quota += quotaBytesOf(row.optionalInteger(2));
        // Stored roles are brought to one form before they are labelled, so different stored names
        // with the same label are counted in one entry.
        const std::string label = roleLabel(canonicalRole(row.text(1)));
        auto found = std::find_if(roles.begin(), roles.end(),
                                  [&](const json::value& entry) { return entry.as_object().at("label").as_string() == label; });
        if (found == roles.end())
            roles.push_back(json::object{{"label", label}, {"count", 1}});
        else
            found->as_object()["count"] = found->as_object()["count"].as_int64() + 1;
        // An account's use is its originals plus the files derived from them, over all the works
        // it owns, including those in the trash.
        const std::int64_t used =
            one("SELECT COALESCE(SUM(v.byte_size), 0) FROM asset_versions v JOIN assets a ON a.id = v.asset_id WHERE "
                "a.owner_id = ?", {row.integer(0)})
            + one("SELECT COALESCE(SUM(d.byte_size), 0) FROM derived_files d JOIN asset_versions v ON d.subject_kind = "
                  "'version' AND d.subject_id = v.id JOIN assets a ON a.id = v.asset_id WHERE a.owner_id = ?",
                  {row.integer(0)});
        // Negated, 30 and 5 bytes become -30 and -5, so an ascending sort puts the larger user
        // first.
        users.emplace_back(-used, row.text(3));
    }
    figures["quota_bytes"] = quota;
    figures["roles"] = roles;
    // A stable sort is needed so that accounts with equal use, such as several with none, stay in
    // the order of their ids.
    std::stable_sort(users.begin(), users.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json::array capacity;
    // The list holds the eight largest users at most, and the sign is turned back here.
    for (std::size_t i = 0; i < users.size() && i < 8; ++i)
        capacity.push_back(json::object{{"username", users[i].second}, {"used_bytes", -users[i].first}});
    figures["capacity"] = capacity;
    json::array days;
    // Integer division drops the part of the day gone by: 200,000,000 ms is 2 whole days and a
    // rest, and gives 172,800,000.
    const std::int64_t today = nowMs() / (24 * 3600'000LL) * (24 * 3600'000LL);
    // Seven counts, oldest first, with today's last.
    for (std::int64_t back = 6; back >= 0; --back) {
        const std::int64_t start = today - back * 24 * 3600'000LL;
        // The start belongs to the day and the end to the next, so a work made exactly at midnight
        // is counted once. Works in the trash count as well.
        days.push_back(one("SELECT COUNT(*) FROM assets WHERE created_at >= ? AND created_at < ?",
                           {start, start + 24 * 3600'000LL}));
    }
    figures["days"] = days;
    json::object types;
    json::object states;
    // A label not met before starts from 0.
    const auto bump = [](json::object& counts, const std::string& label, std::int64_t count) {
        counts[label] = (counts.contains(label) ? counts[label].as_int64() : 0) + count;
    };
    const std::map<std::string, std::string> kindLabels{
        {"project", "Orvane projects"}, {"video", "Videos"}, {"image", "Images"}, {"controller", "Controller files"}};
    const std::map<std::string, std::string> stateLabels{
        {"queued", "Queued"}, {"processing", "Processing"}, {"ready", "Ready"}, {"failed", "Processing failed"}};
    // Joining on the current version leaves out works that have none. The left join keeps versions
    // without a job: one of the four named kinds then counts as queued, and any other gets
    // "unsupported".
    for (const SqlRow& row : db.query(
             "SELECT v.kind, COALESCE(j.status, CASE WHEN v.kind IN ('project', 'video', 'image', 'controller') THEN "
             "'queued' ELSE 'unsupported' END) FROM assets a JOIN asset_versions v ON v.id = a.current_version_id LEFT "
             "JOIN derivation_jobs j ON j.subject_kind = 'version' AND j.subject_id = v.id WHERE a.deleted_at IS NULL")) {
        const auto kind = kindLabels.find(row.text(0));
        const auto state = stateLabels.find(row.text(1));
        bump(types, kind == kindLabels.end() ? "Unclassified" : kind->second, 1);
        // "unsupported" is deliberately absent from the label map, so it ends up under the
        // fallback label, as does any other status the map doesn't hold.
        bump(states, state == stateLabels.end() ? "Original saved; preview not supported" : state->second, 1);
    }
    figures["types"] = sortedObject(types);
    figures["statuses"] = sortedObject(states);
    return figures;
}

// The same figures of the overview the service answers.
json::object answeredOverview(const json::object& reply)
{
    json::object figures;
    for (const char* key : {"total", "verified", "pending", "paused", "unverified"})
        figures[key] = reply.at("account_stats").as_object().at(key);
    for (const char* key : {"resource_count", "trash_count", "public_count", "version_count", "original_bytes",
                            "derived_bytes", "quota_bytes"})
        figures[key] = reply.at(key);
    json::array roles;
    // Just the label and the count are copied, so further members of an entry don't take part in
    // the comparison.
    for (const json::value& entry : reply.at("roles").as_array())
        roles.push_back(json::object{{"label", entry.as_object().at("label")}, {"count", entry.as_object().at("count")}});
    figures["roles"] = roles;
    json::array capacity;
    for (const json::value& entry : reply.at("capacity").as_array())
        capacity.push_back(json::object{{"username", entry.as_object().at("username")},
                                        {"used_bytes", entry.as_object().at("used_bytes")}});
    figures["capacity"] = capacity;
    json::array days;
    // The days are compared by position and number alone.
    for (const json::value& entry : reply.at("days").as_array())
        days.push_back(entry.as_object().at("count"));
    figures["days"] = days;
    // The service answers these as arrays of entries, which become one object here. An entry with
    // a count of 0 would stay in and make the texts differ, because the counted side has just the
    // labels it met.
    for (const char* key : {"types", "statuses"}) {
        json::object counts;
        for (const json::value& entry : reply.at(key).as_array())
            counts[entry.as_object().at("label").as_string()] = entry.as_object().at("count");
        figures[key] = sortedObject(counts);
    }
    return figures;
}

// The platform's overview keeps its figures as accounts and works change, and they stay what
// counting the rows gives: after uploads, new versions, derived files made and made again,
// publishing, the trash, a work's date, accounts' states, quotas and roles, a member's works
// passed on, a member deleted with its works, and a new account.
TEST(Listings, OverviewFiguresMatchTheRowsAfterEveryChange)
{
    AssetWorld world;
    const Account admin = world.add("admin", "administrator", 0, true);
    const Account lead = world.add("lead", "moderator");
    const Account olga = world.add("olga", "member", lead.id);
    const Account otto = world.add("otto");
    world.setQuota(olga.id, 1000);
    const std::string board = world.addBoard("作品");
    // Both ids are set by the "uploads" step and read by later ones through the captured
    // references, so the steps depend on their order.
    std::string a;
    std::string b;
    // A failed ASSERT leaves this lambda but not the test, so the later steps still run. The same
    // holds for the assertions inside the steps.
    const auto check = [&](const char* step) {
        const HttpAnswer answer = world.client.get("/api/v1/dashboard/", admin.token);
        ASSERT_EQ(answer.status, 200) << step;
        EXPECT_EQ(json::serialize(answeredOverview(answer.object())), json::serialize(countedOverview(world.server.store())))
            << step;
    };
    using Step = std::pair<const char*, std::function<void()>>;
    const std::vector<Step> steps{
        {"accounts", [] {}},
        {"uploads",
         [&] {
             a = AssetWorld::idOf(world.uploaded(olga, "a.vdx", std::string(10, 'a'), UploadFields().board(board).titled("a")));
             // This adds a second version to the first work instead of making a new one. The step
             // leaves three works with four versions, of 10, 20, 5 and 3 bytes.
             world.uploaded(olga, "a.vdx", std::string(20, 'A'), UploadFields().board(board).of(a));
             b = AssetWorld::idOf(world.uploaded(olga, "b.mp4", std::string(5, 'b'), UploadFields().board(board).titled("b")));
             world.uploaded(otto, "d.vdx", std::string(3, 'd'), UploadFields().board(board));
         }},
        {"derived files",
         [&] {
             const std::string version =
                 AssetWorld::versionOf(world.client.get("/api/v1/assets/" + b + "/", olga.token).object());
             world.finishWork(version, "ready", {{"thumbnail", {"four", "image/png"}}});
             // The thumbnail is given again with six bytes instead of four, along with a one-byte
             // poster. The kept figure has to match the rows this leaves, and not simply the sum
             // of all that was handed in.
             world.finishWork(version, "ready", {{"thumbnail", {"sixsix", "image/png"}}, {"poster", {"p", "image/png"}}});
         }},
        {"published and trashed",
         [&] {
             ASSERT_EQ(world.client.patch("/api/v1/assets/" + b + "/", json::object{{"public_preview", true}}, olga.token).status, 200);
             ASSERT_EQ(world.client.del("/api/v1/assets/" + a + "/", olga.token).status, 204);
         }},
        {"dated",
         [&] {
             Store::Lease lease = world.server.store().connection();
             // The work moves from today's count to the one three days earlier, the fourth of the
             // seven. It is in the trash by now, which makes no difference to the days. The change
             // goes straight to the row, so the figures must follow without the service's help.
             lease->exec("UPDATE assets SET created_at = ? WHERE id = ?", {nowMs() - 3 * 24 * 3600'000LL, a});
         }},
        {"accounts changed",
         [&] {
             ASSERT_EQ(world.client.post("/api/v1/team/" + std::to_string(otto.id) + "/state/", json::object{{"active", false}},
                                         admin.token).status,
                       200);
             world.setQuota(otto.id, 5000);
             Store::Lease lease = world.server.store().connection();
             // One statement changes three things that separate figures depend on: the approval,
             // the verified address and the role.
             lease->exec("UPDATE users SET approval = 'pending', email_verified = 0, role = 'supervisor' WHERE id = ?",
                         {lead.id});
         }},
        {"works passed on",
         [&] {
             ASSERT_EQ(world.client.post("/api/v1/team/" + std::to_string(otto.id) + "/delete/",
                                         json::object{{"delete_resources", false}, {"confirmation", "otto"}}, admin.token).status,
                       200);
         }},
        {"deleted with works",
         [&] {
             // Olga owns one work in the trash and one published, with a derived file set, so this
             // deletion touches nearly all the figures about works.
             ASSERT_EQ(world.client.post("/api/v1/team/" + std::to_string(olga.id) + "/delete/",
                                         json::object{{"delete_resources", true}, {"confirmation", "olga"}}, admin.token).status,
                       200);
         }},
        {"new account", [&] { world.add("newcomer"); }},
        // As an import writes a work: its current version named before that version is written.
        {"written whole",
         [&] {
             Store::Lease lease = world.server.store().connection();
             // When this row is written its version doesn't exist yet, so its type and state can
             // be known only after the next insert. The creation time of 0 keeps it out of the
             // seven days.
             lease->exec("INSERT INTO assets (id, owner_id, board_id, title, current_version_id, created_at, updated_at) "
                         "VALUES ('imported', ?, ?, 'imported', 'imported-1', 0, 0)",
                         {admin.id, board});
             // A video without a job counts as queued. Its 11 bytes add to the administrator's
             // use.
             lease->exec("INSERT INTO asset_versions (id, asset_id, number, kind, original_name, byte_size, sha256, "
                         "created_at) VALUES ('imported-1', 'imported', 1, 'video', 'v.mp4', 11, 'x', 0)");
         }},
    };
    // The check follows each change at once, so a failure names the step that caused it. The first
    // step changes nothing and checks the figures with accounts but no works.
    for (const auto& [name, change] : steps) {
        change();
        check(name);
    }
}

// A store made before the lists kept their totals and words opens with them right: the totals of
// the works, members and audit entries it held, its works found by a search, and the overview.
TEST(Listings, AStoreMadeBeforeKeptTotalsOpensWithThemRight)
{
    TempFolder folder;
    {
        // The block closes this connection before the server opens the same folder.
        std::unique_ptr<SqlConnection> connection = openTestConnection(folder.path());
        std::vector<SchemaStep> former;
        // Leaving out the "listings" group and keeping the other steps in their order gives the
        // former layout.
        for (const SchemaStep& step : schemaSteps())
            if (step.group != "listings")
                former.push_back(step);
        ASSERT_TRUE(migrate(*connection, testDialect(), former));
        SqlTransaction transaction(*connection);
        connection->exec("INSERT INTO boards (id, name, is_active, public_view, created_at) VALUES ('b', '作品', 1, 1, 0)");
        // The works below name owners 1 to 3, which relies on these three accounts getting those
        // ids in a fresh table.
        for (int u = 1; u <= 3; ++u)
            connection->exec("INSERT INTO users (username, username_key, password_hash, approval, created_at) "
                             "VALUES (?, ?, 'x', 'approved', 0)",
                             {named("u", u), named("u", u)});
        for (int i = 0; i < 30; ++i) {
            // This puts 9, 19 and 29 in the trash and leaves 27 live. The multiples of three up to
            // 27 are ten works marked public, and as 9 is among the trashed, nine of them can be
            // seen.
            const bool trashed = i % 10 == 9;
            connection->exec("INSERT INTO assets (id, owner_id, board_id, title, public_preview, created_at, updated_at, "
                             "deleted_at) VALUES (?, ?, 'b', ?, ?, ?, ?, ?)",
                             {named("a", 100 + i), std::int64_t{1 + i % 3},
                              named(i % 2 ? "Lantern " : "Beacon ", i), std::int64_t{i % 3 == 0 ? 1 : 0},
                              std::int64_t{i}, std::int64_t{i}, trashed ? SqlValue(std::int64_t{50}) : SqlValue(nullptr)});
        }
        for (int i = 0; i < 7; ++i)
            connection->exec("INSERT INTO audit_log (action, created_at) VALUES ('x', 0)");
        // Eight works get a version, from i = 0 to 28, with 800 + 112 = 912 bytes in all. No work
        // names it as its current version, so the types and states of the overview stay empty
        // while versions and bytes are counted.
        for (int i = 0; i < 30; i += 4)
            connection->exec("INSERT INTO asset_versions (id, asset_id, number, kind, original_name, byte_size, sha256, "
                             "created_at) VALUES (?, ?, 1, 'project', 'w.vdx', ?, 'x', 0)",
                             {named("v", i), named("a", 100 + i), std::int64_t{100 + i}});
        // The file belongs to the version of work "a104", so its 9 bytes count towards the use of
        // the second account.
        connection->exec("INSERT INTO derived_files (subject_kind, subject_id, role, sha256, byte_size, content_type) "
                         "VALUES ('version', 'v4', 'thumbnail', 'x', 9, 'image/png')");
        transaction.commit();
    }
    // Opening the store here has to bring in the steps left out above and work out the totals from
    // the rows already there.
    TestServer server(openTestStore(folder.path()));
    TestHttpClient client(server.baseAddress());
    // These two join the three accounts already stored, which gives the 5 expected of the members'
    // list. That total thus mixes accounts from before the opening with accounts added after it.
    server.addUser(TestUser("root", "password root", "administrator", true));
    server.addUser(TestUser("viewer", "password viewer"));
    const std::string root = signIn(client, "root", "password root");
    const std::string viewer = signIn(client, "viewer", "password viewer");

    struct Case {
        std::string target;
        // A reference, so the two tokens must outlive the list of cases.
        const std::string& token;
        std::int64_t count;
    };
    const std::vector<Case> cases{
        {"/api/v1/assets/?scope=all&q=&sort=updated", root, 27},
        {"/api/v1/assets/?trash=1&q=&sort=updated", root, 3},
        {"/api/v1/assets/?scope=public&q=&sort=updated", viewer, 9},  // i % 3 == 0, none of them trashed
        {"/api/v1/assets/?scope=all&q=lantern&sort=updated", root, 12}, // odd i, less 9, 19 and 29 in the trash
        {"/api/v1/assets/?scope=public&q=BEACON&sort=updated", viewer, 5}, // 0, 6, 12, 18, 24
        {"/api/v1/team/?q=", root, 5},
    };
    for (const Case& c : cases) {
        const Walked walked = walk(client, c.target, c.token, "id");
        EXPECT_EQ(walked.count, c.count) << c.target;
        EXPECT_EQ(static_cast<std::int64_t>(walked.keys.size()), c.count) << c.target;
    }
    const HttpAnswer overview = client.get("/api/v1/dashboard/", root);
    ASSERT_EQ(overview.status, 200);
    EXPECT_EQ(json::serialize(answeredOverview(overview.object())), json::serialize(countedOverview(server.store())));
    const Walked audit = walk(client, "/api/v1/audit/?q=", root, "id");
    EXPECT_EQ(static_cast<std::int64_t>(audit.keys.size()), audit.count);
    // Seven entries were stored beforehand. What has happened since may have added more, so the
    // test sets just a lower bound.
    EXPECT_GE(audit.count, 7);
}

} // namespace
} // namespace orvane::server::test
