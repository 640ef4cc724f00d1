// Uploading works and versions: what is checked, how a file is classified, what is queued, and
// the idempotent replay a retrying client relies on.

#include "AssetFixture.h"

#include "contract/assets/Assets.h"
#include "contract/catalog/Catalog.h"

#include <functional>

namespace orvane::server::test {
namespace {

// Uploads works and versions over HTTP and checks both the answer and what was stored. Each test
// builds its own AssetWorld, so counts and ids never carry over from one to the next. Where the
// answer cannot show an effect, such as a queued job, an audit entry or a row that must not
// appear, the test leases a connection and reads the tables itself. The processing of a file is
// not run here: finishWork puts a version into a given state with given derived files. The last
// test wraps a connection to make such a change land in the middle of a read.
TEST(AssetUpload, ANewWorkIsKeptQueuedForItsDerivedFilesAndAnsweredWithItsVersion)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    const std::string bytes = "vdx container bytes";
    // The upper case suffix and the padded title are deliberate: the kind must still come out as
    // project, the title must lose its outer spaces, and the original name must keep its case.
    const json::object record = world.uploaded(alice, "show.VDX", bytes, UploadFields().board(board).titled("  灯光秀  "));

    const std::string id = AssetWorld::idOf(record);
    const std::string versionId = AssetWorld::versionOf(record);
    // Equal to its own lower case form, so the id holds no upper case letters.
    EXPECT_EQ(id, lowerAscii(id));
    EXPECT_EQ(versionId, lowerAscii(versionId));
    EXPECT_EQ(record.at("title").as_string(), "灯光秀");
    EXPECT_EQ(record.at("category").as_object().at("id").as_string(), board);
    EXPECT_EQ(record.at("owner").as_object().at("id").as_int64(), alice.id);
    const json::object version = record.at("current_version").as_object();
    EXPECT_EQ(version.at("kind").as_string(), "project");
    EXPECT_EQ(version.at("status").as_string(), "queued");
    EXPECT_EQ(version.at("number").as_int64(), 1);
    EXPECT_EQ(version.at("original_name").as_string(), "show.VDX");
    EXPECT_EQ(version.at("byte_size").as_int64(), static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(version.at("sha256").as_string(), sha256Hex(bytes));
    // Nothing has been derived while the version is still queued, so each flag starts out false.
    for (const char* flag : {"has_thumbnail", "has_preview", "has_package"})
        EXPECT_FALSE(version.at(flag).as_bool()) << flag;
    const json::object permissions = record.at("permissions").as_object();
    for (const char* right : {"download", "edit", "delete", "upload_version"})
        EXPECT_TRUE(permissions.at(right).as_bool()) << right;

    // The answer does not show the job, so it is read from its table. It finds its input by digest
    // and carries the kind and the original name with it.
    Store::Lease lease = world.server.store().connection();
    const std::optional<SqlRow> job = lease->queryOne(
        "SELECT status, input_sha256, kind, input_name FROM derivation_jobs WHERE subject_kind = 'version' AND subject_id = ?",
        {versionId});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->text(0), "queued");
    EXPECT_EQ(job->text(1), sha256Hex(bytes));
    EXPECT_EQ(job->text(2), "project");
    EXPECT_EQ(job->text(3), "show.VDX");
    // Stored files are looked up by the digest of their content, not by name.
    EXPECT_TRUE(world.server.store().files().find(sha256Hex(bytes)));
    // The audit entry names the work by its trimmed title, not by the text that was sent.
    EXPECT_TRUE(lease->queryOne("SELECT 1 FROM audit_log WHERE action = '上传作品' AND target = '灯光秀' AND actor_id = ?",
                                {alice.id}));
}

TEST(AssetUpload, TheKindFollowsTheSuffixAndOnlyBoardTypesGoOnBoards)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    // An upload that goes to no board needs a connection between two members to go over.
    const std::string connection = world.connect(alice, world.add("bob"));
    struct Case {
        const char* file;
        bool onBoard;
        const char* kind;   // "" when refused
        const char* status; // of the new version
    };
    // Suffixes count without regard to case (c.MP4 is a video), and a missing one is refused like
    // an unknown one. Off a board the rule is looser: h.wav is taken as a plain file, but its
    // status is unsupported and not queued, whereas i.vdx is a project on either path.
    const std::vector<Case> cases{
        {"a.vd", true, "project", "queued"},       {"b.zkt", true, "project", "queued"},
        {"c.MP4", true, "video", "queued"},        {"d.jpeg", true, "image", "queued"},
        {"e.bin", true, "controller", "queued"},   {"f.zip", true, "controller", "queued"},
        {"g.txt", true, "", ""},                   {"noSuffix", true, "", ""},
        {"h.wav", false, "file", "unsupported"},   {"i.vdx", false, "project", "queued"},
    };
    for (const Case& c : cases) {
        // Exactly one of category and connection is set, so each case tests one destination.
        UploadFields fields;
        if (c.onBoard)
            fields.category = board;
        else
            fields.connection = connection;
        const HttpAnswer answer = world.upload(alice, c.file, std::string("bytes of ") + c.file, fields);
        // The kind is a C string, so it is made a std::string to test its content and not its
        // pointer.
        if (std::string(c.kind).empty()) {
            EXPECT_EQ(answer.status, 400) << c.file;
            EXPECT_EQ(answer.code(), "unsupported_type") << c.file;
            continue;
        }
        // Fatal, because the lines below read fields that an error answer would not have.
        ASSERT_EQ(answer.status, 201) << c.file << ": " << answer.body;
        const json::object version = answer.object().at("current_version").as_object();
        EXPECT_EQ(version.at("kind").as_string(), c.kind) << c.file;
        EXPECT_EQ(version.at("status").as_string(), c.status) << c.file;
    }
}

