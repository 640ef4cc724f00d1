/*
 * Turns rows and request parameters into the JSON pages that lists answer with, and holds the
 * time, text and UUID checks that go with them. A caller fills a ListQuery, may narrow it with a
 * search, and passes it on to be counted, read for one page and wrapped with a link to the next.
 * The SQL is built from pieces whose parameters are bound by position, so each piece must add its
 * values in the order of its marks, with limit and offset last. The length helpers share one UTF-8
 * step and so agree on what is valid.
 */
#include "contract/Listing.h"

#include "store/Utf8.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace orvane::server {

// 1500 gives "1970-01-01T00:00:01.500Z"; without milliseconds the part below a second is dropped,
// not rounded.
std::string isoTime(std::int64_t ms, bool milliseconds)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    if (milliseconds)
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    else
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

// Reads date and time at fixed positions, then an optional fraction, then a zone, which is
// required.
std::optional<std::int64_t> parseIsoTime(std::string_view text)
{
    // Gives nothing instead of reading past the end. The punctuation tests below run only once all
    // six numbers were found, so their positions lie within the text.
    const auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        if (at + digits > text.size())
            return std::nullopt;
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const std::optional<int> year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
                             minute = number(14, 2), second = number(17, 2);
    // A second of 60 is let through, and timegm carries it into the next minute.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-'
        || (text[10] != 'T' && text[10] != ' ') || text[13] != ':' || text[16] != ':' || *month < 1 || *month > 12
        || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    std::size_t at = 19;
    std::int64_t millis = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t digits = 0;
        // Digits after the third are read but dropped, and missing ones are filled with zeros:
        // ".5" gives 500 and ".123456" gives 123.
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            if (digits < 3)
                millis = millis * 10 + (text[at] - '0');
        }
        if (digits == 0)
            return std::nullopt;
        for (; digits < 3; ++digits)
            millis *= 10;
    }
    std::int64_t offsetSeconds = 0;
    // The zone must end the text, so trailing characters are refused, as is a time without a zone.
    if (at + 1 == text.size() && text[at] == 'Z') {
        // UTC
    } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
        const std::optional<int> hours = number(at + 1, 2), minutes = number(at + 4, 2);
        if (!hours || !minutes || *hours > 23 || *minutes > 59)
            return std::nullopt;
        // "+08:00" gives 28,800 s, which is subtracted at the end: 08:00:00+08:00 is 00:00:00Z.
        offsetSeconds = (text[at] == '+' ? 1 : -1) * (*hours * 3600 + *minutes * 60);
    } else {
        return std::nullopt;
    }
    std::tm utc{};
    utc.tm_year = *year - 1900;
    utc.tm_mon = *month - 1;
    utc.tm_mday = *day;
    utc.tm_hour = *hour;
    utc.tm_min = *minute;
    utc.tm_sec = *second;
    // timegm takes the fields as UTC, where mktime would apply the server's own time zone.
    const std::time_t seconds = timegm(&utc);
    return (static_cast<std::int64_t>(seconds) - offsetSeconds) * 1000 + millis;
}

// Shared by the two checks below, so a malformed page number and a page past the end answer alike.
void throwInvalidPage()
{
    throw ApiError(404, "无效页面。", "invalid_page");
}

std::int64_t requestedPage(const Request& request)
{
    const std::optional<std::string> text = request.queryValue("page");
    if (!text || text->empty())
        return 1;
    const std::optional<std::int64_t> page = wholeNumberText(*text);
    // The upper limit also keeps the offset arithmetic far from overflow: at 20 records a page it
    // reaches at most 19,999,980.
    if (!page || *page < 1 || *page > 1'000'000)
        throwInvalidPage();
    return *page;
}

json::object pageReply(const Request& request, json::array results, std::int64_t total, std::int64_t page,
                       std::int64_t size)
{
    // With 40 records of 20 a page, page 2 starts at 20 and answers, while page 3 would start at
    // 40 and is refused.
    if (page > 1 && (page - 1) * size >= total)
        throwInvalidPage();
    json::value next = nullptr;
    if (page * size < total) {
        std::string target = request.path + "?page=" + std::to_string(page + 1);
        // The other parameters are carried over so the next page keeps the same search; the old
        // page number is left out because the new one already stands first.
        for (const auto& [name, value] : request.query) {
            if (name == "page")
                continue;
            target.push_back('&');
            target.append(percentEncode(name));
            target.push_back('=');
            target.append(percentEncode(value));
        }
        next = json::string(target);
    }
    return json::object{{"results", std::move(results)}, {"count", total}, {"next", std::move(next)}};
}

// Needs a `from` that already ends in a WHERE condition, and at least one column. Column names go
// into the SQL as they are, so they must come from code and not from the request.
void ListQuery::search(const Request& request, std::initializer_list<std::string_view> columns)
{
    const std::string q(trimBlanks(request.queryValue("q").value_or("")));
    if (q.empty())
        return;
    std::string any;
    for (const std::string_view column : columns) {
        // Columns a and b give " AND (... a ... OR ... b ...)" with the same pattern bound twice.
        // The brackets keep the OR from undoing the conditions before it.
        any += any.empty() ? " AND (" : " OR ";
        any += "LOWER(" + std::string(column) + ") LIKE ? ESCAPE '\\'";
        params.push_back(containsPattern(q));
    }
    from += any + ")";
}

