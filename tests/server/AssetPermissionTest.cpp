// Every route of works, pictures and the dashboard, walked as each kind of caller: what each may
// do with a member's private work that is shared with one other member (who may not download it).

#include "AssetFixture.h"

#include <array>
#include <functional>

namespace orvane::server::test {
namespace {

// Sends one request for each pairing of route and caller and compares the status code with a
// table. PermissionWorld creates the accounts and makes works on demand; each table row holds a
// function that prepares the call and the status expected from each role. The role values tie
// these together: they index the accounts, the printed names and the expected statuses, so a role
// added or moved here must be added or moved in all three. RoleCount has to stay last, since it
// sizes the arrays and ends the loop over callers.
enum Role { Anonymous, Outsider, Grantee, Manager, Administrator, Owner, RoleCount };
constexpr const char* kRoleNames[] = {"anonymous", "outsider", "grantee", "manager", "administrator", "owner"};

struct Work {
    std::string id;
    std::string version;
    // Id of the grantee's grant, kept as text because the revoke row puts it into a path.
    std::string grant;
    // Ends in a slash, so a route suffix such as "files/preview/" is appended as it is.
    std::string path() const { return "/api/v1/assets/" + id + "/"; }
};

class PermissionWorld : public AssetWorld {
public:
    PermissionWorld()
    {
        // No account is added for Anonymous; its slot keeps its default value and the test sends
        // an empty token instead.
        accounts[Administrator] = add("admin", "administrator", 0, true);
        accounts[Manager] = add("lead", "moderator");
        // The manager must exist before this line, because the owner is created with the manager's
        // id.
        accounts[Owner] = add("olga", "member", accounts[Manager].id);
        accounts[Grantee] = add("grace");
        accounts[Outsider] = add("otto");
        board = addBoard("作品");
    }

    // A private work of the owner, shared with the grantee, whose processing failed after making
    // every derived file; in the trash when asked.
    Work work(bool trashed = false)
    {
        Work made;
        // The new uuid makes the bytes of each work different, so no two works made here share
        // their content.
        const json::object record = uploaded(accounts[Owner], "w.vdx", "work " + newUuid(), UploadFields().board(board));
        made.id = idOf(record);
        made.version = versionOf(record);
        // The path is built from the id, so made.id has to be set before this request. The grant
        // refuses downloads, which is why the grantee gets 403 for the original and the package
        // but 200 for the preview.
        const HttpAnswer grant = client.post(made.path() + "grants/", json::object{{"username", "grace"}, {"allow_download", false}},
                                             accounts[Owner].token);
        made.grant = std::to_string(grant.object().at("id").as_int64());
        // A failed status gives the retry row something to retry, while the files let the
        // download, preview and frame rows answer 200 for the same work.
        finishWork(made.version, "failed",
                   {{"thumbnail", {"png", "image/png"}}, {"preview", {"{}", "application/json"}},
                    {"package", {"zip", "application/zip"}},
                    {"frames/0/0", {R"({"first_frame":0,"frames_rgb_base64":["AAAA"],"durations_ms":[40]})", "application/json"}},
                    {"packed/layout", {"layout bytes", "application/octet-stream"}},
                    {"packed/frames/0/0", {"page bytes", "application/octet-stream"}}});
        if (trashed) {
            // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
            // function returns a Work.
            EXPECT_EQ(client.del(made.path(), accounts[Owner].token, json::object{{"note", ""}}).status, 204);
        }
        return made;
    }

