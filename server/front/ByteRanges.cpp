/*
 * Turns a Range header into a choice of the whole, one part or nothing satisfiable, words that
 * choice as a Content-Range value, and reads the chosen slice of an open file piece by piece. Text
 * that does not parse falls back to the whole, so a bad header costs the client nothing but bytes.
 * contentRange must be given the same size the choice was made with. The writer keeps its own
 * position and remainder, which each get moves on.
 */
#include "front/ByteRanges.h"

#include "contract/Api.h"

#include <boost/beast/http/error.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace orvane::server {

namespace {

// Decimal digits, all of `text`; a number past what 64 bits hold stays at their largest.
std::optional<std::uint64_t> digitsOf(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test is made before multiplying, so nothing wraps. Once at the largest value it
        // stays there, yet later characters are still checked for being digits.
        value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
    }
    return value;
}

} // namespace

RangeChoice chooseRange(std::string_view range, std::string_view ifRange, std::string_view etag, std::uint64_t size)
{
    const RangeChoice whole;
    range = trimBlanks(range);
    if (range.empty())
        return whole;
    ifRange = trimBlanks(ifRange);
    // A client resuming from another version must get everything, or it would join bytes of two
    // different files.
    if (!ifRange.empty() && (ifRange.starts_with("W/") || ifRange != etag || etag.empty()))
        return whole;
    constexpr std::string_view unit = "bytes=";
    if (range.size() < unit.size() || lowerAscii(range.substr(0, unit.size())) != unit)
        return whole;
    const std::string_view wanted = trimBlanks(range.substr(unit.size()));
    // Several ranges would take a multipart answer; the whole representation is as valid an answer.
    if (wanted.find(',') != std::string_view::npos)
        return whole;
    const std::size_t dash = wanted.find('-');
    if (dash == std::string_view::npos)
        return whole;
    const std::string_view firstText = trimBlanks(wanted.substr(0, dash));
    const std::string_view lastText = trimBlanks(wanted.substr(dash + 1));
    RangeChoice unsatisfiable;
    unsatisfiable.kind = RangeChoice::Kind::Unsatisfiable;
    if (firstText.empty()) {
        // "-N": the last N bytes.
        const std::optional<std::uint64_t> suffix = digitsOf(lastText);
        if (!suffix)
            return whole;
        if (*suffix == 0 || size == 0)
            return unsatisfiable;
        // "bytes=-500" of 200 bytes becomes first 0, length 200.
        const std::uint64_t length = std::min(*suffix, size);
        return RangeChoice{RangeChoice::Kind::Part, size - length, length};
    }
    const std::optional<std::uint64_t> first = digitsOf(firstText);
    const std::optional<std::uint64_t> last = lastText.empty() ? std::optional<std::uint64_t>(
                                                                     std::numeric_limits<std::uint64_t>::max())
                                                               : digitsOf(lastText);
    // A reversed range such as "5-2" counts as malformed, so it gets the whole and not a 416.
    if (!first || !last || *last < *first)
        return whole;
    // This also catches size 0, so size - 1 below cannot wrap.
    if (*first >= size)
        return unsatisfiable;
    // "bytes=900-" of 1000 bytes: the open end is cut to 999, giving length 100.
    const std::uint64_t end = std::min(*last, size - 1);
    return RangeChoice{RangeChoice::Kind::Part, *first, end - *first + 1};
}

std::string contentRange(const RangeChoice& choice, std::uint64_t size)
{
    if (choice.kind != RangeChoice::Kind::Part)
        return "bytes */" + std::to_string(size);
    // A part from chooseRange holds at least one byte, so the last position is never before the
    // first.
    return "bytes " + std::to_string(choice.first) + "-" + std::to_string(choice.first + choice.length - 1) + "/"
        + std::to_string(size);
}

boost::optional<std::pair<FileSliceBody::writer::const_buffers_type, bool>>
FileSliceBody::writer::get(boost::beast::error_code& error)
{
    const auto amount = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, sizeof buffer_));
    if (amount == 0) {
        error = {};
        return boost::none;
    }
    ssize_t got = -1;
    do
        got = ::pread(body_.file->descriptor(), buffer_, amount, static_cast<off_t>(position_));
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        error.assign(errno, boost::system::system_category());
        return boost::none;
    }
    const auto read = static_cast<std::size_t>(got);
    position_ += read;
    if (read == 0) {
        // The file shrank under the answer: its promised length can no longer be sent.
        error = boost::beast::http::error::short_read;
        return boost::none;
    }
    remain_ -= read;
    // The flag asks for another call while bytes remain: 40000 bytes go as 16384, 16384 and 7232
    // when every read fills its amount. The next call overwrites the buffer.
    return std::make_pair(const_buffers_type(buffer_, read), remain_ > 0);
}

} // namespace orvane::server
