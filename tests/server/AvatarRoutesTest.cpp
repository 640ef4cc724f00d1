// Avatars: the shipped presets and an uploaded picture that the derived-file work crops.

#include "AssetFixture.h"

namespace orvane::server::test {
namespace {

// The eight-byte PNG signature followed by plain text. That is enough for these tests, since the
// upload is accepted by its leading bytes and no image is decoded when it is chosen.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "picture body";

// Posts the crop fields followed by the picture as one form. The crop is passed in separately so
// that a test can leave it out or spoil it while the file part stays well formed.
HttpAnswer choosePicture(AssetWorld& world, const Account& account, const std::string& bytes,
                         const std::vector<TestHttpClient::Part>& crop)
{
    std::vector<TestHttpClient::Part> parts = crop;
    parts.push_back({"avatar", bytes, std::string("me.png")});
    return world.client.postForm("/api/v1/me/avatar/", parts, account.token);
}

// The third member of a part is a file name; without one the part is an ordinary form field. The
// numbers travel as text with decimals, and fractions such as 0.5 are allowed for a corner.
const std::vector<TestHttpClient::Part> kCrop{{"x", "12.000000", std::nullopt},
                                              {"y", "0.500000", std::nullopt},
                                              {"size", "64.000000", std::nullopt}};

TEST(Avatars, PresetsAreOfferedServedAndChosen)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const HttpAnswer offered = world.client.get("/api/v1/me/avatar/", alice.token);
    ASSERT_EQ(offered.status, 200);
    const json::array presets = offered.object().at("presets").as_array();
    // A preset added to or removed from the server changes this number.
    ASSERT_EQ(presets.size(), 6u);
    // Follows each offered code to its file, so a preset listed without a shipped picture, or with
    // a wrong type, fails here.
    for (const json::value& preset : presets) {
        const std::string code(preset.as_object().at("code").as_string());
        const HttpAnswer picture = world.client.get("/static/core/avatars/" + code + ".svg");
        EXPECT_EQ(picture.status, 200) << code;
        EXPECT_EQ(picture.header("content-type"), "image/svg+xml") << code;
        EXPECT_TRUE(picture.body.starts_with("<svg")) << code;
    }
    EXPECT_EQ(world.client.get("/static/core/avatars/unknown.svg").status, 404);
    // A known preset under another extension is not found either: the whole file name has to
    // match.
    EXPECT_EQ(world.client.get("/static/core/avatars/ocean.png").status, 404);

    const HttpAnswer chosen = world.client.postForm("/api/v1/me/avatar/", {{"preset", "ocean", std::nullopt}}, alice.token);
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_EQ(chosen.object().at("avatar_url").as_string(), "/static/core/avatars/ocean.svg");
    EXPECT_EQ(world.client.get("/api/v1/auth/me/", alice.token).object().at("avatar_url").as_string(),
              "/static/core/avatars/ocean.svg");
    // The preset is matched against the offered codes, so a value with a path in it is refused
    // rather than resolved.
    EXPECT_EQ(world.client.postForm("/api/v1/me/avatar/", {{"preset", "../ocean", std::nullopt}}, alice.token).code(),
              "invalid_preset");
}

TEST(Avatars, AnUploadedPictureIsQueuedForItsCropAndServedCroppedOnceMade)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account bob = world.add("bob");
    const HttpAnswer chosen = choosePicture(world, alice, kPng, kCrop);
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    const std::string address(chosen.object().at("avatar_url").as_string());
    // The address holds the account's id and the first 16 hex digits of the original picture's
    // SHA-256, so another picture gets another address.
    EXPECT_EQ(address, "/api/v1/me/avatar/picture/" + std::to_string(alice.id) + "/" + sha256Hex(kPng).substr(0, 16) + "/");
    EXPECT_EQ(world.client.get("/api/v1/auth/me/", alice.token).object().at("avatar_url").as_string(), address);

    Store::Lease lease = world.server.store().connection();
    // The values are read by position below: 0 is the subject, 1 the digest, 2 the kind, 3 the
    // options and 4 the status. Changing the column list means changing those numbers too.
    const std::optional<SqlRow> job = lease->queryOne(
        "SELECT subject_id, input_sha256, kind, options, status FROM derivation_jobs WHERE subject_kind = 'avatar'");
    ASSERT_TRUE(job);
    EXPECT_EQ(job->text(1), sha256Hex(kPng));
    EXPECT_EQ(job->text(2), "avatar");
    const json::object crop = json::parse(job->text(3)).as_object();
    // Compared as numbers, because the form's "12.000000" need not be stored with the same
    // spelling.
    EXPECT_DOUBLE_EQ(crop.at("x").to_number<double>(), 12.0);
    EXPECT_DOUBLE_EQ(crop.at("y").to_number<double>(), 0.5);
    EXPECT_DOUBLE_EQ(crop.at("size").to_number<double>(), 64.0);
    EXPECT_EQ(job->text(4), "queued");
    EXPECT_EQ(lease->queryOne("SELECT source_sha256 FROM user_avatars WHERE user_id = ?", {alice.id})->text(0), sha256Hex(kPng));

