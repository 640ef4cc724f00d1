// Works, pictures and the dashboard, as the client reads them. Seeded through uploads only; the
// stand-in lists what was uploaded in its "all" and "mine" lists for everyone, so the list cases
// here stay within what a single account's own uploads show on both.

#include "AssetFixture.h"
#include "contract/assets/Assets.h"
#include "contract_suite/ContractTarget.h"

namespace orvane::server::test {
namespace {

// Compares the text with what canonicalUuid makes of it, so an id passes only if it is already
// written in that form. An id that would first have to be rewritten counts as a failure.
bool isUuidLowerCase(const std::string& text)
{
    return canonicalUuid(text) == text;
}

// GoogleTest builds a new fixture for each test and runs SetUp before it, so a test starts with a
// board and token of its own making. The tests go through upload() when the work has to succeed
// and call uploadWork() directly when the answer itself, such as a refusal or a replay, is under
// test.
class AssetsContract : public ContractTest {
protected:
    void SetUp() override
    {
        // The base class has to prepare first, since the lines below already use target.
        ContractTest::SetUp();
        board = target->addPublicBoard("作品");
        token = signedInUser("alice");
    }

    // Uploads as alice and returns the parsed answer. The status check is EXPECT because
    // GoogleTest's ASSERT macros return without a value and cannot be used in a function that
    // returns one; after a failure the code therefore still goes on to parse the body.
    json::object upload(const std::string& fileName, const std::string& bytes, UploadFields fields = {})
    {
        // The shared board is filled in only when the caller named neither a category nor an
        // existing work. fields is a copy, so the caller's object is not changed.
        if (fields.category.empty() && fields.assetId.empty())
            fields.board(board);
        const HttpAnswer answer = uploadWork(*client, token, fileName, bytes, fields);
        EXPECT_EQ(answer.status, 201) << answer.body;
        return answer.object();
    }