TEST(AssetUpload, TheTypesTheFileTypeListOffersAreTheTypesTaken)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    // Before an administrator loads types, the kinds the program offers.
    const json::array offered = world.client.get("/api/v1/file-types/", alice.token).object().at("results").as_array();
    ASSERT_EQ(offered.size(), 4u);
    EXPECT_EQ(offered[0].at("kind").as_string(), "project");
    // Compared as a whole array, so the order of the suffixes counts as well.
    EXPECT_EQ(offered[0].at("allowed_extensions"), (json::array{"vdx", "vd", "zkt"}));
    // Taken under the built-in types; the same suffix is refused further down, once the loaded
    // types list only vdx.
    EXPECT_EQ(world.upload(alice, "a.vd", "vd bytes", UploadFields().board(board)).status, 201);

    // Loaded straight into the running server's services, so the requests that follow must see the
    // new types without a restart. The loaded set replaces the built-in one: png was offered in
    // neither entry and is refused below.
    importCatalog(world.server.services(), json::parse(R"({"file_types": [
        {"kind": "project", "label": "工程", "allowed_extensions": ["vdx"], "max_bytes": 10},
        {"kind": "video", "label": "视频", "allowed_extensions": ["mp4"], "is_active": false}]})").as_object());
    const json::array loaded = world.client.get("/api/v1/file-types/", alice.token).object().at("results").as_array();
    // Both loaded entries are listed, although video is inactive; being inactive shows in the
    // refusal of e.mp4.
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].at("effective_max_bytes").as_int64(), 10);
    struct Case {
        const char* file;
        std::string bytes;
        int status;
        const char* code;
    };
    // The limit is inclusive: "ten bytes!" is exactly 10 bytes and is taken, "eleven byte" is 11
    // and gets 413. An accepted upload is expected to have an empty error code.
    for (const Case& c : {Case{"b.vdx", "ten bytes!", 201, ""}, Case{"c.vdx", "eleven byte", 413, "file_too_large"},
                          Case{"d.vd", "vd", 400, "unsupported_type"}, Case{"e.mp4", "mp4", 400, "unsupported_type"},
                          Case{"f.png", "png", 400, "unsupported_type"}}) {
        const HttpAnswer answer = world.upload(alice, c.file, c.bytes, UploadFields().board(board));
        EXPECT_EQ(answer.status, c.status) << c.file << ": " << answer.body;
        EXPECT_EQ(answer.code(), c.code) << c.file;
    }
}