    std::array<Account, RoleCount> accounts;
    std::string board;
};

TEST(AssetPermissions, EachRouteAnswersEachCallerAsItsRoleAllows)
{
    PermissionWorld world;
    TestHttpClient& http = world.client;
    const Work shared = world.work();
    // Gives the owner an uploaded picture, whose address row D4 then asks for as each caller.
    const HttpAnswer avatar = http.postForm("/api/v1/me/avatar/",
                                            {{"x", "0", std::nullopt}, {"y", "0", std::nullopt}, {"size", "1", std::nullopt},
                                             {"avatar", std::string("\x89PNG\r\n\x1a\n", 8), std::string("a.png")}},
                                            world.accounts[Owner].token);
    const std::string avatarUrl(avatar.object().at("avatar_url").as_string());

    using Call = std::function<HttpAnswer(const std::string& token)>;
    struct Row {
        const char* route;
        std::function<Call()> prepare; // a call on the state it needs (a fresh work where it changes one)
        std::array<int, RoleCount> expected; // anonymous, outsider, grantee, manager, administrator, owner
    };
    // Turns a call on a work into a row's prepare function. With fresh unset each caller meets the
    // same shared work; with it set, each prepare makes a new one.
    const auto on = [&](std::function<HttpAnswer(const Work&, const std::string&)> call, bool fresh = false,
                        bool trashed = false) {
        return [&world, &shared, call, fresh, trashed]() -> Call {
            const Work work = fresh ? world.work(trashed) : shared;
            // The work is copied into the call, since the local one is gone once prepare returns.
            return [call, work](const std::string& token) { return call(work, token); };
        };
    };
    const auto get = [&](std::string suffix) {
        // The suffix is captured by value, as the parameter ends with get while the row keeps the
        // lambda; http outlives the rows.
        return on([&http, suffix](const Work& w, const std::string& token) {
            std::string target = w.path() + suffix;
            // The count 9 is the length of "{version}". Only the first occurrence is replaced, and
            // suffixes without it, such as "rating/", pass unchanged.
            if (const std::size_t at = target.find("{version}"); at != std::string::npos)
                target.replace(at, 9, w.version);
            return http.get(target, token);
        });
    };
    const auto fixed = [&](std::function<HttpAnswer(const std::string&)> call) {
        // For routes that concern no particular work: prepare has nothing to set up and hands back
        // the same call each time.
        return [call]() -> Call { return call; };
    };
    const std::vector<Row> rows{
        {"C1 upload a version",
         on([&](const Work& w, const std::string& token) {
             // The call is handed only a token, so the other account fields are filled with
             // placeholders.
             const Account caller{0, "", token};
             return world.upload(caller, "w.vdx", "v2", UploadFields().board(world.board).of(w.id));
         },
            true),
         {401, 404, 403, 403, 403, 201}},
        {"C2 list all", fixed([&](const std::string& token) { return http.get("/api/v1/assets/?scope=all&page=1&q=", token); }),
         {401, 200, 200, 200, 200, 200}},
        {"C3 details", get(""), {401, 404, 200, 200, 200, 200}},
        {"C4 edit",
         on([&](const Work& w, const std::string& token) { return http.patch(w.path(), json::object{{"title", "改"}}, token); }),
         {401, 404, 403, 200, 200, 200}},
        {"C5 to the trash",
         on([&](const Work& w, const std::string& token) { return http.del(w.path(), token, json::object{{"note", "理由"}}); }, true),
         {401, 404, 403, 204, 204, 204}},
        {"C6 restore",
         on([&](const Work& w, const std::string& token) {
             // The grantee gets 404 here and not 403: a shared work is hidden from them once it is
             // in the trash.
             return http.post(w.path() + "restore/", json::object{{"note", ""}}, token);
         },
            true, true),
         {401, 404, 404, 200, 200, 200}},
        {"C7 pin",
         on([&](const Work& w, const std::string& token) { return http.post(w.path() + "pin/", json::object{{"pinned", true}}, token); }),
         {401, 404, 403, 403, 200, 403}},
        {"C8 retry",
         on([&](const Work& w, const std::string& token) { return http.post(w.path() + "retry/", json::object{}, token); }, true),
         {401, 404, 403, 202, 202, 202}},
        {"C9 versions", get("versions/?page=1"), {401, 404, 200, 200, 200, 200}},
        {"C10 original", get("files/original/?version={version}"), {404, 404, 403, 200, 200, 200}},
        {"C11 package", get("files/package/?version={version}"), {404, 404, 403, 200, 200, 200}},
        {"C12 preview", get("files/preview/"), {404, 404, 200, 200, 200, 200}},
        {"C13 thumbnail", get("files/thumbnail/?version={version}"), {404, 404, 200, 200, 200, 200}},
        {"C14 frames", get("frames/?preview_version={version}&pattern=0&page=0"), {404, 404, 200, 200, 200, 200}},
        {"packed layout", get("packed/layout/?version={version}"), {404, 404, 200, 200, 200, 200}},
        {"packed frames", get("packed/frames/?preview_version={version}&pattern=0&page=0"), {404, 404, 200, 200, 200, 200}},
        {"C15 rating", get("rating/"), {401, 404, 200, 200, 200, 200}},
        {"C16 rate after a preview",
         on([&](const Work& w, const std::string& token) {
             // The preview is fetched with the same token first, so that the caller has seen the
             // work before rating it. The shared work will do, because each role rates it only
             // once.
             http.get(w.path() + "files/preview/", token);
             return http.post(w.path() + "rating/", json::object{{"score", 3}}, token);
         }),
         {401, 404, 201, 201, 201, 403}},
        {"C17 contribute a private work",
         on([&](const Work& w, const std::string& token) {
             // No caller succeeds, the owner included (409), so the shared work stays private for
             // the rows after this one.
             return http.post(w.path() + "contribute/", json::object{{"license_note", "本人原创作品，允许社区使用"}}, token);
         }),
         {401, 404, 403, 403, 403, 409}},
        {"C18 grants", get("grants/?page=1&q="), {401, 404, 403, 200, 200, 200}},
        {"C19 grant",
         on([&](const Work& w, const std::string& token) {
             // Otto is the outsider. Granting him the shared work would let him see it and break
             // the 404 expected of him in other rows, hence a fresh work.
             return http.post(w.path() + "grants/", json::object{{"username", "otto"}, {"allow_download", false}}, token);
         },
            true),
         {401, 404, 403, 201, 201, 201}},
        {"C20 revoke",
         on([&](const Work& w, const std::string& token) {
             // Each caller needs a grant that still exists; on one shared work the manager's 204
             // would leave the administrator nothing to revoke.
             return http.del(w.path() + "grants/" + w.grant + "/", token, json::object{{"note", ""}});
         },
            true),
         {401, 404, 403, 204, 204, 204}},
        {"D1 presets", fixed([&](const std::string& token) { return http.get("/api/v1/me/avatar/", token); }),
         {401, 200, 200, 200, 200, 200}},
        {"D3 preset picture", fixed([&](const std::string& token) { return http.get("/static/core/avatars/orbit.svg", token); }),
         {200, 200, 200, 200, 200, 200}},
        {"D4 the owner's picture", fixed([&](const std::string& token) { return http.get(avatarUrl, token); }),
         {401, 200, 200, 200, 200, 200}},
        {"D2 choose a preset",
         fixed([&](const std::string& token) {
             // Changes the caller's own picture, the owner's too, so this row comes after D4,
             // which reads the picture the owner uploaded.
             return http.postForm("/api/v1/me/avatar/", {{"preset", "sunset", std::nullopt}}, token);
         }),
         {401, 200, 200, 200, 200, 200}},
        {"E18 dashboard", fixed([&](const std::string& token) { return http.get("/api/v1/dashboard/", token); }),
         {401, 200, 200, 200, 200, 200}},
    };
    for (const Row& row : rows) {
        for (int role = 0; role < RoleCount; ++role) {
            // Prepared inside the role loop, so a row with fresh set makes six works, one for each
            // caller, and no caller sees what another has changed.
            const Call call = row.prepare();
            const std::string token = role == Anonymous ? std::string() : world.accounts[static_cast<std::size_t>(role)].token;
            const HttpAnswer answer = call(token);
            // A mismatch does not end the test, so one run reports each wrong pairing with its
            // route, role and answer body.
            EXPECT_EQ(answer.status, row.expected[static_cast<std::size_t>(role)])
                << row.route << " as " << kRoleNames[role] << ": " << answer.body;
        }
    }
}

} // namespace
} // namespace orvane::server::test