    // Holds the board's id, not its name: the details test compares it with category.id and checks
    // the name separately.
    std::string board;
    std::string token;
};

TEST_P(AssetsContract, AnUploadAnswersItsWorkAndFixedVersion)
{
    const json::object record = upload("show.vdx", "project bytes", UploadFields().titled("灯光秀"));
    const std::string id = AssetWorld::idOf(record);
    EXPECT_TRUE(isUuidLowerCase(id)) << id;
    const json::object version = record.at("current_version").as_object();
    EXPECT_TRUE(isUuidLowerCase(std::string(version.at("id").as_string())));
    EXPECT_EQ(version.at("kind").as_string(), "project");
    EXPECT_EQ(version.at("number").to_number<std::int64_t>(), 1);

    const HttpAnswer details = client->get("/api/v1/assets/" + id + "/", token);
    ASSERT_EQ(details.status, 200);
    EXPECT_TRUE(details.object().at("permissions").as_object().at("upload_version").as_bool());
    EXPECT_EQ(details.object().at("category").as_object().at("id").as_string(), board);
    EXPECT_EQ(details.object().at("category").as_object().at("name").as_string(), "作品");
    // A freshly made id belongs to no work, so it must answer 404 even to a signed-in user.
    EXPECT_EQ(client->get("/api/v1/assets/" + newUuid() + "/", token).status, 404);
}

TEST_P(AssetsContract, UploadRefusalsAndReplays)
{
    const HttpAnswer noFile = client->postForm("/api/v1/assets/", {{"title", "x", std::nullopt}}, token);
    EXPECT_EQ(noFile.status, 400);
    EXPECT_EQ(noFile.code(), "file_missing");
    // 64 characters is the length of a SHA-256 in hex, so the digest is well formed and simply
    // does not belong to "bytes". The refusal is thus about the mismatch and not about the format.
    const HttpAnswer mismatch =
        uploadWork(*client, token, "a.vdx", "bytes", UploadFields().board(board).digest(std::string(64, 'a')));
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(mismatch.code(), "sha256_mismatch");
    const HttpAnswer anonymous = uploadWork(*client, "", "a.vdx", "bytes", UploadFields().board(board));
    EXPECT_EQ(anonymous.status, 401);

    // Both uploads must carry the same key. Equal bodies mean the second answer names the same
    // work and version as the first, and the header is what tells a replay from a new upload.
    const std::string key = newUuid();
    const HttpAnswer first = uploadWork(*client, token, "a.vdx", "bytes", UploadFields().board(board).keyed(key));
    const HttpAnswer again = uploadWork(*client, token, "a.vdx", "bytes", UploadFields().board(board).keyed(key));
    ASSERT_EQ(first.status, 201);
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(again.header("idempotent-replayed"), "true");
}

TEST_P(AssetsContract, VersionsAreListedNewestFirstAndEachFileIsItsOwn)
{
    const json::object first = upload("show.vdx", "first");
    const std::string id = AssetWorld::idOf(first);
    // Naming the existing work makes this its version 2 instead of a new work, which the number
    // and the two-entry history below confirm.
    const json::object second = upload("show.vdx", "second one", UploadFields().board(board).of(id).titled("show"));
    EXPECT_EQ(second.at("current_version").as_object().at("number").to_number<std::int64_t>(), 2);

    const HttpAnswer history = client->get("/api/v1/assets/" + id + "/versions/?page=1", token);
    ASSERT_EQ(history.status, 200);
    const json::array versions = history.object().at("results").as_array();
    // Fatal because operator[] on the array does not check its index.
    ASSERT_EQ(versions.size(), 2u);
    const json::object newest = versions[0].as_object();
    EXPECT_EQ(newest.at("number").to_number<std::int64_t>(), 2);
    EXPECT_EQ(newest.at("original_name").as_string(), "show.vdx");
    // "second one" has 6 + 1 + 3 = 10 bytes. Size and digest are both taken from the uploaded
    // text, so changing that text means changing the size here too.
    EXPECT_EQ(newest.at("byte_size").to_number<std::int64_t>(), 10);
    EXPECT_EQ(newest.at("sha256").as_string(), sha256Hex("second one"));
    EXPECT_TRUE(newest.at("created_at").is_string());

    const std::string files = "/api/v1/assets/" + id + "/files/";
    // With a version id the older bytes stay reachable; without one, the next line gets the
    // newest. The two texts differ so that a mix-up shows.
    EXPECT_EQ(client->get(files + "original/?version=" + AssetWorld::versionOf(first), token).body, "first");
    EXPECT_EQ(client->get(files + "original/", token).body, "second one");
    EXPECT_EQ(client->get(files + "original/?version=" + newUuid(), token).status, 404);
    // Nothing is made from a fresh upload yet.
    EXPECT_EQ(client->get(files + "preview/", token).status, 404);
    EXPECT_EQ(client->get(files + "thumbnail/?version=" + AssetWorld::versionOf(second), token).status, 404);
}

TEST_P(AssetsContract, TheOwnListPagesAndFindsByTitle)
{
    // 21 works here and one more below make 22. With 20 to a page that gives 20 on page 1, 2 on
    // page 2 and nothing on page 3, so the counts below have to change together with this loop.
    for (int i = 1; i <= 21; ++i)
        upload("w.vdx", "work " + std::to_string(i), UploadFields().titled("作品 " + std::to_string(i)));
    upload("x.vdx", "other", UploadFields().titled("Lamp Show"));
    const HttpAnswer first = client->get("/api/v1/assets/?scope=mine&page=1&q=&sort=updated", token);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.object().at("count").to_number<std::int64_t>(), 22);
    EXPECT_EQ(first.object().at("results").as_array().size(), 20u);
    EXPECT_FALSE(std::string(first.object().at("next").as_string()).empty());
    const HttpAnswer second = client->get("/api/v1/assets/?scope=mine&page=2&q=&sort=updated", token);
    EXPECT_EQ(second.object().at("results").as_array().size(), 2u);
    // The last page has null here and not an empty string, while page 1 carries a non-empty text.
    EXPECT_TRUE(second.object().at("next").is_null());
    // A page past the end is an error with its own code, not an empty list.
    const HttpAnswer beyond = client->get("/api/v1/assets/?scope=mine&page=3&q=&sort=updated", token);
    EXPECT_EQ(beyond.status, 404);
    EXPECT_EQ(beyond.code(), "invalid_page");

    // The query decodes to "lamp SHOW" and must find "Lamp Show", so the search ignores case. The
    // other titles share no word with it, which makes one hit the exact answer.
    const json::array found =
        client->get("/api/v1/assets/?scope=mine&page=1&q=lamp%20SHOW&sort=title", token).object().at("results").as_array();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].as_object().at("title").as_string(), "Lamp Show");
    // The own list needs an account, while the public list on the next line answers without one.
    EXPECT_EQ(client->get("/api/v1/assets/?scope=mine&page=1&q=").code(), "not_authenticated");
    EXPECT_EQ(client->get("/api/v1/assets/?scope=public&page=1&q=").status, 200);
}

