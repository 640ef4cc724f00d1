// Reading works: their files and frame pages, ratings after a preview, contributions, grants,
// and files sent over an interconnect connection.

#include "AssetFixture.h"

#include "contract/interop/InteropReferences.h"

namespace orvane::server::test {
namespace {

TEST(AssetFiles, TheOriginalIsStreamedUnderItsOwnNameAndDerivedFilesOnlyOnceMade)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const std::string board = world.addBoard("作品");
    // The file name climbs two folders and holds a space and Chinese characters, so one upload
    // tries both the cutting of paths and the encoding in the header.
    const json::object record =
        world.uploaded(alice, "../../灯光 秀.bin", "controller bytes", UploadFields().board(board));
    const std::string base = "/api/v1/assets/" + AssetWorld::idOf(record) + "/files/";
    const std::string version = AssetWorld::versionOf(record);

    const HttpAnswer original = world.client.get(base + "original/?version=" + version, alice.token);
    ASSERT_EQ(original.status, 200);
    EXPECT_EQ(original.body, "controller bytes");
    EXPECT_EQ(original.header("content-type"), "application/octet-stream");
    // The client's name is a label: its last part, never a path, quoted for the header.
    EXPECT_EQ(record.at("current_version").as_object().at("original_name").as_string(), "灯光 秀.bin");
    const std::string disposition = original.header("content-disposition").value_or("");
    // The `filename*` form carries percent-encoded UTF-8, which lets a name with characters
    // outside ASCII travel in a header.
    EXPECT_EQ(disposition, "attachment; filename*=UTF-8''" + percentEncode("灯光 秀.bin"));

    // Entries ending in "=" get the version appended, while the preview is asked for without one.
    // The code "not_ready" tells a file that is still to be made from one that does not exist.
    for (const char* part : {"preview/", "thumbnail/?version=", "package/?version="}) {
        const HttpAnswer early = world.client.get(base + part + (std::string(part).back() == '=' ? version : ""), alice.token);
        EXPECT_EQ(early.status, 404) << part;
        EXPECT_EQ(early.code(), "not_ready") << part;
    }
    // Marks the version ready and gives it these derived files, each with its name, bytes and
    // content type.
    world.finishWork(version, "ready",
                     {{"thumbnail", {"thumbnail png", "image/png"}}, {"preview", {"preview png", "image/png"}},
                      {"package", {"package zip", "application/zip"}}});
    const HttpAnswer thumbnail = world.client.get(base + "thumbnail/?version=" + version, alice.token);
    EXPECT_EQ(thumbnail.body, "thumbnail png");
    EXPECT_EQ(thumbnail.header("content-type"), "image/png");
    const HttpAnswer package = world.client.get(base + "package/?version=" + version, alice.token);
    EXPECT_EQ(package.body, "package zip");
    // The package is named after the original with its ending exchanged: ".bin" becomes ".zip".
    EXPECT_EQ(package.header("content-disposition"), "attachment; filename*=UTF-8''" + percentEncode("灯光 秀.zip"));
    EXPECT_EQ(world.client.get(base + "preview/", alice.token).body, "preview png");

    // Other parts, other works' versions, malformed ids: nothing there.
    EXPECT_EQ(world.client.get(base + "secret/", alice.token).status, 404);
    EXPECT_EQ(world.client.get(base + "original/?version=" + newUuid(), alice.token).status, 404);
    EXPECT_EQ(world.client.get("/api/v1/assets/not-a-uuid/files/original/", alice.token).status, 404);
    // This version exists and belongs to the same owner. Asking for it under the first work must
    // still fail, because version and work do not go together.
    const json::object other = world.uploaded(alice, "b.vdx", "other", UploadFields().board(board));
    EXPECT_EQ(world.client.get(base + "original/?version=" + AssetWorld::versionOf(other), alice.token).status, 404);
}

TEST(AssetFiles, AnyoneMayPreviewAPublicWorkButOnlyMembersDownloadItAndOnlyWhenAllowed)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account bob = world.add("bob");
    const std::string board = world.addBoard("作品");
    const json::object record = world.uploaded(alice, "a.mp4", "video bytes", UploadFields().board(board));
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    world.finishWork(version, "ready", {{"thumbnail", {"jpg", "image/jpeg"}}, {"preview", {"mp4", "video/mp4"}}});
    const std::string base = "/api/v1/assets/" + id + "/files/";

