// The account's avatar: one of the preset pictures the service ships, or an uploaded picture
// that the derived-file work crops to the square the user chose.

#include "contract/accounts/AccountRoutes.h"

#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/Avatars.h"
#include "contract/assets/Derivations.h"
#include "store/Store.h"

#include <charconv>
#include <cmath>
#include <fstream>

namespace orvane::server {

namespace {

constexpr std::int64_t kLargestPicture = 8 << 20;
// The 64 KiB on top leave room for the multipart boundaries and the crop fields, so a picture of
// exactly 8 MiB (8,388,608 bytes) can still fit in a body of 8,454,144.
constexpr std::uint64_t kAvatarBodyLimit = (std::uint64_t{8} << 20) + (std::uint64_t{64} << 10);

// The work of an earlier picture goes with it, so its files can be collected.
void dropAvatarWork(SqlConnection& connection, std::int64_t userId)
{
    // Must run before the avatar row is overwritten, since the old subject is known only from that
    // row. A user with no avatar or with a preset has no subject, and nothing is dropped.
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT subject_id FROM user_avatars WHERE user_id = ? AND subject_id IS NOT NULL", {userId});
    if (!row)
        return;
    connection.exec("DELETE FROM derived_files WHERE subject_kind = 'avatar' AND subject_id = ?", {row->text(0)});
    connection.exec("DELETE FROM derivation_jobs WHERE subject_kind = 'avatar' AND subject_id = ?", {row->text(0)});
}

// "image/jpeg", "image/png", "image/webp" by the file's first bytes; "" for anything else.
std::string pictureType(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    // The view covers only the bytes really read: a short file is compared as far as it goes, and
    // one that cannot be opened gives an empty view and so no type.
    const std::string_view bytes(head, static_cast<std::size_t>(in.gcount()));
    if (bytes.starts_with("\xff\xd8\xff"))
        return "image/jpeg";
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return "image/png";
    // The four bytes between the two marks hold the container's length, which differs from file to
    // file, so they are skipped.
    if (bytes.size() == 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP")
        return "image/webp";
    return {};
}

std::optional<double> numberField(const Request& request, std::string_view name)
{
    const std::string text(trimBlanks(request.field(name)));
    double value = 0;
    // The whole text must be one number: "12.5" passes, while "12px" stops at the "p" and gives
    // nothing. The finite test is needed because from_chars also accepts "inf" and "nan".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// "GET /api/v1/me/avatar/".
Reply presets(Services& services, Request& request)
{
    json::array list;
    for (const AvatarPreset& preset : avatarPresets())
        list.push_back(json::object{{"code", preset.code}, {"label", preset.label}});
    Store::Lease lease = services.store.connection();
    // The address is an empty string when the account has chosen no avatar.
    return Reply::json(200, json::object{{"presets", std::move(list)}, {"avatar_url", avatarUrl(*lease, request.caller.userId)}});
}

// "POST /api/v1/me/avatar/": "preset", or "x", "y", "size" and the picture "avatar".
Reply choose(Services& services, Request& request)
{
    const std::int64_t userId = request.caller.userId;
    Store::Lease lease = services.store.connection();
    // A preset sent as a plain field wins over a picture in the same request; a part named
    // "preset" that carries a file name is passed over.
    if (const FormPart* preset = request.part("preset"); preset && !preset->fileName) {
        const std::string code(trimBlanks(preset->value));
        if (!avatarPresetOf(code))
            refuse(400, "头像预设无效。", "invalid_preset");
        const std::string address = avatarPresetAddress(code);
        // Dropping the old work and writing the new choice share one transaction, so a failure
        // between them leaves the earlier avatar whole.
        SqlTransaction transaction(*lease);
        dropAvatarWork(*lease, userId);
        // One row per user, inserted or overwritten. The picture columns must be cleared, because
        // avatarUrlOf prefers a digest to a preset and would go on showing the old picture.
        lease->exec("INSERT INTO user_avatars (user_id, preset, subject_id, source_sha256, crop, updated_at) "
                    "VALUES (?, ?, NULL, NULL, '{}', ?) ON CONFLICT (user_id) DO UPDATE SET preset = excluded.preset, "
                    "subject_id = NULL, source_sha256 = NULL, crop = '{}', updated_at = excluded.updated_at",
                    {userId, code, nowMs()});
        transaction.commit();
        return Reply::json(200, json::object{{"avatar_url", address}});
    }

    const FormPart* picture = request.part("avatar");
    const std::optional<double> x = numberField(request, "x");
    const std::optional<double> y = numberField(request, "y");
    const std::optional<double> size = numberField(request, "size");
    // The code after this reads through all of these pointers and optionals, so it relies on
    // refuse not returning.
    if (!picture || !picture->fileName || !picture->file || !x || !y || !size)
        refuse(400, "缺少头像文件或裁剪范围。", "avatar_missing");
    // The crop is checked against the picture's pixels where it is made.
    if (*x < 0 || *y < 0 || *size < 1 || *x + *size > 1e6 || *y + *size > 1e6)
        refuse(400, "头像裁剪范围超出原图。", "invalid_crop");
    IncomingFile& incoming = *picture->file;
    incoming.finish();
    // The type is judged by the file's own bytes, not by the name or type the client gave.
    if (incoming.size() < 1 || incoming.size() > kLargestPicture || pictureType(incoming.path()).empty())
        refuse(400, "头像须为不超过 8 MiB 的 JPG、PNG 或 WebP。", "invalid_avatar");
    // The file goes to the store before the row that names its digest is written.
    const std::string digest = services.store.keepFile(incoming);
    // A fresh subject for each upload keeps the derived files apart: the same picture sent again
    // with another crop cannot pick up the earlier crop's result.
    const std::string subject = newUuid();
    const json::object crop{{"x", *x}, {"y", *y}, {"size", *size}};
    const std::string address = avatarPictureAddress(userId, digest);
    SqlTransaction transaction(*lease);
    dropAvatarWork(*lease, userId);
    lease->exec("INSERT INTO user_avatars (user_id, preset, subject_id, source_sha256, crop, updated_at) "
                "VALUES (?, NULL, ?, ?, ?, ?) ON CONFLICT (user_id) DO UPDATE SET preset = NULL, "
                "subject_id = excluded.subject_id, source_sha256 = excluded.source_sha256, crop = excluded.crop, "
                "updated_at = excluded.updated_at",
                {userId, subject, digest, compactJson(crop), nowMs()});
    // Queued in the same transaction as the row, so the subject and its job appear together or not
    // at all.
    queueDerivation(*lease, DerivationRequest{"avatar", subject, digest, "avatar", "avatar", crop});
    transaction.commit();
    return Reply::json(200, json::object{{"avatar_url", address}});
}

// "GET /api/v1/me/avatar/picture/{user}/{digest}/": an account's current picture, cropped once
// the work is done (the picture as uploaded until then). Any signed-in account may see avatars:
// they are shown beside names everywhere; the digest in the address changes with the picture.
Reply picture(Services& services, Request& request)
{
    const std::optional<std::int64_t> userId = wholeNumberText(request.params.at(0));
    if (!userId)
        throwNotFound();
    Store::Lease lease = services.store.connection();
    const std::optional<SqlRow> row =
        lease->queryOne("SELECT subject_id, source_sha256 FROM user_avatars WHERE user_id = ? AND source_sha256 IS NOT NULL",
                        {*userId});
    // The length is tested first because starts_with alone would accept a shorter prefix, even an
    // empty one. Comparing with the current digest means the address of a replaced picture is no
    // longer found.
    if (!row || request.params.at(1).size() != kDigestInAvatarAddress || !row->text(1).starts_with(request.params.at(1)))
        throwNotFound();
    std::string sha256 = row->text(1);
    std::string contentType;
    // A finished crop replaces both digest and type; without one the upload's digest stays and the
    // type is left empty, to be read from the file's bytes further down.
    if (const std::optional<DerivedFile> cropped = derivedFile(*lease, "avatar", row->text(0), "avatar")) {
        sha256 = cropped->sha256;
        contentType = cropped->contentType;
    }
    const std::optional<std::filesystem::path> path = services.store.files().find(sha256);
    if (!path)
        throwNotFound();
    if (contentType.empty())
        contentType = pictureType(*path);
    Reply reply = Reply::sendFile(FileReply{*path, static_cast<std::int64_t>(std::filesystem::file_size(*path)), {}},
                                  contentType);
    // The address stays the same when the crop is finished or only the crop changes, so a browser
    // may show the earlier image for up to five minutes. "private" keeps it out of shared caches,
    // as the route needs a sign-in.
    reply.headers.emplace_back("Cache-Control", "private, max-age=300");
    return reply;
}

// "GET /static/core/avatars/{code}.svg".
Reply presetPicture(Services&, Request& request)
{
    const std::string& file = request.params.at(0);
    // The route captures the whole last segment, so the ending is cut off here: "orbit.svg" has 9
    // characters and leaves the first 5, "orbit". A name without the ending is not found.
    const AvatarPreset* preset = file.ends_with(".svg") ? avatarPresetOf(std::string_view(file).substr(0, file.size() - 4)) : nullptr;
    if (!preset)
        throwNotFound();
    Reply reply;
    reply.contentType = "image/svg+xml";
    reply.body = std::string(preset->svg);
    // Presets are part of the program and the same for everyone, so shared caches may keep them
    // for a day.
    reply.headers.emplace_back("Cache-Control", "public, max-age=86400");
    return reply;
}

} // namespace

void addAvatarRoutes(Router& router)
{
    router.add({"GET", "/api/v1/me/avatar/", Access::SignedIn, presets});
    Route upload{"POST", "/api/v1/me/avatar/", Access::SignedIn, choose, false, BodyKind::Multipart, kAvatarBodyLimit};
    router.add(std::move(upload));
    // avatarPictureAddress and avatarPresetAddress write out the paths of this route and the next
    // by hand, so a change here needs the same change there.
    router.add({"GET", "/api/v1/me/avatar/picture/{user}/{digest}/", Access::SignedIn, picture});
    router.add({"GET", "/static/core/avatars/{file}", Access::Anyone, presetPicture});
}

} // namespace orvane::server