TEST_P(AssetsContract, EditsTheTrashAndPins)
{
    const std::string id = AssetWorld::idOf(upload("a.vdx", "a", UploadFields().titled("旧名")));
    const std::string path = "/api/v1/assets/" + id + "/";
    EXPECT_EQ(client->patch(path, json::object{{"title", "新名"}, {"description", "说明"}}, token).status, 200);
    // A text is not accepted in place of a boolean; the next line sends real booleans and passes.
    EXPECT_EQ(client->patch(path, json::object{{"public_preview", "yes"}}, token).code(), "invalid_request");
    EXPECT_EQ(client->patch(path, json::object{{"public_preview", true}, {"public_download", false}}, token).status, 200);
    const json::array mine =
        client->get("/api/v1/assets/?scope=mine&page=1&q=&sort=updated", token).object().at("results").as_array();
    ASSERT_EQ(mine.size(), 1u);
    // The last PATCH named only the two public flags, so finding the new title here shows that
    // fields left out of an edit keep their values.
    EXPECT_EQ(mine[0].as_object().at("title").as_string(), "新名");
    EXPECT_TRUE(mine[0].as_object().at("public_preview").as_bool());

    const std::string admin = signedInUser("root", "administrator");
    // The number 1 is refused as well: pinned has to be a JSON boolean, even from an
    // administrator.
    EXPECT_EQ(client->post(path + "pin/", json::object{{"pinned", 1}}, admin).code(), "invalid_request");
    const HttpAnswer pinned = client->post(path + "pin/", json::object{{"pinned", true}}, admin);
    ASSERT_EQ(pinned.status, 200);
    EXPECT_TRUE(pinned.object().at("is_pinned").as_bool());

    // Deleting moves the work to the trash: it must appear there, vanish from the own list, and
    // come back after the restore.
    EXPECT_EQ(client->del(path, token, json::object{{"note", ""}}).status, 204);
    const json::array trash = client->get("/api/v1/assets/?trash=1&page=1&q=&sort=updated", token).object().at("results").as_array();
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_EQ(trash[0].as_object().at("id").as_string(), id);
    EXPECT_TRUE(client->get("/api/v1/assets/?scope=mine&page=1&q=&sort=updated", token).object().at("results").as_array().empty());
    EXPECT_EQ(client->post(path + "restore/", json::object{{"note", ""}}, token).status, 200);
    EXPECT_EQ(client->get("/api/v1/assets/?scope=mine&page=1&q=&sort=updated", token).object().at("results").as_array().size(), 1u);
    // The work has already left the trash, so a second restore finds nothing to bring back.
    EXPECT_EQ(client->post(path + "restore/", json::object{{"note", ""}}, token).status, 404);
}

TEST_P(AssetsContract, GrantsAreAddedListedAndRevoked)
{
    target->addUser("bob", "password bob");
    const std::string id = AssetWorld::idOf(upload("a.vdx", "a"));
    const std::string path = "/api/v1/assets/" + id + "/grants/";
    // One body for each way to get it wrong: no recipient, a user and a group together, and a
    // recipient without allow_download.
    for (const json::object& body : {json::object{{"allow_download", true}},
                                     json::object{{"username", "bob"}, {"group_id", 2}, {"allow_download", true}},
                                     json::object{{"username", "bob"}}}) {
        const HttpAnswer refused = client->post(path, body, token);
        EXPECT_EQ(refused.status, 400) << json::serialize(body);
        EXPECT_EQ(refused.code(), "invalid_request");
    }
    const HttpAnswer added = client->post(path, json::object{{"username", "bob"}, {"allow_download", true}}, token);
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(added.object().at("username").as_string(), "bob");
    EXPECT_TRUE(added.object().at("allow_download").as_bool());
    const std::int64_t grant = added.object().at("id").to_number<std::int64_t>();

    const json::array listed = client->get(path + "?page=1&q=", token).object().at("results").as_array();
    // A single entry also shows that none of the refused bodies above left a grant behind.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].as_object().at("username").as_string(), "bob");
    EXPECT_EQ(listed[0].as_object().at("id").to_number<std::int64_t>(), grant);
    EXPECT_EQ(client->del(path + std::to_string(grant) + "/", token, json::object{{"note", ""}}).status, 204);
    // Revoking is not repeatable: the grant is gone after the first call, so the same id now
    // answers 404.
    EXPECT_EQ(client->del(path + std::to_string(grant) + "/", token, json::object{{"note", ""}}).status, 404);
}