namespace {

// `order` read backwards: each term's direction turned. Both stores then also meet NULLs from the
// other end, so a total order comes out exactly reversed.
std::string reversedOrder(std::string_view order)
{
    std::string reversed;
    while (!order.empty()) {
        // Splits at every comma, so a term must not contain one itself. "created_at DESC, id"
        // becomes "created_at ASC, id DESC"; directions are recognised in capitals only.
        const std::size_t comma = order.find(',');
        std::string_view term = trimBlanks(order.substr(0, comma));
        order = comma == std::string_view::npos ? std::string_view() : order.substr(comma + 1);
        if (!reversed.empty())
            reversed += ", ";
        if (term.ends_with(" DESC")) {
            reversed.append(term.substr(0, term.size() - 5)).append(" ASC");
        } else {
            if (term.ends_with(" ASC"))
                term.remove_suffix(4);
            reversed.append(term).append(" DESC");
        }
    }
    return reversed;
}

} // namespace

json::object pageOfRows(SqlConnection& connection, const Request& request, ListQuery query,
                        std::string_view columns, std::string_view order,
                        const std::function<json::value(const SqlRow&)>& record)
{
    const std::int64_t page = requestedPage(request);
    std::int64_t total = 0;
    // The count uses the same clauses and parameters as the rows, and must run before limit and
    // offset are added to them.
    if (query.total) {
        total = *query.total;
    } else if (const std::optional<SqlRow> row = connection.queryOne(query.with + "SELECT COUNT(*)" + query.from, query.params)) {
        total = row->integer(0);
    }
    json::array results;
    const std::int64_t skipped = (page - 1) * kPageSize;
    // Past the end no rows are read; the reply then refuses the page, or answers empty if it is
    // page 1.
    if (skipped < total) {
        // A page nearer the end is read from the end, backwards: what it costs follows its
        // distance from the nearer end, so the last page of a long list costs what the first does.
        const std::int64_t rows = std::min(kPageSize, total - skipped);
        // Of 95 records, page 4 skips 60 and leaves 15 after it, so it is read in reversed order
        // with limit 20 and offset 15. Page 1 leaves 75 after it and is read forwards.
        const std::int64_t afterIt = total - skipped - rows;
        const bool backwards = afterIt < skipped;
        // Backwards, the limit must be the exact number of rows: the last page of 95 records holds
        // 15, and a limit of 20 would take in five of the page before.
        query.params.push_back(backwards ? rows : kPageSize);
        query.params.push_back(backwards ? afterIt : skipped);
        const std::string sql = query.with + "SELECT " + std::string(columns) + query.from + " ORDER BY "
                                + (backwards ? reversedOrder(order) : std::string(order)) + " LIMIT ? OFFSET ?";
        for (const SqlRow& row : connection.query(sql, query.params))
            results.push_back(record(row));
        if (backwards)
            std::reverse(results.begin(), results.end());
    }
    return pageReply(request, std::move(results), total, page);
}

// A name without a tally gives 0, which pageOfRows takes for an empty list when it is passed as
// the total.
std::int64_t keptTotal(SqlConnection& connection, std::string_view table)
{
    const std::optional<SqlRow> row = connection.queryOne("SELECT n FROM row_tallies WHERE name = ?", {std::string(table)});
    return row ? row->integer(0) : 0;
}

std::string containsPattern(std::string_view text)
{
    std::string pattern = "%";
    for (const char c : lowerAscii(text)) {
        // Escaped wildcards match themselves: "50%_A" becomes "%50\%\_a%".
        if (c == '%' || c == '_' || c == '\\')
            pattern.push_back('\\');
        pattern.push_back(c);
    }
    pattern.push_back('%');
    return pattern;
}

namespace {

// The next character of UTF-8 text: its length in bytes and in UTF-16 units; 0 bytes when the
// text is not valid UTF-8 there.
std::pair<std::size_t, int> nextCharacter(std::string_view text, std::size_t at)
{
    const auto [length, code] = utf8Character(text, at);
    // Characters from U+10000 on take a surrogate pair in UTF-16, hence two units; an emoji there
    // is four bytes, two units and one code point.
    return {length, length == 0 ? 0 : code >= 0x10000 ? 2 : 1};
}

} // namespace

std::int64_t utf16Length(std::string_view text)
{
    std::int64_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto [bytes, count] = nextCharacter(text, at);
        // Zero bytes would also leave the loop standing still, so it must return here.
        if (bytes == 0)
            return -1;
        at += bytes;
        units += count;
    }
    return units;
}

std::int64_t codePoints(std::string_view text)
{
    std::int64_t count = 0;
    for (std::size_t at = 0; at < text.size(); ++count) {
        const std::size_t bytes = nextCharacter(text, at).first;
        if (bytes == 0)
            return -1;
        at += bytes;
    }
    return count;
}

bool textFits(std::string_view text, std::int64_t units)
{
    const std::int64_t length = utf16Length(text);
    // Invalid text has length -1, which would pass the upper bound alone.
    return length >= 0 && length <= units;
}

std::string cutToUtf16(std::string_view text, std::int64_t units)
{
    std::size_t at = 0;
    std::int64_t used = 0;
    while (at < text.size()) {
        const auto [bytes, count] = nextCharacter(text, at);
        // A surrogate pair is not split: with one unit left, a two-unit character stays out.
        // Invalid bytes end the cut too, keeping what came before them.
        if (bytes == 0 || used + count > units)
            break;
        at += bytes;
        used += count;
    }
    return std::string(text.substr(0, at));
}

// Checks the shape alone; the version and variant positions may hold any hexadecimal digit.
std::optional<std::string> canonicalUuid(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
        out.push_back(c);
    }
    return lowerAscii(out);
}

bool isCanonicalUuid(std::string_view text)
{
    const std::optional<std::string> uuid = canonicalUuid(text);
    // The comparison refuses capitals, since lower-casing would have changed them.
    return uuid && *uuid == text && *uuid != "00000000-0000-0000-0000-000000000000";
}

} // namespace orvane::server
