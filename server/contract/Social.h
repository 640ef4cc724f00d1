#pragma once

#include "contract/Api.h"
#include "contract/Router.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

// ISO 8601 in UTC with milliseconds ("2026-03-06T09:00:00.000Z"), or to the second for times
// people read as they come ("2026-03-06T09:00:00Z").
std::string isoTime(std::int64_t ms, bool milliseconds = true);

// A number written the one way the client writes ids and cursors: decimal digits, no sign, no
// leading zero, not "0"; nothing for anything else.
std::optional<std::int64_t> canonicalDecimal(std::string_view text);

// A lower-case UUID without braces, as the client writes ids.
bool isCanonicalUuid(std::string_view text);

// Number of Unicode code points of UTF-8 text (the request parser has checked the encoding).
std::size_t codePoints(std::string_view text);
// Without white space (ASCII and the common Unicode spaces) at either end.
std::string_view trimSpaces(std::string_view text);

// The routes of contacts and of the community (growth, shop, orders, notifications).
void addContactsRoutes(Router& router);
void addCommunityRoutes(Router& router);
// Both, for the service's route table.
void addSocialRoutes(Router& router);

} // namespace orvane::server