TEST(AssetUpload, RefusalsSayWhyAndKeepNothing)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account bob = world.add("bob");
    const Account guest = world.add("guest", "guest");
    const Account unconfirmed = world.add("unconfirmed");
    const Account full = world.add("full");
    {
        Store::Lease lease = world.server.store().connection();
        // Set directly in the table, to turn an ordinary member into one whose address is not
        // confirmed.
        lease->exec("UPDATE users SET email_verified = 0 WHERE id = ?", {unconfirmed.id});
    }
    // With this quota the 20 bytes uploaded below fit. The 12 bytes of the quota case then make
    // 32, which is over 30.
    world.setQuota(full.id, 30);
    const std::string board = world.addBoard("作品");
    const std::string hidden = world.addBoard("私人", false);
    const std::string viewOnly = world.addBoard("只读", false);
    // Alice may see this board but not upload to it, which gives 403; the hidden board, which she
    // cannot see at all, answers 404 like an unknown one.
    world.giveBoardAccess(viewOnly, alice.id, true, false);
    const json::object bobs = world.uploaded(bob, "bob.vdx", "bob's", UploadFields().board(board));
    const json::object bobsPrivate = world.uploaded(bob, "bob2.vdx", "bob's private", UploadFields().board(board));
    // Opening the preview lets alice see this work, so her attempt to add a version is answered
    // with 403. Bob's other work stays private and answers 404, which does not reveal that it
    // exists.
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + AssetWorld::idOf(bobs) + "/", json::object{{"public_preview", true}},
                                 bob.token).status,
              200);
    world.uploaded(full, "first.vdx", std::string(20, 'f'), UploadFields().board(board));

    struct Case {
        const char* what;
        Account who;
        std::string file;
        UploadFields fields;
        int status;
        const char* code;
    };
    // Each case departs from a valid upload in one respect, so the code that comes back points to
    // that one check.
    const std::vector<Case> cases{
        {"digest differs", alice, "a.vdx", UploadFields().board(board).digest(std::string(64, '0')), 400, "sha256_mismatch"},
        {"no digest", alice, "a.vdx", UploadFields().board(board).digest(""), 400, "sha256_missing"},
        {"no board and no connection", alice, "a.vdx", UploadFields(), 400, "category_required"},
        {"board id not a uuid", alice, "a.vdx", UploadFields().board("board-1"), 400, "invalid_category"},
        {"unknown board", alice, "a.vdx", UploadFields().board(newUuid()), 404, "not_found"},
        {"board the uploader cannot see", alice, "a.vdx", UploadFields().board(hidden), 404, "not_found"},
        {"board the uploader may only see", alice, "a.vdx", UploadFields().board(viewOnly), 403, "board_upload_forbidden"},
        {"version of someone else's work", alice, "a.vdx", UploadFields().board(board).of(AssetWorld::idOf(bobs)), 403,
         "upload_version_forbidden"},
        {"version of someone else's private work", alice, "a.vdx",
         UploadFields().board(board).of(AssetWorld::idOf(bobsPrivate)), 404, "not_found"},
        {"version of an unknown work", alice, "a.vdx", UploadFields().board(board).of(newUuid()), 404, "not_found"},
        {"connection id not a uuid", alice, "a.vdx", UploadFields().over("abc"), 400, "invalid_connection"},
        {"a guest", guest, "a.vdx", UploadFields().board(board), 403, "upload_not_allowed"},
        {"an address not confirmed", unconfirmed, "a.vdx", UploadFields().board(board), 403, "upload_not_allowed"},
        {"over the quota", full, "a.vdx", UploadFields().board(board), 413, "quota_exceeded"},
    };
    Store::Lease lease = world.server.store().connection();
    // Counted after the setup uploads, so only what the refused cases might add can change the
    // number.
    const std::int64_t before = lease->queryOne("SELECT COUNT(*) FROM asset_versions")->integer(0);
    for (const Case& c : cases) {
        const HttpAnswer answer = world.upload(c.who, c.file, "eleven bytes", c.fields);
        EXPECT_EQ(answer.status, c.status) << c.what << ": " << answer.body;
        EXPECT_EQ(answer.code(), c.code) << c.what;
    }
    EXPECT_EQ(lease->queryOne("SELECT COUNT(*) FROM asset_versions")->integer(0), before);

    // A form without its file part, and an empty file.
    const HttpAnswer noFile = world.client.postForm("/api/v1/assets/", {{"title", "x", std::nullopt}}, alice.token);
    EXPECT_EQ(noFile.code(), "file_missing");
    EXPECT_EQ(world.upload(alice, "a.vdx", "", UploadFields().board(board)).code(), "empty_file");
}

