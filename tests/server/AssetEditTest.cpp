// Changing works: content and sharing, the trash and back, pins and processing again.

#include "AssetFixture.h"

namespace orvane::server::test {
namespace {

std::string auditNote(AssetWorld& world, const std::string& action)
{
    Store::Lease lease = world.server.store().connection();
    const std::optional<SqlRow> row =
        lease->queryOne("SELECT note FROM audit_log WHERE action = ? ORDER BY id DESC LIMIT 1", {action});
    return row ? row->text(0) : "<none>";
}

TEST(AssetEdits, ContentEditsAreCheckedAndSharingOffKeepsGrants)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account grace = world.add("grace");
    const std::string board = world.addBoard("作品");
    const std::string id = AssetWorld::idOf(world.uploaded(alice, "a.vdx", "a", UploadFields().board(board)));
    const std::string path = "/api/v1/assets/" + id + "/";

    struct Case {
        const char* what;
        json::object body;
        int status;
    };
    const std::string title160(160, 'x');
    std::string wide;
    for (int i = 0; i < 80; ++i)
        wide += "\xF0\x9F\x92\xA1"; // 80 characters outside the basic plane: 160 UTF-16 units
    // Titles are limited by UTF-16 units. `wide` is 320 bytes and would fail a count of bytes;
    // with one more letter it is only 81 characters and would pass a count of characters.
    // Accepting the first and refusing the second rules out both.
    const std::vector<Case> cases{
        {"title of 160", {{"title", title160}, {"description", ""}}, 200},
        {"title of 161", {{"title", title160 + "x"}}, 400},
        {"160 units of wide characters", {{"title", wide}}, 200},
        {"161 units", {{"title", wide + "x"}}, 400},
        {"blank title", {{"title", "   "}}, 400},
        {"title not text", {{"title", 5}}, 400},
        {"description of 3000", {{"description", std::string(3000, 'd')}}, 200},
        {"description of 3001", {{"description", std::string(3001, 'd')}}, 400},
        {"flag as text", {{"public_preview", "true"}}, 400},
        {"nothing known", {{"colour", "red"}}, 400},
        {"empty body", {}, 400},
    };
    // All cases go to the same work, and the accepted ones change it. The edit that follows
    // therefore sets title and description anew.
    for (const Case& c : cases)
        EXPECT_EQ(world.client.patch(path, c.body, alice.token).status, c.status) << c.what;

    // Spaces around a title are dropped before it is stored.
    const HttpAnswer edited = world.client.patch(path, json::object{{"title", "  新名称 "}, {"description", "说明"}}, alice.token);
    ASSERT_EQ(edited.status, 200);
    EXPECT_EQ(edited.object().at("title").as_string(), "新名称");
    EXPECT_EQ(edited.object().at("description").as_string(), "说明");

    // Download for everyone only goes with viewing for everyone.
    const json::object downloadOnly =
        world.client.patch(path, json::object{{"public_download", true}}, alice.token).object();
    // Viewing is still off here, so the download flag stays off in the answer. The next patch
    // switches both on in one request.
    EXPECT_FALSE(downloadOnly.at("public_download").as_bool());
    const json::object both =
        world.client.patch(path, json::object{{"public_preview", true}, {"public_download", true}}, alice.token).object();
    EXPECT_TRUE(both.at("public_preview").as_bool());
    EXPECT_TRUE(both.at("public_download").as_bool());
    EXPECT_EQ(auditNote(world, "分享设置"), "公开浏览 开 · 允许下载 开");

