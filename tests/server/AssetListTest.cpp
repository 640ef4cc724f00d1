// The asset lists: each scope computed for its viewer, with paging, search, filters and order.

#include "AssetFixture.h"

#include <algorithm>
#include <set>

namespace orvane::server::test {
namespace {

// Turns a list page into a set, so comparisons say which works a viewer sees, whatever order the
// page has them in. A title listed twice collapses into one, so counts need a check of their own.
std::set<std::string> asSet(const std::vector<std::string>& titles)
{
    return {titles.begin(), titles.end()};
}

// A caller who is not signed in reads in the public list what the works' public pages show: not
// the uploaded files' names and digests (downloads are for signed-in members), and why a preview
// was not made as the page's short reason, never what a reader found in the file. The owner reads
// all of it, as the work said it.
TEST(AssetLists, AnAnonymousCallerReadsWhatThePublicPageShows)
{
    // Each case is uploaded, published and given a preview outcome. The same list records are then
    // read twice, without a token and as the owner, and compared field by field.
    AssetWorld world;
    const Account olga = world.add("olga");
    const std::string board = world.addBoard("作品");
    struct Case {
        const char* title;
        const char* status;
        std::string detail;
        const char* shown; // preview_detail as the anonymous caller reads it
        bool package;
    };
    // The first two details open with a known phrase and go on to what the reader found, so the
    // public text stops after the phrase. The time limit message is shown whole. A detail that
    // matches no known message becomes an empty string rather than being passed through. The last
    // case has no detail but has a package.
    const std::vector<Case> cases{
        {"读不出", "failed", "工程文件无法读取：Project validation failed: Timeline contains a frame with an invalid duration.",
         "工程文件无法读取。", false},
        {"坏 JSON", "failed", "工程文件无法读取：工程 JSON 格式无效（偏移 16）：unterminated array", "工程文件无法读取。", false},
        {"超时", "failed", "处理超过 300 秒时限，未能生成预览。", "处理超过 300 秒时限，未能生成预览。", false},
        {"不认识的话", "failed", "Unexpected <b>token</b> in the decoder", "", false},
        {"有控制器包", "ready", "", "", true},
    };
    for (const Case& c : cases) {
        // The bytes include the title, so each work's file has its own content and digest.
        const json::object record = world.uploaded(olga, std::string(c.title) + ".vdx", std::string("bytes of ") + c.title,
                                                   UploadFields().board(board).titled(c.title));
        // Downloads are opened as well as the preview, so the name and digest missing below cannot
        // be put down to downloads being switched off.
        ASSERT_EQ(world.client.patch("/api/v1/assets/" + AssetWorld::idOf(record) + "/",
                                     json::object{{"public_preview", true}, {"public_download", true}}, olga.token)
                      .status,
                  200);
        // This updates the derivation job of the version, so the upload must come first. Both arms
        // of the conditional spell out the full map type because they need a common one; an empty
        // map leaves the version without derived files.
        world.finishWork(AssetWorld::versionOf(record), c.status,
                         c.package ? std::map<std::string, std::pair<std::string, std::string>>{
                                         {"package", {"zip bytes", "application/zip"}}}
                                   : std::map<std::string, std::pair<std::string, std::string>>{});
        // finishWork sets the status but not the detail, so the detail is written here. It takes a
        // lease of its own and has given it up by now; this one ends with the loop pass, before
        // the next upload.
        Store::Lease lease = world.server.store().connection();
        lease->exec("UPDATE derivation_jobs SET detail = ? WHERE subject_id = ?", {c.detail, AssetWorld::versionOf(record)});
    }
    // Indexes the current version of each listed work by title. Titles must therefore be distinct,
    // and all the cases must fit on page one. An empty token makes the call anonymous.
    const auto versions = [&](const std::string& query, const std::string& token) {
        std::map<std::string, json::object> byTitle;
        const HttpAnswer answer = world.client.get("/api/v1/assets/?" + query + "&page=1&q=&sort=updated", token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        const json::object page = answer.object();
        for (const json::value& result : page.at("results").as_array())
            byTitle[std::string(result.at("title").as_string())] = result.at("current_version").as_object();
        return byTitle;
    };
    const std::map<std::string, json::object> anonymous = versions("scope=public", "");
    const std::map<std::string, json::object> owner = versions("scope=mine", olga.token);
    // The sizes are asserted before the loop because at() throws for a title that is missing.
    ASSERT_EQ(anonymous.size(), cases.size());
    ASSERT_EQ(owner.size(), cases.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const json::object& seen = anonymous.at(c.title);
        EXPECT_EQ(seen.at("preview_detail").as_string(), c.shown);
        // The keys themselves must be absent; an empty value under them would fail too.
        for (const char* kept : {"original_name", "sha256"})
            EXPECT_FALSE(seen.contains(kept)) << kept << " in " << json::serialize(seen);
        // This matters most for the case with a package: the owner's record does carry
        // package_sha256, as checked below, so there is something to withhold.
        for (const char* kept : {"package_sha256", "package_byte_size"})
            EXPECT_FALSE(seen.at("metadata").as_object().contains(kept)) << kept << " in " << json::serialize(seen);
        // The outcome itself is public: the status matches the owner's, and has_package tells that
        // a package exists without describing it.
        EXPECT_EQ(seen.at("status"), owner.at(c.title).at("status"));
        EXPECT_EQ(seen.at("has_package"), json::value(c.package));
        // Fragments of the stored details above, searched for in the whole serialized version, so
        // that a leak through some field other than preview_detail is caught as well.
        for (const char* inside : {"Timeline", "unterminated", "token", "偏移"})
            EXPECT_EQ(json::serialize(seen).find(inside), std::string::npos) << inside;

        const json::object& own = owner.at(c.title);
        EXPECT_EQ(own.at("preview_detail").as_string(), c.detail);
        EXPECT_EQ(own.at("original_name").as_string(), std::string(c.title) + ".vdx");
        EXPECT_EQ(own.at("sha256").as_string().size(), 64u);
        // Present exactly when the case stored a package, which shows that its absence from the
        // anonymous record is a matter of who is asking.
        EXPECT_EQ(own.at("metadata").as_object().contains("package_sha256"), c.package);
    }
}

TEST(AssetLists, EachScopeHoldsWhatItsViewerOwnsManagesIsGrantedOrMaySeePublicly)
{
    // Five accounts stand in different relations to the same works. Olga's manager is lead, grace
    // gets a grant, otto is unrelated to olga, and admin has the administrator flag.
    AssetWorld world;
    const Account admin = world.add("admin", "administrator", 0, true);
    const Account lead = world.add("lead", "moderator");
    const Account olga = world.add("olga", "member", lead.id);
    const Account grace = world.add("grace");
    const Account otto = world.add("otto");
    const std::string board = world.addBoard("作品");
    // The title serves as file name, content and title. The board is open to public view and no
    // access rows are added, so differences between viewers come from the works and accounts.
    const auto work = [&](const Account& owner, const std::string& title) {
        return AssetWorld::idOf(world.uploaded(owner, title + ".vdx", title, UploadFields().board(board).titled(title)));
    };
    work(olga, "私有");
    const std::string published = work(olga, "公开");
    const std::string shared = work(olga, "分享");
    const std::string trashed = work(olga, "删除");
    work(otto, "路人");
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + published + "/", json::object{{"public_preview", true}}, olga.token).status, 200);
    ASSERT_EQ(world.client.post("/api/v1/assets/" + shared + "/grants/",
                                json::object{{"username", "grace"}, {"allow_download", false}}, olga.token).status,
              201);
    // Deleting moves the work to the trash: it is missing from the scopes below and turns up under
    // trash=1.
    ASSERT_EQ(world.client.del("/api/v1/assets/" + trashed + "/", olga.token, json::object{{"note", ""}}).status, 204);