// The room an account's own answer names is its quota less what its works take, originals and
// derived files alike, in use or in the trash, as works come, change, go and change hands.
TEST(AssetUpload, TheRoomLeftFollowsWhatTheWorksTakeAsTheyComeChangeAndGo)
{
    AssetWorld world;
    // An administrator, because the last step deletes mia's account with this token and her works
    // then count against ada.
    const Account ada = world.add("ada", "administrator", 0, true);
    const Account mia = world.add("mia");
    constexpr std::int64_t kQuota = 100'000;
    world.setQuota(ada.id, kQuota);
    world.setQuota(mia.id, kQuota);
    const std::string board = world.addBoard("作品");
    // Summed from the rows themselves, as nothing kept would.
    const auto summed = [&](std::int64_t owner) {
        Store::Lease lease = world.server.store().connection();
        // SUM over no rows is NULL, so COALESCE turns it into 0 for an account without works.
        // Neither part filters on the trash, so works there are counted too. The owner is bound
        // twice, once for the originals and once for the derived files.
        return lease
            ->queryOne("SELECT (SELECT COALESCE(SUM(v.byte_size), 0) FROM asset_versions v JOIN assets a ON a.id = "
                       "v.asset_id WHERE a.owner_id = ?) + (SELECT COALESCE(SUM(d.byte_size), 0) FROM derived_files d "
                       "JOIN asset_versions v ON d.subject_kind = 'version' AND d.subject_id = v.id JOIN assets a ON "
                       "a.id = v.asset_id WHERE a.owner_id = ?)",
                       {owner, owner})
            ->integer(0);
    };
    const auto room = [&](const Account& who) {
        const HttpAnswer answer = world.client.get("/api/v1/auth/me/", who.token);
        EXPECT_EQ(answer.status, 200) << answer.body;
        // On a failed request -1 is returned, so the comparison fails with the step's name instead
        // of the test stopping on a missing field.
        return answer.status == 200 ? answer.object().at("max_upload_bytes").as_int64() : -1;
    };
    // Filled in by the early steps and read by later ones, which capture them by reference. The
    // steps therefore only work in the order listed.
    std::string work;
    std::string version;
    struct Step {
        const char* what;
        std::function<void()> act;
        std::int64_t miaUses; // -1: mia is gone
        std::int64_t adaUses;
    };
    // Mia's use runs 3000, then 3000 + 2000 = 5000, then 5000 + 700 + 300 = 6000 with the derived
    // files. The expected values are running totals, so a step put in between changes the numbers
    // of those after it.
    const std::vector<Step> steps{
        {"nothing yet", [] {}, 0, 0},
        {"a work", [&] {
             const json::object record = world.uploaded(mia, "show.vdx", std::string(3000, 'a'), UploadFields().board(board));
             work = AssetWorld::idOf(record);
         }, 3000, 0},
        {"its second version", [&] {
             version = AssetWorld::versionOf(
                 world.uploaded(mia, "show-2.vdx", std::string(2000, 'b'), UploadFields().board(board).of(work)));
         }, 5000, 0},
        {"its derived files", [&] {
             world.finishWork(version, "done", {{"thumbnail", {std::string(700, 't'), "image/png"}},
                                                {"preview", {std::string(300, 'p'), "application/json"}}});
         }, 6000, 0},
        {"a derived file made anew, smaller", [&] {
             // Only the thumbnail is given, so it replaces the old one and the preview stays: 6000
             // - 700 + 100 = 5400.
             world.finishWork(version, "done", {{"thumbnail", {std::string(100, 'u'), "image/png"}}});
         }, 5400, 0},
        {"the work in the trash", [&] {
             // The use stays at 5400, since a work in the trash keeps its room until it is really
             // gone.
             ASSERT_EQ(world.client.del("/api/v1/assets/" + work + "/", mia.token).status, 204);
         }, 5400, 0},
        {"a work of another account", [&] {
             world.uploaded(ada, "other.vdx", std::string(1000, 'c'), UploadFields().board(board));
         }, 5400, 1000},
        {"mia's account deleted, her works handed over", [&] {
             // With delete_resources false the works are kept and change owner. Ada ends with her
             // own 1000 and mia's 5400, which is 6400, even though mia's work is in the trash at
             // that point.
             const HttpAnswer answer = world.client.post("/api/v1/team/" + std::to_string(mia.id) + "/delete/",
                                                         json::object{{"delete_resources", false}, {"confirmation", "mia"}}, ada.token);
             // Fatal only within this step's lambda: the loop goes on to compare ada's totals,
             // which then fail as well.
             ASSERT_EQ(answer.status, 200) << answer.body;
         }, -1, 6400},
    };
    for (const Step& step : steps) {
        step.act();
        // Once her account is deleted there is no answer of mia's to compare, so only ada's side
        // is checked.
        if (step.miaUses >= 0) {
            EXPECT_EQ(summed(mia.id), step.miaUses) << step.what;
            // The room the server reports must agree with the sum over the rows. After the second
            // version, for example, it is 100000 - 5000 = 95000.
            EXPECT_EQ(room(mia), kQuota - step.miaUses) << step.what;
        }
        EXPECT_EQ(summed(ada.id), step.adaUses) << step.what;
        EXPECT_EQ(room(ada), kQuota - step.adaUses) << step.what;
    }
}