    // A work that is not shared answers 404, so outsiders do not learn that it exists. Once it may
    // be viewed, a refused download is 403, because the work is known by then.
    EXPECT_EQ(world.client.get(base + "preview/").status, 404);
    EXPECT_EQ(world.client.get(base + "original/", bob.token).status, 404);
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token).status, 200);
    EXPECT_EQ(world.client.get(base + "preview/").body, "mp4");
    EXPECT_EQ(world.client.get(base + "thumbnail/?version=" + version).body, "jpg");
    EXPECT_EQ(world.client.get(base + "original/").status, 403);
    EXPECT_EQ(world.client.get(base + "original/", bob.token).status, 403);
    // Sends only the download flag, which is accepted because viewing is already on from the patch
    // before.
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_download", true}}, alice.token).status, 200);
    // Allowing downloads changes nothing for a caller who is not signed in; only Bob, a member,
    // gets the original.
    EXPECT_EQ(world.client.get(base + "original/").status, 403);
    EXPECT_EQ(world.client.get(base + "original/", bob.token).body, "video bytes");

    // A preview is a view, except the owner's own.
    world.client.get(base + "preview/", alice.token);
    world.client.get(base + "preview/", bob.token);
    // The two views are the visitor's successful preview and Bob's. Alice's own preview, the
    // thumbnail, the originals and the preview refused before sharing do not count.
    EXPECT_EQ(world.client.get("/api/v1/assets/" + id + "/", alice.token).object().at("view_count").as_int64(), 2);
}

TEST(AssetFiles, FramePagesAreTheStoredPagesOfTheVersionAskedFor)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account otto = world.add("otto");
    const std::string board = world.addBoard("作品");
    const json::object record = world.uploaded(alice, "show.vdx", "show", UploadFields().board(board));
    const std::string id = AssetWorld::idOf(record);
    const std::string version = AssetWorld::versionOf(record);
    // The stored name holds the pattern and then the page, so this is page 2 of pattern 1, the
    // only page there is.
    world.finishWork(version, "ready",
                     {{"frames/1/2", {R"({"first_frame":512,"frames_rgb_base64":["AAAA"],"durations_ms":[40]})",
                                      "application/json"}}});
    const auto frames = [&](const std::string& query, const std::string& token) {
        return world.client.get("/api/v1/assets/" + id + "/frames/?" + query, token);
    };
    const HttpAnswer page = frames("preview_version=" + version + "&pattern=1&page=2", alice.token);
    ASSERT_EQ(page.status, 200) << page.body;
    // The stored page has no version in it; the service adds the id to its answer.
    EXPECT_EQ(page.object().at("version_id").as_string(), version);
    EXPECT_EQ(page.object().at("first_frame").as_int64(), 512);
    EXPECT_EQ(page.object().at("frames_rgb_base64").as_array().size(), 1u);

    struct Case {
        std::string query;
        std::string token;
        int status;
    };
    // Malformed or impossible numbers are 400, and so is page 3, which was never stored. A version
    // that does not exist is 404, and so is the valid request from callers who may not see the
    // work, so they cannot tell the two apart.
    const std::vector<Case> cases{
        {"preview_version=" + version + "&pattern=1&page=3", alice.token, 400},
        {"preview_version=" + version + "&pattern=0&page=2", alice.token, 400},
        {"preview_version=" + version + "&pattern=-1&page=2", alice.token, 400},
        {"preview_version=" + version + "&pattern=1&page=x", alice.token, 400},
        {"preview_version=abc&pattern=1&page=2", alice.token, 400},
        {"preview_version=" + newUuid() + "&pattern=1&page=2", alice.token, 404},
        {"preview_version=" + version + "&pattern=1&page=2", otto.token, 404},
        {"preview_version=" + version + "&pattern=1&page=2", "", 404},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frames(c.query, c.token).status, c.status) << c.query;
}