TEST_P(AssetsContract, RatingsAndContributionsRefuseWhatTheClientWouldNotSend)
{
    const std::string id = AssetWorld::idOf(upload("a.vdx", "a"));
    const std::string path = "/api/v1/assets/" + id + "/";
    const json::object own = client->get(path + "rating/", token).object();
    EXPECT_EQ(own.at("count").to_number<std::int64_t>(), 0);
    EXPECT_TRUE(own.at("my_score").is_null());
    EXPECT_FALSE(own.at("can_rate").as_bool());
    // alice owns this work and may not rate it at all, yet a score of 9 answers "invalid" and a
    // score of 5 "cannot_rate". The score is thus judged before the right to rate.
    EXPECT_EQ(client->post(path + "rating/", json::object{{"score", 9}}, token).code(), "invalid");
    const HttpAnswer ownRating = client->post(path + "rating/", json::object{{"score", 5}}, token);
    EXPECT_EQ(ownRating.status, 403);
    EXPECT_EQ(ownRating.code(), "cannot_rate");
    const HttpAnswer shortNote = client->post(path + "contribute/", json::object{{"license_note", "短"}}, token);
    EXPECT_EQ(shortNote.status, 400);
    EXPECT_EQ(shortNote.code(), "invalid");
}

TEST_P(AssetsContract, AvatarPresetsArePicturedAndChosen)
{
    const HttpAnswer offered = client->get("/api/v1/me/avatar/", token);
    ASSERT_EQ(offered.status, 200);
    std::vector<std::string> codes;
    // Kept in a named local so that the array the loop walks lives until the loop ends.
    const json::object presets = offered.object();
    for (const json::value& preset : presets.at("presets").as_array())
        codes.emplace_back(preset.as_object().at("code").as_string());
    // Comparing vectors checks the order as well as the names, so adding or moving a preset means
    // editing this list.
    EXPECT_EQ(codes, (std::vector<std::string>{"spectrum", "orbit", "ocean", "forest", "sunset", "violet"}));
    for (const std::string& code : codes) {
        // Fetched without a token: the pictures are open to everyone.
        const HttpAnswer picture = client->get("/static/core/avatars/" + code + ".svg");
        EXPECT_EQ(picture.status, 200) << code;
        EXPECT_NE(picture.body.find("<svg"), std::string::npos) << code;
    }
    EXPECT_EQ(client->get("/static/core/avatars/nothing.svg").status, 404);

    const HttpAnswer chosen = client->postForm("/api/v1/me/avatar/", {{"preset", "ocean", std::nullopt}}, token);
    ASSERT_EQ(chosen.status, 200);
    EXPECT_TRUE(std::string(chosen.object().at("avatar_url").as_string()).starts_with("/static/"));
    // This form names neither a preset nor a picture, which has a code of its own.
    const HttpAnswer missing = client->postForm("/api/v1/me/avatar/", {{"x", "1.000000", std::nullopt}}, token);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.code(), "avatar_missing");
}

TEST_P(AssetsContract, TheDashboardIsCompleteAsTheClientChecksIt)
{
    upload("a.vdx", "a");
    const HttpAnswer answer = client->get("/api/v1/dashboard/", token);
    ASSERT_EQ(answer.status, 200);
    const json::object reply = answer.object();
    EXPECT_FALSE(std::string(reply.at("scope_label").as_string()).empty());
    // Only the kind of each value is checked here and below, so the test does not depend on what
    // the server has stored. The key is printed because the checks share one line.
    for (const char* key : {"total", "verified", "pending", "paused", "unverified"})
        EXPECT_TRUE(reply.at("account_stats").as_object().at(key).is_number()) << key;
    for (const char* key : {"resource_count", "trash_count", "public_count", "version_count", "used_bytes", "quota_bytes",
                            "free_bytes", "original_bytes", "derived_bytes"})
        EXPECT_TRUE(reply.at(key).is_number()) << key;
    for (const char* key : {"types", "statuses", "roles", "capacity", "recent_assets"})
        EXPECT_TRUE(reply.at(key).is_array()) << key;
    const json::array days = reply.at("days").as_array();
    ASSERT_EQ(days.size(), 7u);
    // Year, month and day with two separators take 4 + 1 + 2 + 1 + 2 = 10 characters, so a date
    // with a time attached would fail. Only the length is checked.
    for (const json::value& day : days)
        EXPECT_EQ(day.as_object().at("date").as_string().size(), 10u);
    EXPECT_EQ(client->get("/api/v1/dashboard/").status, 401);
}

ORVANE_CONTRACT_SUITE(AssetsContract);

} // namespace
} // namespace orvane::server::test