TEST(AssetUpload, ANewVersionBecomesCurrentAndTheHistoryListsEveryVersionNewestFirst)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    const json::object first = world.uploaded(alice, "show.vdx", "first", UploadFields().board(board));
    const std::string id = AssetWorld::idOf(first);
    // Naming the existing work makes this upload a version of it and not a work of its own, which
    // the equal ids below confirm.
    const json::object second =
        world.uploaded(alice, "show-2.vdx", "second", UploadFields().board(board).of(id).titled("灯光秀"));
    EXPECT_EQ(AssetWorld::idOf(second), id);
    EXPECT_EQ(second.at("current_version").as_object().at("number").as_int64(), 2);
    EXPECT_NE(AssetWorld::versionOf(second), AssetWorld::versionOf(first));

    const HttpAnswer history = world.client.get("/api/v1/assets/" + id + "/versions/?page=1", alice.token);
    ASSERT_EQ(history.status, 200) << history.body;
    const json::array versions = history.object().at("results").as_array();
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[0].as_object().at("number").as_int64(), 2);
    EXPECT_EQ(versions[0].as_object().at("original_name").as_string(), "show-2.vdx");
    // The older entry is recognised by the digest of its own bytes, so a history that repeated the
    // current file would fail here.
    EXPECT_EQ(versions[1].as_object().at("sha256").as_string(), sha256Hex("first"));
    EXPECT_TRUE(versions[1].as_object().at("created_at").is_string());
    // Both versions fit on the first page, so there is no next one.
    EXPECT_TRUE(history.object().at("next").is_null());

    // The old version's file stays downloadable by its id.
    const HttpAnswer old = world.client.get(
        "/api/v1/assets/" + id + "/files/original/?version=" + AssetWorld::versionOf(first), alice.token);
    EXPECT_EQ(old.status, 200);
    EXPECT_EQ(old.body, "first");
}

