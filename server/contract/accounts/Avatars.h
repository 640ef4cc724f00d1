#pragma once

#include <cstdint>
#include <string>

namespace orvane::server {

class SqlConnection;

// The address an account's avatar is served at, wherever the account is shown (its own answer,
// the member list, the profile card): the preset's picture, the uploaded picture (its digest in
// the address, so a new picture is a new address), or "" without one. The avatar routes keep it.
std::string avatarUrl(SqlConnection& connection, std::int64_t userId);

} // namespace orvane::server