TEST(AssetFiles, RatingNeedsAnActualPreviewAndIsNotTheOwners)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account bob = world.add("bob");
    const Account carol = world.add("carol");
    const Account guest = world.add("guest", "guest");
    const std::string board = world.addBoard("作品");
    const json::object record = world.uploaded(alice, "a.png", "png", UploadFields().board(board));
    const std::string id = AssetWorld::idOf(record);
    world.finishWork(AssetWorld::versionOf(record), "ready", {{"preview", {"png", "image/png"}}});
    // Lets the others open the preview, which they must have done before they can rate.
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}}, alice.token).status, 200);
    const std::string path = "/api/v1/assets/" + id + "/rating/";
    const auto canRate = [&](const Account& who) {
        return world.client.get(path, who.token).object().at("can_rate").as_bool();
    };

    // Bob can see the work already, but has not opened its preview yet.
    EXPECT_FALSE(canRate(bob));
    EXPECT_EQ(world.client.post(path, json::object{{"score", 4}}, bob.token).code(), "cannot_rate");
    world.client.get("/api/v1/assets/" + id + "/files/preview/", bob.token);
    world.client.get("/api/v1/assets/" + id + "/files/preview/", carol.token);
    world.client.get("/api/v1/assets/" + id + "/files/preview/", alice.token);
    world.client.get("/api/v1/assets/" + id + "/files/preview/", guest.token);
    EXPECT_TRUE(canRate(bob));
    // Alice and the guest opened the preview just as Bob did, so it is being the owner and being a
    // guest that rules them out.
    EXPECT_FALSE(canRate(alice));
    EXPECT_FALSE(canRate(guest));
    // Below the range, above it, a fraction, text and null. Bob may rate by now, so the refusal
    // can only come from the score.
    for (const json::value& score : {json::value(0), json::value(6), json::value(2.5), json::value("5"), json::value(nullptr)})
        EXPECT_EQ(world.client.post(path, json::object{{"score", score}}, bob.token).code(), "invalid") << score;

    ASSERT_EQ(world.client.post(path, json::object{{"score", 4}}, bob.token).status, 201);
    ASSERT_EQ(world.client.post(path, json::object{{"score", 5}}, bob.token).status, 201); // changed, not added
    ASSERT_EQ(world.client.post(path, json::object{{"score", 2}}, carol.token).status, 201);
    const json::object rating = world.client.get(path, bob.token).object();
    // (5 + 2) / 2 = 3.5 from two ratings. Had Bob's second score been added instead of replacing
    // his first, it would be 11 / 3 from three.
    EXPECT_DOUBLE_EQ(rating.at("average").to_number<double>(), 3.5);
    EXPECT_EQ(rating.at("count").as_int64(), 2);
    EXPECT_EQ(rating.at("my_score").as_int64(), 5);
    // No score of one's own is null and not 0, which is not a score at all.
    EXPECT_TRUE(world.client.get(path, alice.token).object().at("my_score").is_null());
}