TEST(AssetUpload, ARepeatedKeyAnswersTheFirstUploadOnceMore)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    const std::string key = newUuid();
    const HttpAnswer first = world.upload(alice, "a.vdx", "same bytes", UploadFields().board(board).keyed(key));
    // Same account, key, bytes and fields as before: a client that never received the first answer
    // would send exactly this.
    const HttpAnswer again = world.upload(alice, "a.vdx", "same bytes", UploadFields().board(board).keyed(key));
    ASSERT_EQ(first.status, 201);
    EXPECT_EQ(again.status, 201);
    // A second run would have made a work with another id, so an equal body shows that the first
    // answer was kept and sent again. The header lets the client tell a replay from a new upload.
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
    Store::Lease lease = world.server.store().connection();
    // The world started empty, so a count of 1 means that the repeat stored no second work.
    EXPECT_EQ(lease->queryOne("SELECT COUNT(*) FROM assets")->integer(0), 1);
}

TEST(AssetUpload, ARetryAfterTheServiceStoppedMidUploadIsRunNotRefusedAsInProgress)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    const std::string key = newUuid();
    {
        // What an upload that was running when the service was killed leaves behind.
        Store::Lease lease = world.server.store().connection();
        // The row claims the key for this account and route but holds no answer yet: status 0 and
        // an empty body.
        lease->exec("INSERT INTO idempotent_replies (user_id, idem_key, fingerprint, status, content_type, body, "
                    "created_at) VALUES (?, ?, 'POST /api/v1/assets/', 0, '', ?, ?)",
                    {alice.id, key, SqlBlob{}, nowMs()});
    }
    // Uses the same key as the leftover row. A 201 shows that the claim neither blocks the upload
    // nor is replayed as if it were an answer.
    const HttpAnswer retry = world.upload(alice, "a.vdx", "bytes", UploadFields().board(board).keyed(key));
    EXPECT_EQ(retry.status, 201) << retry.body;
    // Sent a third time, the key now answers with the body of the retry, so the unfinished row has
    // given way to a real reply.
    EXPECT_EQ(world.upload(alice, "a.vdx", "bytes", UploadFields().board(board).keyed(key)).body, retry.body);
}

TEST(AssetUpload, FinishedWorkShowsInTheVersionRecord)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("控制器");
    // The metadata sent here must still be in the record after processing, next to the values that
    // the package adds.
    const json::object record = world.uploaded(alice, "scene.bin", "controller bytes",
                                               UploadFields().board(board).meta(R"({"controller_model":"C-1"})"));
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    // Called without files, this only moves the version on to processing.
    world.finishWork(version, "processing");
    EXPECT_EQ(world.client.get("/api/v1/assets/" + id + "/", alice.token)
                  .object().at("current_version").as_object().at("status").as_string(),
              "processing");

    world.finishWork(version, "ready", {{"thumbnail", {"png bytes", "image/png"}}, {"package", {"zip bytes", "application/zip"}}});
    const json::object current =
        world.client.get("/api/v1/assets/" + id + "/", alice.token).object().at("current_version").as_object();
    EXPECT_EQ(current.at("status").as_string(), "ready");
    EXPECT_TRUE(current.at("has_thumbnail").as_bool());
    // No preview was among the files, so its flag stays false even though the version is ready.
    EXPECT_FALSE(current.at("has_preview").as_bool());
    EXPECT_TRUE(current.at("has_package").as_bool());
    const json::object metadata = current.at("metadata").as_object();
    EXPECT_EQ(metadata.at("controller_model").as_string(), "C-1");
    // "zip bytes" is 9 bytes long; the size and digest come from the stored package, not from
    // anything the uploader sent.
    EXPECT_EQ(metadata.at("package_byte_size").as_int64(), 9);
    EXPECT_EQ(metadata.at("package_sha256").as_string(), sha256Hex("zip bytes"));
}