    // The viewer is a label for failure messages; the token decides who is asking.
    struct Case {
        const char* viewer;
        std::string token;
        const char* query;
        std::set<std::string> titles;
    };
    // For example, otto's scope=all is the published work plus his own, while his scope=public
    // leaves out his own unpublished one. The manager's scope=all has olga's three live works but
    // not otto's, since otto is not in that team. The trash opens to the owner, the manager and
    // the administrator.
    const std::vector<Case> cases{
        {"anonymous", "", "scope=public", {"公开"}},
        {"outsider", otto.token, "scope=public", {"公开"}},
        {"outsider", otto.token, "scope=all", {"公开", "路人"}},
        {"grantee", grace.token, "scope=all", {"公开", "分享"}},
        {"manager", lead.token, "scope=all", {"私有", "公开", "分享"}},
        {"administrator", admin.token, "scope=all", {"私有", "公开", "分享", "路人"}},
        {"owner", olga.token, "scope=mine", {"私有", "公开", "分享"}},
        {"grantee", grace.token, "scope=shared", {"分享"}},
        {"outsider", otto.token, "scope=shared", {}},
        {"manager", lead.token, "scope=team", {"私有", "公开", "分享"}},
        {"outsider", otto.token, "scope=team", {}},
        {"owner", olga.token, "trash=1", {"删除"}},
        {"manager", lead.token, "trash=1", {"删除"}},
        {"administrator", admin.token, "trash=1", {"删除"}},
        {"grantee", grace.token, "trash=1", {}},
        {"outsider", otto.token, "trash=1", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(asSet(world.titles(std::string("/api/v1/assets/?") + c.query + "&page=1&q=&sort=updated", c.token)),
                  c.titles)
            << c.viewer << " " << c.query;

    // What the grantee may do with the shared work: look, nothing more.
    const json::object record =
        world.client.get("/api/v1/assets/?scope=shared&page=1&q=&sort=updated", grace.token).object().at("results").as_array()[0].as_object();
    // Grace has a single grant, so the first result is the shared work. It was granted with
    // allow_download false, hence no download right either.
    const json::object permissions = record.at("permissions").as_object();
    for (const char* right : {"download", "edit", "delete", "upload_version"})
        EXPECT_FALSE(permissions.at(right).as_bool()) << right;
    // The manager may handle the subordinate's work but not add versions to it.
    const json::object managed =
        world.client.get("/api/v1/assets/" + shared + "/", lead.token).object().at("permissions").as_object();
    EXPECT_TRUE(managed.at("edit").as_bool());
    EXPECT_TRUE(managed.at("delete").as_bool());
    EXPECT_TRUE(managed.at("download").as_bool());
    EXPECT_FALSE(managed.at("upload_version").as_bool());
}

// A work shared with a share group reaches its members, and only while they are members; one
// shared with an account by a name of other case reaches that account.
TEST(AssetLists, WorksSharedWithAGroupOrANameOfOtherCaseAreListedForThoseTheyReach)
{
    AssetWorld world;
    const Account olga = world.add("olga");
    // Groups are made of the accounts of one's team.
    const Account gwen = world.add("gwen", "member", olga.id);
    // The capital matters: the grant below names this account "bOB", which differs from it in the
    // case of every letter.
    const Account bob = world.add("Bob");
    const Account otto = world.add("otto");
    const std::string board = world.addBoard("作品");
    const auto work = [&](const std::string& title) {
        return AssetWorld::idOf(world.uploaded(olga, title + ".vdx", title, UploadFields().board(board).titled(title)));
    };
    const std::string forGroup = work("组内");
    const std::string forBob = work("给鲍勃");
    const HttpAnswer group =
        world.client.post("/api/v1/groups/", json::object{{"name", "灯组"}, {"members", json::array{"gwen"}}}, olga.token);
    ASSERT_EQ(group.status, 201) << group.body;
    // A group's id is a number, sent as one in the grant's body and turned into text for the path
    // further down.
    const std::int64_t groupId = group.object().at("id").as_int64();
    ASSERT_EQ(world.client.post("/api/v1/assets/" + forGroup + "/grants/",
                                json::object{{"group_id", groupId}, {"allow_download", false}}, olga.token).status,
              201);
    ASSERT_EQ(world.client.post("/api/v1/assets/" + forBob + "/grants/",
                                json::object{{"username", "bOB"}, {"allow_download", false}}, olga.token).status,
              201);
    const auto listed = [&](const std::string& scope, const Account& viewer) {
        return asSet(world.titles("/api/v1/assets/?scope=" + scope + "&page=1&q=&sort=updated", viewer.token));
    };
    // Neither work is published and none of these viewers has uploads, so "all" must give the same
    // titles as "shared".
    for (const char* scope : {"shared", "all"}) {
        EXPECT_EQ(listed(scope, gwen), std::set<std::string>{"组内"}) << scope;
        EXPECT_EQ(listed(scope, bob), std::set<std::string>{"给鲍勃"}) << scope;
        EXPECT_EQ(listed(scope, otto), std::set<std::string>{}) << scope;
    }
    // The set comparison above would hide a work listed twice; the count would not.
    EXPECT_EQ(world.client.get("/api/v1/assets/?scope=shared&page=1", gwen.token).object().at("count").as_int64(), 1);

    // Out of the group, out of its works.
    ASSERT_EQ(world.client.patch("/api/v1/groups/" + std::to_string(groupId) + "/",
                                 json::object{{"name", "灯组"}, {"members", json::array{}}}, olga.token).status,
              200);
    EXPECT_EQ(listed("shared", gwen), std::set<std::string>{});
    // The work is now answered as not found rather than as forbidden.
    EXPECT_EQ(world.client.get("/api/v1/assets/" + forGroup + "/", gwen.token).status, 404);
}

TEST(AssetLists, PublicWorksOnAPrivateBoardAreSeenOnlyByTheBoardsViewers)
{
    // The board is created without public view, so publishing the work is not enough. Alice may
    // view and upload, member may only view, and otto has no access row at all.
    AssetWorld world;
    const Account alice = world.add("alice", "moderator");
    const Account member = world.add("member");
    const Account otto = world.add("otto");
    const std::string board = world.addBoard("内部", false);
    world.giveBoardAccess(board, alice.id, true, true);
    world.giveBoardAccess(board, member.id, true, false);
    const std::string id = AssetWorld::idOf(world.uploaded(alice, "a.vdx", "a", UploadFields().board(board).titled("内部作品")));
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token).status, 200);
    // titles() also expects status 200, so these are successful empty pages and not refusals.
    EXPECT_TRUE(world.titles("/api/v1/assets/?scope=public&page=1&q=&sort=updated", "").empty());
    EXPECT_TRUE(world.titles("/api/v1/assets/?scope=public&page=1&q=&sort=updated", otto.token).empty());
    EXPECT_EQ(world.titles("/api/v1/assets/?scope=public&page=1&q=&sort=updated", member.token),
              std::vector<std::string>{"内部作品"});
    EXPECT_EQ(world.client.get("/api/v1/assets/" + id + "/", otto.token).status, 404);
}

TEST(AssetLists, PagesSearchFiltersAndOrders)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account admin = world.add("admin", "administrator", 0, true);
    const std::string board = world.addBoard("作品");
    const std::string other = world.addBoard("视频");
    std::vector<std::string> ids;
    // The zero padding makes title order agree with numeric order, and keeps "work 01" to "work
    // 09" out of a search for "work 1". ids[i] belongs to the work numbered i + 1.
    for (int i = 1; i <= 25; ++i) {
        const std::string title = std::string("work ") + (i < 10 ? "0" : "") + std::to_string(i);
        ids.push_back(AssetWorld::idOf(
            world.uploaded(alice, title + ".vdx", title, UploadFields().board(board).titled(title))));
    }
    const std::string video =
        AssetWorld::idOf(world.uploaded(alice, "clip.mp4", "clip", UploadFields().board(other).titled("Clip 100%")));
    {
        // Minutes apart, as people upload: the orders do not hang on the clock's resolution.
        Store::Lease lease = world.server.store().connection();
        // Work 01 gets 60,000 ms and work 25 gets 1,500,000 ms.
        for (std::size_t i = 0; i < ids.size(); ++i)
            lease->exec("UPDATE assets SET created_at = ?, updated_at = ? WHERE id = ?",
                        {std::int64_t(i + 1) * 60'000, std::int64_t(i + 1) * 60'000, ids[i]});
        // The clip is the earliest created, at 0, yet the latest updated, at 6,000,000 ms, so
        // sorting by the wrong column would show.
        lease->exec("UPDATE assets SET created_at = 0, updated_at = ? WHERE id = ?", {std::int64_t{100} * 60'000, video});
    }
    const std::string base = "/api/v1/assets/?scope=mine";

    const HttpAnswer first = world.client.get(base + "&page=1&q=work&sort=oldest", alice.token);
    ASSERT_EQ(first.status, 200);
    // The search leaves out the clip, so 25 works match: 20 on the first page and 5 on the second,
    // where next is null.
    EXPECT_EQ(first.object().at("count").as_int64(), 25);
    EXPECT_EQ(first.object().at("results").as_array().size(), 20u);
    EXPECT_FALSE(std::string(first.object().at("next").as_string()).empty());
    const HttpAnswer second = world.client.get(base + "&page=2&q=work&sort=oldest", alice.token);
    EXPECT_EQ(second.object().at("results").as_array().size(), 5u);
    EXPECT_TRUE(second.object().at("next").is_null());
    // A page past the end, zero, a word and a negative number all get the same answer.
    for (const char* page : {"3", "0", "abc", "-1"}) {
        const HttpAnswer beyond = world.client.get(base + "&page=" + page + "&q=work&sort=oldest", alice.token);
        EXPECT_EQ(beyond.status, 404) << page;
        EXPECT_EQ(beyond.code(), "invalid_page") << page;
    }
    // An empty first page is a page.
    EXPECT_EQ(world.client.get(base + "&page=1&q=nothing-like-this&sort=updated", alice.token).status, 200);

    const auto titles = [&](const std::string& query) { return world.titles(base + "&page=1" + query, alice.token); };
    EXPECT_EQ(titles("&q=WORK%201&sort=title").size(), 10u);      // work 10 … work 19, any case
    EXPECT_EQ(titles("&q=100%25&sort=title"), std::vector<std::string>{"Clip 100%"}); // "%" is a character
    EXPECT_EQ(titles("&q=&sort=title&kind=video"), std::vector<std::string>{"Clip 100%"});
    EXPECT_EQ(titles("&q=&sort=title&category=" + other), std::vector<std::string>{"Clip 100%"});
    EXPECT_EQ(titles("&q=work&sort=oldest").front(), "work 01");
    EXPECT_EQ(titles("&q=work&sort=newest").front(), "work 25");
    EXPECT_EQ(titles("&q=&sort=updated").front(), "Clip 100%");
    {
        // The block ends the lease before the next request is sent.
        Store::Lease lease = world.server.store().connection();
        lease->exec("UPDATE assets SET view_count = 7 WHERE id = ?", {ids[11]});
    }
    // ids[11] is the twelfth upload, "work 12".
    EXPECT_EQ(titles("&q=&sort=popular").front(), "work 12");

    // A pinned work leads every order.
    ASSERT_EQ(world.client.post("/api/v1/assets/" + ids[2] + "/pin/", json::object{{"pinned", true}}, admin.token).status, 200);
    // ids[2] is "work 03". Without the pin it would lead none of these orders: work 25 leads by
    // update and creation, work 01 by age and title, and work 12 by views.
    for (const char* sort : {"updated", "newest", "oldest", "popular", "title"})
        EXPECT_EQ(titles(std::string("&q=work&sort=") + sort).front(), "work 03") << sort;
}

TEST(AssetLists, OnlyThePublicListAnswersWithoutSignInAndScopesAreKnown)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    // Everything but scope=public is asked for here without a token, the trash included.
    for (const char* query : {"scope=all", "scope=mine", "scope=shared", "scope=team", "trash=1"}) {
        const HttpAnswer answer = world.client.get(std::string("/api/v1/assets/?") + query + "&page=1&q=");
        EXPECT_EQ(answer.status, 401) << query;
        EXPECT_EQ(answer.code(), "not_authenticated") << query;
    }
    EXPECT_EQ(world.client.get("/api/v1/assets/?scope=everything&page=1", alice.token).code(), "invalid_scope");
    // A missing scope is refused like an unknown one; there is no default for a plain list.
    EXPECT_EQ(world.client.get("/api/v1/assets/?page=1", alice.token).code(), "invalid_scope");
}

} // namespace
} // namespace orvane::server::test
