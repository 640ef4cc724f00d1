/*
 * Holds the preset avatars as SVG text built into the program, and turns an account's choice into
 * the address its image is served from. The stored row names either a preset or the digest of an
 * uploaded picture: avatarUrl reads the row, avatarUrlOf decides between the two, and an address
 * builder writes the path. An empty string means there is no avatar to show.
 */
#include "contract/accounts/Avatars.h"

#include "store/Store.h"

namespace orvane::server {

namespace {

// Small drawings of our own, one per preset, 64 × 64.
constexpr AvatarPreset kPresets[] = {
    {"spectrum", "光谱",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#e0455a"/><stop offset="0.35" stop-color="#f1b83c"/><stop offset="0.65" stop-color="#3fb37f"/><stop offset="1" stop-color="#4a6fd8"/></linearGradient></defs><circle cx="32" cy="32" r="31" fill="url(#g)"/><circle cx="32" cy="32" r="12" fill="#ffffff" fill-opacity="0.85"/></svg>)svg"},
    {"orbit", "轨道",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><circle cx="32" cy="32" r="31" fill="#1f2c44"/><ellipse cx="32" cy="32" rx="22" ry="9" fill="none" stroke="#8fb3e8" stroke-width="3" transform="rotate(-25 32 32)"/><circle cx="32" cy="32" r="7" fill="#f2d16b"/><circle cx="51" cy="23" r="3.5" fill="#ffffff"/></svg>)svg"},
    {"ocean", "海洋",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#6cc4e8"/><stop offset="1" stop-color="#1c5f9c"/></linearGradient></defs><circle cx="32" cy="32" r="31" fill="url(#g)"/><path d="M6 36 q6.5 -7 13 0 t13 0 t13 0 t13 0" fill="none" stroke="#ffffff" stroke-width="3" stroke-linecap="round"/><path d="M10 46 q5.5 -6 11 0 t11 0 t11 0 t11 0" fill="none" stroke="#d6f0fb" stroke-width="2.5" stroke-linecap="round"/></svg>)svg"},
    {"forest", "森林",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><circle cx="32" cy="32" r="31" fill="#dcefd9"/><path d="M32 10 L48 40 H16 Z" fill="#2f7d4a"/><path d="M20 22 L31 44 H9 Z" fill="#4f9e62"/><rect x="29" y="40" width="6" height="12" fill="#6b4a2f"/></svg>)svg"},
    {"sunset", "日落",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><defs><linearGradient id="g" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#f48c5a"/><stop offset="1" stop-color="#7b3f8c"/></linearGradient></defs><circle cx="32" cy="32" r="31" fill="url(#g)"/><path d="M14 40 a18 18 0 0 1 36 0 Z" fill="#ffd36e"/><rect x="8" y="42" width="48" height="3" rx="1.5" fill="#ffe9b8"/></svg>)svg"},
    {"violet", "紫罗兰",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><circle cx="32" cy="32" r="31" fill="#5b3c99"/><g fill="#c9b2f2"><ellipse cx="32" cy="20" rx="7" ry="10"/><ellipse cx="20" cy="34" rx="10" ry="7"/><ellipse cx="44" cy="34" rx="10" ry="7"/><ellipse cx="32" cy="45" rx="7" ry="9"/></g><circle cx="32" cy="32" r="5" fill="#f6d55c"/></svg>)svg"},
};

} // namespace

std::span<const AvatarPreset> avatarPresets()
{
    // The span views a constant array, so it and pointers to its elements stay valid for the whole
    // run.
    return kPresets;
}

const AvatarPreset* avatarPresetOf(std::string_view code)
{
    for (const AvatarPreset& preset : kPresets) {
        // The match is exact, including case; null tells callers that the code is unknown.
        if (preset.code == code)
            return &preset;
    }
    return nullptr;
}

std::string avatarPictureAddress(std::int64_t userId, const std::string& digest)
{
    // Carries only the first kDigestInAvatarAddress characters, the length the picture route
    // insists on. Another picture gives another digest and so a new address, which gets past
    // cached copies.
    return "/api/v1/me/avatar/picture/" + std::to_string(userId) + "/" + digest.substr(0, kDigestInAvatarAddress) + "/";
}

std::string avatarPresetAddress(std::string_view code)
{
    // "orbit" becomes "/static/core/avatars/orbit.svg". The code is not checked here, so callers
    // look it up first.
    return "/static/core/avatars/" + std::string(code) + ".svg";
}

std::string avatarUrl(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT preset, source_sha256 FROM user_avatars WHERE user_id = ?", {userId});
    if (!row)
        return {};
    // A null digest must become nullopt, since an empty string would still count as a picture and
    // give an address without a digest.
    return avatarUrlOf(userId, row->text(0), row->isNull(1) ? std::nullopt : std::optional<std::string>(row->text(1)));
}

// Needs no connection, so code that has already read both columns can use it without another
// query.
std::string avatarUrlOf(std::int64_t userId, const std::string& preset, const std::optional<std::string>& pictureDigest)
{
    if (pictureDigest)
        return avatarPictureAddress(userId, *pictureDigest);
    // A stored code that is no longer among the presets gives no address rather than one that
    // leads nowhere.
    if (avatarPresetOf(preset))
        return avatarPresetAddress(preset);
    return {};
}

} // namespace orvane::server
