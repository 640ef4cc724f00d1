#pragma once

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::server {

namespace json = boost::json;

class IncomingFile;
class SqlConnection;
struct Reply;

// One part of a multipart body: a field held in memory, or a file already on the store's disk.
struct FormPart {
    std::string name;
    std::optional<std::string> fileName; // set for a file part
    std::string contentType;
    std::string value;                   // a field's bytes
    std::shared_ptr<IncomingFile> file;  // a file part's bytes, finished (size and digest known)
};

// The signed-in caller of a request; id 0 for an anonymous one.
struct Caller {
    std::int64_t userId = 0;
    std::string username;
    std::string role;     // "member", "manager", ...
    bool admin = false;
    std::string familyId; // the sign-in the token belongs to
    bool signedIn() const { return userId > 0; }
};

// A request as the routes see it: path segments decoded, the body read within its limit.
struct Request {
    std::string method;
    std::string target;  // as sent
    std::string path;    // as sent (percent-encoding kept), without the query
    std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers; // names lower-case
    std::string body;    // JSON and other small bodies
    std::vector<FormPart> form; // multipart bodies
    std::string remoteAddress;
    // The scheme, address and port the connection came to ("http://127.0.0.1:8000"), as the front
    // saw its socket: never from a header a client wrote.
    std::string localOrigin;
    // When the front had its header, before it waited for a thread; the epoch's time when no
    // front took it in.
    std::chrono::steady_clock::time_point arrived{};
    std::vector<std::string> params; // the "{...}" segments of the route's pattern, decoded
    Caller caller;
    // Event logs that grew while the request ran: their channels are woken once it is done
    // (after its transaction committed).
    std::vector<std::string> wake;
    // Set while a route with idempotent replay runs: the route calls it with its reply inside the
    // transaction that commits its effect, so that a repeat finds the reply even when the process
    // died right after that commit. Throws when another run took the key over meanwhile.
    std::function<void(SqlConnection&, const Reply&)> keepReply;
    bool replyKept = false;

    // The first value; nothing when absent.
    std::optional<std::string> queryValue(std::string_view name) const;
    std::optional<std::string> header(std::string_view lowerName) const;
    const FormPart* part(std::string_view name) const;
    std::string field(std::string_view name) const; // a field part's text, "" when absent
    // The body as a JSON object; an empty object for an empty body; 400 for anything else.
    json::object jsonBody() const;
};

// Sets the request's target as sent, its path (without the query) and its decoded query items;
// items that do not decode are left out.
void setRequestTarget(Request& request, std::string target);

// The token of "Authorization: Bearer ..."; empty when there is none.
std::string bearerToken(const Request& request);

// A file the reply streams from the disk.
struct FileReply {
    std::filesystem::path path;
    std::int64_t size = 0;
    std::string downloadName; // Content-Disposition; none when empty
    // Its bytes never change under its path (a stored file named by its digest): the front may
    // keep it open for the next reply.
    bool unchanging = false;
};

struct Reply {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<FileReply> file;
    // A 200 answer to a GET that may be asked for in byte ranges (files and static files): the front
    // answers a Range with 206 and the part, or 416, and says "Accept-Ranges: bytes".
    bool byteRanges = false;
    // For the service's log only, never sent: why a request failed unexpectedly.
    std::string logNote;

    static Reply json(int status, const json::value& value);
    static Reply error(int status, std::string_view detail, std::string_view code);
    static Reply noContent();
    static Reply sendFile(FileReply file, std::string contentType);
};

// An error a route throws to answer with {"detail", "code"}.
class ApiError : public std::runtime_error {
public:
    ApiError(int status, std::string detail, std::string code)
        : std::runtime_error(detail), status_(status), detail_(std::move(detail)), code_(std::move(code))
    {
    }
    int status() const { return status_; }
    const std::string& detail() const { return detail_; }
    const std::string& code() const { return code_; }
    std::vector<std::pair<std::string, std::string>> headers;

private:
    int status_;
    std::string detail_;
    std::string code_;
};

// Answers {"detail", "code"} with this status.
[[noreturn]] void refuse(int status, std::string_view detail, std::string_view code);
// The service's common refusals, with the texts the client shows.
[[noreturn]] void throwNotFound();
[[noreturn]] void throwForbidden(std::string_view detail = {});
[[noreturn]] void throwBadRequest(std::string_view detail, std::string_view code = "invalid");
[[noreturn]] void throwUnauthenticated();
// 400 "invalid_request": a body or query that is not what the route reads.
[[noreturn]] void throwInvalidRequest();

// Percent-decoding of a path segment or query item ("+" as a space only in queries); nothing
// when the text is malformed or decodes to a NUL byte.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);
std::string percentEncode(std::string_view text);
// ASCII letters lowered (header names, account keys); other bytes as they are.
std::string lowerAscii(std::string_view text);
// Without white space at either end, as the client trims what people type: ASCII blanks, tabs and
// line ends, and the Unicode spaces (no-break, ideographic, line and paragraph separators ...).
std::string_view trimBlanks(std::string_view text);
// The items of a list header with weights (Accept-Language, Accept-Encoding), lowered, in order,
// each with its "q" (1 when not given, 0 when it does not read as a number).
std::vector<std::pair<std::string, double>> weightedItems(std::string_view header);
// A whole decimal number making up all of `text` ("-" allowed, no "+" or blanks); nothing otherwise.
std::optional<std::int64_t> wholeNumberText(std::string_view text);
// A number written the one way the client writes ids, cursors and sequence numbers: decimal
// digits without sign or leading zero, at least `least`; nothing for anything else.
std::optional<std::int64_t> canonicalDecimal(std::string_view text, std::int64_t least = 0);
// Whether `text` is `length` lower-case hexadecimal digits (digests, tokens).
bool isLowerHex(std::string_view text, std::size_t length);

// Reading request JSON without trusting it.
std::string textOf(const json::object& object, std::string_view key);
std::optional<std::int64_t> integerOf(const json::object& object, std::string_view key);
bool boolOf(const json::object& object, std::string_view key, bool fallback = false);
std::string compactJson(const json::value& value);
// A JSON object the store keeps as text; an empty object for anything else.
json::object storedObject(std::string_view text);

} // namespace orvane::server