    // Until the crop is made the picture is shown as it came; then cropped. Signed-in accounts only.
    EXPECT_EQ(world.client.get(address, bob.token).body, kPng);
    // Plays the part of the worker: it reports the queued job's subject as ready with one derived
    // file. From then on the same address serves that file and its type in place of the original.
    world.finishWork(job->text(0), "ready", {{"avatar", {"cropped png", "image/png"}}}, "avatar");
    const HttpAnswer cropped = world.client.get(address, bob.token);
    EXPECT_EQ(cropped.body, "cropped png");
    EXPECT_EQ(cropped.header("content-type"), "image/png");
    EXPECT_EQ(world.client.get(address).status, 401);
    // The right account with a digest part that is not its current picture's, so the digest in the
    // address is really checked.
    EXPECT_EQ(world.client.get("/api/v1/me/avatar/picture/" + std::to_string(alice.id) + "/0000000000000000/", bob.token).status,
              404);

    // A new choice replaces the picture, its address and its work.
    ASSERT_EQ(world.client.postForm("/api/v1/me/avatar/", {{"preset", "forest", std::nullopt}}, alice.token).status, 200);
    EXPECT_EQ(world.client.get(address, bob.token).status, 404);
    EXPECT_FALSE(lease->queryOne("SELECT 1 FROM derivation_jobs WHERE subject_kind = 'avatar'"));
    EXPECT_FALSE(lease->queryOne("SELECT 1 FROM derived_files WHERE subject_kind = 'avatar'"));
    // The row of the account stays and only its picture digest is cleared, which is why the row is
    // dereferenced and then tested for null.
    EXPECT_TRUE(lease->queryOne("SELECT source_sha256 FROM user_avatars WHERE user_id = ?", {alice.id})->isNull(0));
    EXPECT_EQ(world.client.get("/api/v1/auth/me/", alice.token).object().at("avatar_url").as_string(),
              "/static/core/avatars/forest.svg");
}

TEST(Avatars, PicturesAndCropsAreCheckedBeforeAnythingIsKept)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    // The length 12 is given because the size field contains zero bytes, at which a plain literal
    // would be cut off: 4 bytes "RIFF", 4 of size and 4 "WEBP".
    const std::string webp = std::string("RIFF\x10\0\0\0WEBP", 12) + "VP8 ";
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<TestHttpClient::Part> crop;
        const char* code; // "" for accepted
    };
    // The codes divide the faults. A crop field that is absent or is not a finite number gives
    // "avatar_missing"; numbers that can be read but make no usable square give "invalid_crop".
    // The large file starts as a valid PNG and has 8,388,608 bytes plus the 20 of kPng, so its
    // size is the reason for the refusal.
    const std::vector<Case> cases{
        {"a png", kPng, kCrop, ""},
        {"a jpeg", "\xff\xd8\xff\xe0 jpeg", kCrop, ""},
        {"a webp", webp, kCrop, ""},
        {"a gif", "GIF89a....", kCrop, "invalid_avatar"},
        {"empty", "", kCrop, "invalid_avatar"},
        {"over 8 MiB", kPng + std::string(8 << 20, 'x'), kCrop, "invalid_avatar"},
        {"no crop", kPng, {}, "avatar_missing"},
        {"crop not a number", kPng, {{"x", "left", std::nullopt}, {"y", "0", std::nullopt}, {"size", "5", std::nullopt}}, "avatar_missing"},
        {"negative corner", kPng, {{"x", "-1", std::nullopt}, {"y", "0", std::nullopt}, {"size", "5", std::nullopt}}, "invalid_crop"},
        {"empty square", kPng, {{"x", "0", std::nullopt}, {"y", "0", std::nullopt}, {"size", "0.5", std::nullopt}}, "invalid_crop"},
        {"infinite", kPng, {{"x", "inf", std::nullopt}, {"y", "0", std::nullopt}, {"size", "5", std::nullopt}}, "avatar_missing"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = choosePicture(world, alice, c.bytes, c.crop);
        // Refused rows compare the code alone, so their status is not fixed by this test.
        if (std::string(c.code).empty())
            EXPECT_EQ(answer.status, 200) << c.what << ": " << answer.body;
        else
            EXPECT_EQ(answer.code(), c.code) << c.what;
    }
    // The form is incomplete as well, yet the answer is 401: the sign-in is checked before the
    // fields.
    EXPECT_EQ(world.client.postForm("/api/v1/me/avatar/", {{"x", "1", std::nullopt}}, "").status, 401);
}

} // namespace
} // namespace orvane::server::test