    // Granted while sharing is open. Once both flags are off again, the grant is the only thing
    // that can still let Grace in, and it must keep its download right.
    ASSERT_EQ(world.client.post(path + "grants/", json::object{{"username", "grace"}, {"allow_download", true}}, alice.token).status, 201);
    const json::object closed =
        world.client.patch(path, json::object{{"public_preview", false}, {"public_download", false}}, alice.token).object();
    EXPECT_FALSE(closed.at("public_preview").as_bool());
    const HttpAnswer granted = world.client.get(path, grace.token);
    EXPECT_EQ(granted.status, 200);
    EXPECT_TRUE(granted.object().at("permissions").as_object().at("download").as_bool());
}

TEST(AssetEdits, TheTrashTakesAReasonForOthersWorkAndGivesTheWorkBack)
{
    AssetWorld world;
    const Account lead = world.add("lead", "moderator");
    // Olga is added with the moderator's id, and the moderator may later remove her work. Grace
    // holds only a grant to it and may not.
    const Account olga = world.add("olga", "member", lead.id);
    const Account grace = world.add("grace");
    const std::string board = world.addBoard("作品");
    const std::string id =
        AssetWorld::idOf(world.uploaded(olga, "a.vdx", "bytes", UploadFields().board(board).titled("灯光秀")));
    const std::string path = "/api/v1/assets/" + id + "/";
    ASSERT_EQ(world.client.post(path + "grants/", json::object{{"username", "grace"}, {"allow_download", true}}, olga.token).status, 201);

    EXPECT_EQ(world.client.del(path, grace.token, json::object{{"note", "不喜欢"}}).status, 403);
    // A note of spaces counts as no reason and gets its own code, while a note that is not text is
    // a malformed request.
    const HttpAnswer noReason = world.client.del(path, lead.token, json::object{{"note", "  "}});
    EXPECT_EQ(noReason.status, 400);
    EXPECT_EQ(noReason.code(), "note_required");
    EXPECT_EQ(world.client.del(path, lead.token, json::object{{"note", 5}}).code(), "invalid_request");
    ASSERT_EQ(world.client.del(path, lead.token, json::object{{"note", "违反版块规则"}}).status, 204);
    EXPECT_EQ(auditNote(world, "移入回收站"), "违反版块规则");
    {
        // The entry has to name both sides, the moderator as actor and the owner as subject, with
        // the work's title as target. The lease goes back at the end of the block, before more
        // requests are made.
        Store::Lease lease = world.server.store().connection();
        EXPECT_TRUE(lease->queryOne("SELECT 1 FROM audit_log WHERE action = '移入回收站' AND actor_id = ? AND "
                                    "subject_user_id = ? AND target = '灯光秀'",
                                    {lead.id, olga.id}));
    }

    // Gone from every list and from the grantee; in the trash of those who answer for it.
    EXPECT_TRUE(world.titles("/api/v1/assets/?scope=mine&page=1&q=", olga.token).empty());
    // Even the owner gets 404 on the work's own path now, although the trash list still shows it
    // to her and its file can still be read.
    EXPECT_EQ(world.client.get(path, olga.token).status, 404);
    EXPECT_EQ(world.client.get(path + "files/original/", grace.token).status, 404);
    // A work already in the trash cannot be removed a second time, so this is a 404 and not
    // another 204.
    EXPECT_EQ(world.client.del(path, lead.token, json::object{{"note", "again"}}).status, 404);
    const json::object inTrash =
        world.client.get("/api/v1/assets/?trash=1&page=1&q=&sort=updated", olga.token).object().at("results").as_array()[0].as_object();
    EXPECT_TRUE(inTrash.at("permissions").as_object().at("delete").as_bool());
    EXPECT_TRUE(inTrash.at("deleted_at").is_string());
    EXPECT_EQ(world.client.get(path + "files/original/", olga.token).body, "bytes");

    // Grace is told that nothing is there, not that she may not restore it.
    EXPECT_EQ(world.client.post(path + "restore/", json::object{{"note", ""}}, grace.token).status, 404);
    // An owner restoring her own work may leave the note empty.
    const HttpAnswer restored = world.client.post(path + "restore/", json::object{{"note", ""}}, olga.token);
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.object().at("title").as_string(), "灯光秀");
    EXPECT_EQ(world.titles("/api/v1/assets/?scope=mine&page=1&q=", olga.token), std::vector<std::string>{"灯光秀"});
    // The grant outlived the stay in the trash: Grace reads the file again without a new one.
    EXPECT_EQ(world.client.get(path + "files/original/", grace.token).status, 200);
    // The work has left the trash, so a second restore finds nothing.
    EXPECT_EQ(world.client.post(path + "restore/", json::object{{"note", ""}}, olga.token).status, 404);
}