// A connection that runs `between` once, right after the first statement that reads derived files.
class InterposedConnection : public SqlConnection {
public:
    // The inner connection is held by reference and must outlive this object.
    InterposedConnection(SqlConnection& inner, std::function<void()> between)
        : inner_(inner), between_(std::move(between))
    {
    }
    std::int64_t exec(std::string_view sql, const SqlParams& params) override { return inner_.exec(sql, params); }
    std::vector<SqlRow> query(std::string_view sql, const SqlParams& params) override
    {
        // The rows are fetched before the hook runs, so the caller gets the state from before the
        // change while its next statement comes after it.
        std::vector<SqlRow> rows = inner_.query(sql, params);
        if (between_ && sql.find("derived_files") != std::string_view::npos)
            std::exchange(between_, nullptr)();
        return rows;
    }
    void script(std::string_view sql) override { inner_.script(sql); }
    // Transactions and read snapshots are passed on unchanged, so whatever protection the reading
    // code asks for takes effect on the real connection.
    void begin() override { inner_.begin(); }
    void commit() override { inner_.commit(); }
    void rollback() override { inner_.rollback(); }
    bool inTransaction() const override { return inner_.inTransaction(); }
    void beginRead() override { inner_.beginRead(); }
    void endRead() override { inner_.endRead(); }
    std::size_t preparedStatements() const override { return inner_.preparedStatements(); }
    // Tells whether the hook has been used up; it would also be true if no hook had been given.
    bool fired() const { return !between_; }

private:
    SqlConnection& inner_;
    std::function<void()> between_;
};

// The work may end while a version is being read (a client polls for it): a version read as
// ready is read with every file that work made.
TEST(AssetUpload, AVersionReadAsItsWorkEndsIsNeverReadyWithoutItsFiles)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("工程");
    const std::string version =
        AssetWorld::versionOf(world.uploaded(alice, "show.vdx", "project bytes", UploadFields().board(board)));
    Store::Lease lease = world.server.store().connection();
    // While the version is being read, its work ends: it becomes ready and gains all three files
    // right after the first look at the derived files.
    InterposedConnection reading(*lease, [&] {
        world.finishWork(version, "ready",
                         {{"thumbnail", {"png bytes", "image/png"}},
                          {"preview", {"{}", "application/json"}},
                          {"package", {"zip bytes", "application/zip"}}});
    });
    // The version is found first and its record is built from it second, both through the wrapped
    // connection, so the change can fall between any of the statements involved.
    const json::object during = versionJson(reading, *findVersion(reading, version));
    // Without this check the test could pass with no change having happened during the read, for
    // instance if the table were no longer queried by that name.
    ASSERT_TRUE(reading.fired());
    // Two outcomes are right: the earlier status, whatever the flags say, or ready with all three
    // files. Only ready with a file missing is wrong, because a client that polls would stop there
    // and not ask again.
    if (during.at("status").as_string() == "ready") {
        for (const char* flag : {"has_thumbnail", "has_preview", "has_package"})
            EXPECT_TRUE(during.at(flag).as_bool()) << flag << ": " << json::serialize(during);
    }
    // A read made afterwards on the plain connection must show the finished state, which proves
    // that the change made during the first read was really stored.
    const json::object after = versionJson(*lease, *findVersion(*lease, version));
    EXPECT_EQ(after.at("status").as_string(), "ready");
    for (const char* flag : {"has_thumbnail", "has_preview", "has_package"})
        EXPECT_TRUE(after.at(flag).as_bool()) << flag;
}

} // namespace
} // namespace orvane::server::test
