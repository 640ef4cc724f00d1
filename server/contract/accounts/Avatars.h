#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::server {

class SqlConnection;

// A preset picture the service ships, by its code.
struct AvatarPreset {
    std::string_view code;
    std::string_view label;
    std::string_view svg;
};

// The presets, in the order the client lists them.
std::span<const AvatarPreset> avatarPresets();
// Nothing for a code that names no preset.
const AvatarPreset* avatarPresetOf(std::string_view code);

// Characters of an uploaded picture's digest in its address: a new picture, a new address.
inline constexpr std::size_t kDigestInAvatarAddress = 16;
std::string avatarPictureAddress(std::int64_t userId, const std::string& digest);
std::string avatarPresetAddress(std::string_view code);

// The address an account's avatar is served at, wherever the account is shown (its own answer,
// the member list, the profile card): the preset's picture, the uploaded picture (its digest in
// the address, so a new picture is a new address), or "" without one.
std::string avatarUrl(SqlConnection& connection, std::int64_t userId);
// The same from the account's row of avatars read with the rest of the account (preset NULL and
// no picture: no row).
std::string avatarUrlOf(std::int64_t userId, const std::string& preset, const std::optional<std::string>& pictureDigest);

} // namespace orvane::server