TEST(AssetFiles, OnlyTheOwnerOffersAPublicFinishedWorkAsAContribution)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account bob = world.add("bob");
    const std::string board = world.addBoard("作品");
    const json::object record = world.uploaded(alice, "a.vdx", "a", UploadFields().board(board));
    const std::string id = AssetWorld::idOf(record);
    const std::string path = "/api/v1/assets/" + id + "/contribute/";
    const json::object note{{"license_note", "  本人原创，允许社区使用  "}};

    // The work is not eligible yet either, but the answer is "invalid": the note is checked before
    // the work. Three characters are too few and 501 too many.
    EXPECT_EQ(world.client.post(path, json::object{{"license_note", "太短了"}}, alice.token).code(), "invalid");
    EXPECT_EQ(world.client.post(path, json::object{{"license_note", std::string(501, 'x')}}, alice.token).code(), "invalid");
    // The note is fine here, so what is refused is the work, which is neither public nor finished.
    // The steps below remove one obstacle at a time.
    EXPECT_EQ(world.client.post(path, note, alice.token).code(), "not_eligible");
    ASSERT_EQ(world.client.patch("/api/v1/assets/" + id + "/", json::object{{"public_preview", true}, {"public_download", true}},
                                 alice.token).status,
              200);
    EXPECT_EQ(world.client.post(path, note, alice.token).code(), "not_eligible"); // still processing
    world.finishWork(AssetWorld::versionOf(record), "ready");
    // Asked once the work is eligible, so only not being the owner stands in Bob's way. It is 403
    // because the work is public and he can see it.
    EXPECT_EQ(world.client.post(path, note, bob.token).status, 403);
    const HttpAnswer offered = world.client.post(path, note, alice.token);
    ASSERT_EQ(offered.status, 201) << offered.body;
    EXPECT_EQ(offered.object().at("state").as_string(), "pending");
    Store::Lease lease = world.server.store().connection();
    // The note is stored without the spaces around it.
    EXPECT_EQ(lease->queryOne("SELECT license_note FROM asset_contributions WHERE asset_id = ?", {id})->text(0),
              "本人原创，允许社区使用");
}

TEST(AssetFiles, GrantsAreListedSearchedChangedAndRevoked)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    // Registered with a capital letter so that the lookups below can be tried with other
    // spellings.
    const Account grace = world.add("Grace");
    world.add("henry");
    const Account otto = world.add("otto");
    const std::string board = world.addBoard("作品");
    const std::string id = AssetWorld::idOf(world.uploaded(alice, "a.vdx", "a", UploadFields().board(board)));
    const std::string path = "/api/v1/assets/" + id + "/grants/";

    struct Case {
        const char* what;
        json::object body;
        int status;
        const char* code;
    };
    // Every one of these is refused and must leave no grant behind, which the count of 2 further
    // down relies on. Malformed bodies share one code, while an unknown user, the owner and a
    // missing group each have their own.
    const std::vector<Case> cases{
        {"both user and group", {{"username", "henry"}, {"group_id", 1}, {"allow_download", true}}, 400, "invalid_request"},
        {"neither", {{"allow_download", true}}, 400, "invalid_request"},
        {"download right missing", {{"username", "henry"}}, 400, "invalid_request"},
        {"blank user", {{"username", "  "}, {"allow_download", true}}, 400, "invalid_request"},
        {"unknown user", {{"username", "nobody"}, {"allow_download", true}}, 404, "user_not_found"},
        {"the owner", {{"username", "alice"}, {"allow_download", true}}, 400, "invalid_grantee"},
        {"a group where none exist", {{"group_id", 3}, {"allow_download", true}}, 404, "not_found"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = world.client.post(path, c.body, alice.token);
        EXPECT_EQ(answer.status, c.status) << c.what;
        EXPECT_EQ(answer.code(), c.code) << c.what;
    }
    // The body is valid. Otto cannot see the work, so for him its grants do not exist.
    EXPECT_EQ(world.client.post(path, json::object{{"username", "henry"}, {"allow_download", false}}, otto.token).status, 404);

    // The name is trimmed and matched without regard to case, and the answer gives it as
    // registered.
    const HttpAnswer added = world.client.post(path, json::object{{"username", " grace "}, {"allow_download", false}}, alice.token);
    ASSERT_EQ(added.status, 201) << added.body;
    EXPECT_EQ(added.object().at("username").as_string(), "Grace");
    // Granting to the same user again changes the existing grant: the id stays and the download
    // right is switched on.
    const HttpAnswer again = world.client.post(path, json::object{{"username", "GRACE"}, {"allow_download", true}}, alice.token);
    EXPECT_EQ(again.object().at("id"), added.object().at("id"));
    EXPECT_TRUE(again.object().at("allow_download").as_bool());
    ASSERT_EQ(world.client.post(path, json::object{{"username", "henry"}, {"allow_download", false}}, alice.token).status, 201);

    // Grace and Henry, one grant each, although Grace was granted twice.
    const HttpAnswer listed = world.client.get(path + "?page=1&q=", alice.token);
    EXPECT_EQ(listed.object().at("count").as_int64(), 2);
    // The search matches part of a name and ignores case, so "gra" finds Grace but not Henry.
    const json::array found = world.client.get(path + "?page=1&q=gra", alice.token).object().at("results").as_array();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].as_object().at("username").as_string(), "Grace");
    // Grace may see the work but not who else has access, hence 403. Otto does not see the work at
    // all, hence 404.
    EXPECT_EQ(world.client.get(path + "?page=1&q=", grace.token).status, 403);
    EXPECT_EQ(world.client.get(path + "?page=1&q=", otto.token).status, 404);

    const std::string grantPath = path + std::to_string(added.object().at("id").as_int64()) + "/";
    // Holding a grant does not let Grace remove it; that is up to the owner.
    EXPECT_EQ(world.client.del(grantPath, grace.token, json::object{{"note", ""}}).status, 403);
    ASSERT_EQ(world.client.del(grantPath, alice.token, json::object{{"note", ""}}).status, 204);
    EXPECT_EQ(world.client.del(grantPath, alice.token, json::object{{"note", ""}}).status, 404);
    // Revoking works at once: the token Grace already holds no longer opens the work.
    EXPECT_EQ(world.client.get("/api/v1/assets/" + id + "/", grace.token).status, 404);
    // An id that is not a number is treated like a grant that does not exist.
    EXPECT_EQ(world.client.del(path + "abc/", alice.token).status, 404);
}

