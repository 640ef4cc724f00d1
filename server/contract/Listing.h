#pragma once

#include "contract/Api.h"
#include "store/Database.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

// Times and pages of list answers, as the workspace reads them.

// "2026-03-07T08:00:00.000Z" of milliseconds since the epoch, or to the second
// ("2026-03-07T08:00:00Z") for times people read as they come.
std::string isoTime(std::int64_t ms, bool milliseconds = true);

// Milliseconds since the epoch of "2026-03-07T08:00:00Z" (fractions and "+08:00" offsets allowed);
// nothing for anything else.
std::optional<std::int64_t> parseIsoTime(std::string_view text);

// Lists answer in pages of this many records.
constexpr std::int64_t kPageSize = 20;

// The 1-based page a list asks for ("?page=N", 1 when absent); 404 "invalid_page" for one that
// is no positive number.
std::int64_t requestedPage(const Request& request);

// {"results", "count", "next"} of page `page` of a list of `total` records: "next" is this path
// with the next page, or null on the last page. A page past the end is 404 "invalid_page"
// (page 1 always answers, empty or not).
json::object pageReply(const Request& request, json::array results, std::int64_t total, std::int64_t page,
                       std::int64_t size = kPageSize);
[[noreturn]] void throwInvalidPage();

// A list's query: rows of " FROM ... WHERE ..." (with an optional WITH clause before the
// SELECT), paged as the request asks.
struct ListQuery {
    std::string with;
    std::string from;
    SqlParams params;
    // The number of rows, where the caller knows it without counting them (from a kept total).
    std::optional<std::int64_t> total = {};
    // Keeps the rows where the request's "?q=" (trimmed) is found in one of the columns,
    // ignoring the case of ASCII letters; no "q", no change.
    void search(const Request& request, std::initializer_list<std::string_view> columns);
};
// The page the request asks for: the rows' `columns` in `order`, each made into a record. The
// order should be one an index keeps, so a page reads its own rows and those before or after it
// (whichever end is nearer), never every row; an empty list or a page past its end reads none.
// The order must be total (its last term a unique key) and its terms plain "x", "x ASC" or
// "x DESC": a page past the middle is read in the reversed order.
json::object pageOfRows(SqlConnection& connection, const Request& request, ListQuery query,
                        std::string_view columns, std::string_view order,
                        const std::function<json::value(const SqlRow&)>& record);

// The rows of a whole table that the store keeps counted ("users", "audit_log").
std::int64_t keptTotal(SqlConnection& connection, std::string_view table);

// A LIKE pattern (with ESCAPE '\') that finds the lower-cased `text` anywhere.
std::string containsPattern(std::string_view text);

// UTF-16 code units of UTF-8 text, as the client counts the length of most texts; -1 when it is
// not valid UTF-8.
std::int64_t utf16Length(std::string_view text);
// Unicode code points of UTF-8 text, as the client counts the length of a friend's message; -1
// when it is not valid UTF-8.
std::int64_t codePoints(std::string_view text);
// Whether `text` is valid UTF-8 of at most `units` UTF-16 code units.
bool textFits(std::string_view text, std::int64_t units);
// At most `units` UTF-16 code units of valid UTF-8 text, cut at a character.
std::string cutToUtf16(std::string_view text, std::int64_t units);

// A UUID text (8-4-4-4-12 hexadecimal digits, either case, as the workspace accepts them)
// lower-cased; nothing for anything else.
std::optional<std::string> canonicalUuid(std::string_view text);
// Whether `text` is a UUID as the program writes the ids of contacts and the interconnect:
// lower-case, hyphenated, without braces, not the null UUID.
bool isCanonicalUuid(std::string_view text);

} // namespace orvane::server