TEST(AssetEdits, OwnersDeleteOnBoardsThatLetThemAndPinsAreForModerators)
{
    AssetWorld world;
    const Account admin = world.add("admin", "administrator", 0, true);
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("内部", false);
    {
        // Alice may view, upload and download on this board, but the last column denies her
        // deleting her own works.
        Store::Lease lease = world.server.store().connection();
        lease->exec("INSERT INTO board_access (board_id, user_id, can_view, can_upload, can_download, can_delete_own) "
                    "VALUES (?, ?, 1, 1, 1, 0)",
                    {board, alice.id});
    }
    const std::string id = AssetWorld::idOf(world.uploaded(alice, "a.vdx", "a", UploadFields().board(board)));
    const std::string path = "/api/v1/assets/" + id + "/";
    // The permission shown in the record must agree with what the service enforces. The refusal is
    // 403 and not 404, since she can see the work.
    EXPECT_FALSE(world.client.get(path, alice.token).object().at("permissions").as_object().at("delete").as_bool());
    EXPECT_EQ(world.client.del(path, alice.token).status, 403);

    EXPECT_EQ(world.client.post(path + "pin/", json::object{{"pinned", true}}, alice.token).status, 403);
    // The administrator may pin, so only the text in place of a true or false can cause this
    // refusal, just as only the role can cause the one before.
    EXPECT_EQ(world.client.post(path + "pin/", json::object{{"pinned", "yes"}}, admin.token).code(), "invalid_request");
    const HttpAnswer pinned = world.client.post(path + "pin/", json::object{{"pinned", true}}, admin.token);
    ASSERT_EQ(pinned.status, 200);
    EXPECT_TRUE(pinned.object().at("is_pinned").as_bool());
    EXPECT_TRUE(world.client.get(path, alice.token).object().at("is_pinned").as_bool());
    EXPECT_EQ(auditNote(world, "置顶作品"), "");
}

TEST(AssetEdits, RetryQueuesAFailedVersionAgainAndNothingElse)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account otto = world.add("otto");
    const std::string board = world.addBoard("作品");
    // The frame rate sent along here is what the last check looks for in the job after the retry.
    const json::object record = world.uploaded(alice, "a.vd", "a", UploadFields().board(board).meta(R"({"fps":25})"));
    const std::string path = "/api/v1/assets/" + AssetWorld::idOf(record) + "/retry/";
    const std::string version = AssetWorld::versionOf(record);

    // The version has not failed yet, so even its owner cannot queue it again.
    EXPECT_EQ(world.client.post(path, json::object{}, alice.token).code(), "not_failed");
    world.finishWork(version, "failed");
    // Asked while a retry would succeed for the owner, so the 404 is due to who asks and not to
    // the state of the version.
    EXPECT_EQ(world.client.post(path, json::object{}, otto.token).status, 404);
    const HttpAnswer retried = world.client.post(path, json::object{}, alice.token);
    // 202 because the work is only queued at this point, not processed.
    EXPECT_EQ(retried.status, 202);
    EXPECT_EQ(retried.object().at("status").as_string(), "queued");
    Store::Lease lease = world.server.store().connection();
    // Jobs are found by the version's id, not the work's. The retried job must be queued and still
    // carry the options of the upload.
    const std::optional<SqlRow> job = lease->queryOne(
        "SELECT status, options FROM derivation_jobs WHERE subject_kind = 'version' AND subject_id = ?", {version});
    EXPECT_EQ(job->text(0), "queued");
    EXPECT_EQ(json::parse(job->text(1)).as_object().at("fps").as_int64(), 25);
}

} // namespace
} // namespace orvane::server::test