TEST(AssetFiles, AFileSentOverAConnectionIsReadByItsPartiesAndUploadedOnlyByThem)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account bob = world.add("bob");
    const Account otto = world.add("otto");
    // Joins Alice and Bob; Otto stays outside and serves as the stranger in the checks below.
    const std::string connection = world.connect(alice, bob);

    const json::object record = world.uploaded(alice, "sound.wav", "wave bytes", UploadFields().over(connection));
    const std::string original = "/api/v1/assets/" + AssetWorld::idOf(record) + "/files/original/?version="
        + AssetWorld::versionOf(record);
    // Sent over the connection and not to a board, so the work has no category.
    EXPECT_EQ(record.at("category"), json::value(nullptr));
    // Nobody granted Bob anything. Being a party to the connection is enough for the file, while
    // Otto and a caller without a token get 404.
    EXPECT_EQ(world.client.get(original, bob.token).body, "wave bytes");
    EXPECT_EQ(world.client.get(original, otto.token).status, 404);
    EXPECT_EQ(world.client.get(original).status, 404);
    // The party reads the file, not the work.
    EXPECT_EQ(world.client.get("/api/v1/assets/" + AssetWorld::idOf(record) + "/", bob.token).status, 404);

    // Uploading over a connection is refused openly with 403, whereas reading its files as an
    // outsider gives 404.
    const HttpAnswer stranger = world.upload(otto, "x.wav", "x", UploadFields().over(connection));
    EXPECT_EQ(stranger.status, 403);
    EXPECT_EQ(stranger.code(), "not_party");
}

// A reference handed out over a connection pins a stored version: the peer downloads that
// version's bytes, also after a newer one came; versions the parties may not pass are not there.
TEST(AssetFiles, AReferenceOverAConnectionDownloadsThePinnedVersionsBytes)
{
    AssetWorld world;
    const Account alice = world.add("alice");
    const Account bob = world.add("bob");
    const Account otto = world.add("otto");
    const std::string board = world.addBoard("作品");
    // Alice offers from the source endpoint, and Bob reads the events of the target endpoint.
    const AssetWorld::Link link = world.link(alice, bob);

    const json::object first = world.uploaded(alice, "show.vdx", "first bytes", UploadFields().board(board));
    const std::string work = AssetWorld::idOf(first);
    const std::string pinned = AssetWorld::versionOf(first);
    // Adds a newer version to the same work, so the pinned one is no longer current. Serving the
    // current file by mistake would show up as "second bytes".
    world.uploaded(alice, "show.vdx", "second bytes", UploadFields().of(work));
    const json::object sent = world.uploaded(alice, "sound.wav", "wave bytes", UploadFields().over(link.id));
    const json::object ottos = world.uploaded(otto, "otto.vdx", "otto's bytes", UploadFields().board(board));
    const json::object trashed = world.uploaded(alice, "old.vdx", "old bytes", UploadFields().board(board));
    ASSERT_EQ(world.client.del("/api/v1/assets/" + AssetWorld::idOf(trashed) + "/", alice.token, json::object{{"note", ""}}).status,
              204);

    // Always sent as Alice, with a new command id per call so that no offer passes for a repeat of
    // an earlier one. The reference names only the ids; address, digest, size and file name are
    // filled in by the service.
    const auto offer = [&](const std::string& asset, const std::string& version) {
        return world.client.post(
            connectionPath(link.id, "files/"),
            json::object{{"endpoint_id", link.source},
                         {"command_id", newUuid()},
                         {"purpose", "open"},
                         {"reference", json::object{{"asset_id", asset}, {"version_id", version}, {"component", "design"},
                                                    {"purpose", "open"}}}},
            alice.token);
    };
    // The reference as Bob's program got it with the offer.
    const auto offeredReference = [&] {
        // Reads from the start of the event stream, at most 100 events.
        const json::object events =
            world.client.get("/api/v1/interop/endpoints/" + link.target + "/events/?after_seq=0&limit=100", bob.token)
                .object();
        json::object reference;
        for (const json::value& event : events.at("results").as_array()) {
            // A later offer overwrites an earlier one, so this yields the newest. Without any
            // offer the reference stays empty and the lookups below throw.
            if (event.at("type") == "file.offered")
                reference = event.at("payload").at("reference").as_object();
        }
        return reference;
    };

    const HttpAnswer offered = offer(work, pinned);
    ASSERT_EQ(offered.status, 201) << offered.body;
    const json::object reference = offeredReference();
    EXPECT_EQ(reference.at("original_url"), json::value(referencePath(link.id, work, pinned)));
    EXPECT_EQ(reference.at("sha256"), json::value(sha256Hex("first bytes")));
    // "first bytes" is 11 bytes long; the newer version would give 12.
    EXPECT_EQ(reference.at("byte_size"), 11);
    EXPECT_EQ(reference.at("original_name"), "show.vdx");
    const HttpAnswer download = world.client.get(referencePath(link.id, work, pinned), bob.token);
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, "first bytes");
    // The path alone is not enough: Otto uses the very one that works for Bob.
    EXPECT_EQ(world.client.get(referencePath(link.id, work, pinned), otto.token).status, 404);

    // A file uploaded for this connection passes through it too.
    ASSERT_EQ(offer(AssetWorld::idOf(sent), AssetWorld::versionOf(sent)).status, 201);
    EXPECT_EQ(world.client.get(referencePath(link.id, AssetWorld::idOf(sent), AssetWorld::versionOf(sent)), bob.token).body,
              "wave bytes");

    // References that may not pass. In the third row both ids are fine on their own, and each was
    // offered successfully above in its proper pair, but the version belongs to another work.
    const struct {
        const char* what;
        std::string asset;
        std::string version;
    } hidden[] = {
        {"someone else's work", AssetWorld::idOf(ottos), AssetWorld::versionOf(ottos)},
        {"a work in the trash", AssetWorld::idOf(trashed), AssetWorld::versionOf(trashed)},
        {"a version of another work", work, AssetWorld::versionOf(sent)},
        {"no such version", work, newUuid()},
    };
    for (const auto& c : hidden) {
        // All four get the same status and code, so the answer does not reveal which reason
        // applied.
        const HttpAnswer refused = offer(c.asset, c.version);
        EXPECT_EQ(refused.status, 400) << c.what;
        EXPECT_EQ(refused.code(), "invalid_file") << c.what;
        // The download path is built by hand, as if the offer had been accepted. It must lead
        // nowhere for both parties, even for Alice with her own work from the trash.
        for (const Account* reader : {&bob, &alice})
            EXPECT_EQ(world.client.get(referencePath(link.id, c.asset, c.version), reader->token).status, 404)
                << c.what << " for " << reader->name;
    }
}

} // namespace
} // namespace orvane::server::test
