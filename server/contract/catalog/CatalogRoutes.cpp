// The catalogue as the program reads it: announcements, upload types, the boards a viewer may use,
// and the software update service with its installers and source archives.

#include "contract/catalog/CatalogRoutes.h"

#include "contract/Listing.h"
#include "contract/Services.h"
#include "contract/catalog/Catalog.h"
#include "contract/teams/Organisation.h"
#include "contract/teams/Team.h"
#include "store/Store.h"

namespace orvane::server {

namespace {

// The most rows one answer carries. The list has no paging, so an eleventh matching announcement
// is simply left out, the oldest going first.
constexpr std::int64_t kMostAnnouncements = 10;

// Picks the active announcements for the audiences the caller belongs to and whose time window is
// open, newest first, with the id settling equal times so that the order stays stable.
Reply announcements(Services& services, Request& request)
{
    // A signed-out caller gets level 0 without the role being looked at.
    const int level = request.caller.signedIn() ? roleLevel(request.caller.role) : 0;
    // This text is spliced into the SQL rather than bound, so it may only be built from literals
    // like these, never from anything in the request.
    std::string audiences = "'everyone'";
    if (request.caller.signedIn())
        audiences += ", 'signed_in'";
    // The audiences add up: a signed-in caller of level 3 reads two of them, one of level 4 all
    // three.
    if (level >= 4)
        audiences += ", 'administrators'";
    // One reading of the clock serves both bounds. The window includes its start and excludes its
    // end, so an announcement whose ends_at equals now is already gone; a NULL bound leaves that
    // side open.
    const std::int64_t now = nowMs();
    Store::Lease lease = services.store.connection();
    json::array results;
    for (const SqlRow& row : lease->query(
             "SELECT id, revision, title, body, url, published_at FROM announcements WHERE is_active = 1 "
             "AND (starts_at IS NULL OR starts_at <= ?) AND (ends_at IS NULL OR ends_at > ?) AND audience IN ("
                 + audiences + ") ORDER BY published_at DESC, id LIMIT ?",
             {now, now, kMostAnnouncements})) {
        json::object item{{"id", row.text(0)},
                          {"revision", row.text(1)},
                          {"title", row.text(2)},
                          {"body", row.text(3)},
                          {"published_at", isoTime(row.integer(5))}};
        // An empty address leaves the key out of the item instead of sending an empty text.
        if (!row.text(4).empty())
            item["url"] = row.text(4);
        results.push_back(std::move(item));
    }
    return Reply::json(200, json::object{{"results", std::move(results)}});
}

// Each type's own limit, lowered to what the account may upload at all.
Reply fileTypeList(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    // The route is registered for signed-in callers, so there is an account whose allowance can be
    // asked for.
    const std::int64_t accountLimit = uploadAllowance(*lease, request.caller.userId).maxBytes;
    json::array results;
    for (const FileType& type : fileTypes(*lease)) {
        json::array extensions;
        for (const std::string& suffix : type.extensions)
            extensions.emplace_back(suffix);
        // A type limit of 0 means none of its own, so it must not reach std::min, which would turn
        // it into a limit of 0. With an account limit of 20 MB, a type of 50 MB gives 20, one of 5
        // MB gives 5, and one of 0 gives 20. Inactive types are not filtered here but marked by
        // is_active.
        results.push_back(json::object{{"kind", type.kind},
                                       {"label", type.label},
                                       {"is_active", type.active},
                                       {"allowed_extensions", std::move(extensions)},
                                       {"max_bytes", type.maxBytes},
                                       {"effective_max_bytes",
                                        type.maxBytes > 0 ? std::min(type.maxBytes, accountLimit) : accountLimit}});
    }
    return Reply::json(200, json::object{{"results", std::move(results)}});
}

// The boards the viewer sees, each with what the viewer may do there; "?permission=upload" keeps
// only those it may upload to. Signed out, the public boards.
Reply resourceCategories(Services& services, Request& request)
{
    const std::string wanted = request.queryValue("permission").value_or("view");
    // Reads the one permission the query names. No value means the word is unknown, which is
    // different from a permission that is denied.
    const auto allows = [&](const BoardPermissions& permissions) -> std::optional<bool> {
        if (wanted == "view")
            return permissions.view;
        if (wanted == "edit")
            return permissions.edit;
        if (wanted == "upload")
            return permissions.upload;
        if (wanted == "download")
            return permissions.download;
        if (wanted == "delete_own")
            return permissions.deleteOwn;
        if (wanted == "moderate")
            return permissions.moderate;
        return std::nullopt;
    };
    // A trial run on default permissions, where only having a value matters. It refuses an unknown
    // word before the database is used, even if there are no boards, and it is why the loop may
    // dereference the result of allows unchecked.
    if (!allows(BoardPermissions{}))
        throwBadRequest("请求格式无效。", "invalid_request");
    // A signed-in program whose token lapsed is told so, to refresh it, rather than shown the
    // public boards only.
    if (!request.caller.signedIn() && !bearerToken(request).empty())
        throw ApiError(401, "令牌无效或已过期。", "token_not_valid");
    Store::Lease lease = services.store.connection();
    json::array results;
    for (const SqlRow& row : lease->query("SELECT id, name, kind_key, description, is_active, public_view FROM boards "
                                          "ORDER BY sort_order, name, id")) {
        const std::optional<BoardPermissions> permissions =
            boardPermissions(*lease, request.caller.userId, row.text(0));
        // Viewing is required whatever was asked for: a board that grants upload but not view
        // stays out of "?permission=upload" too.
        if (!permissions || !permissions->view || !*allows(*permissions))
            continue;
        results.push_back(json::object{{"id", row.text(0)},
                                       {"name", row.text(1)},
                                       {"kind_key", row.text(2)},
                                       {"description", row.text(3)},
                                       {"is_active", row.integer(4) != 0},
                                       {"public_view", row.integer(5) != 0},
                                       {"permissions", permissions->json()},
                                       {"can_moderate", permissions->moderate}});
    }
    return Reply::json(200, json::object{{"results", std::move(results)}});
}

// One row of software_releases. findRelease fills it by position, so the order of the fields
// matters: the notes come before the size here, although the query selects them after it.
struct Release {
    std::string version, fileName, sha256, notes;
    std::int64_t size = 0;
};

// With a version, finds the active release whose version is exactly that text; without one, the
// active release with the highest version. Empty when nothing matches.
std::optional<Release> findRelease(SqlConnection& connection, const std::string& product, const std::string& platform,
                                   const std::optional<std::string>& version)
{
    std::optional<Release> found;
    for (const SqlRow& row : connection.query("SELECT version, file_name, installer_sha256, byte_size, release_notes "
                                              "FROM software_releases WHERE product = ? AND platform = ? AND is_active = 1",
                                              {product, platform})) {
        Release release{row.text(0), row.text(1), row.text(2), row.text(4), row.integer(3)};
        // Versions are ranked as numbers, part by part: "1.10" beats "1.9" because 10 is above 9,
        // where comparing texts would say the opposite. A tie such as "1.2" and "1.2.0" keeps the
        // row read first. An exact request compares texts, so "1.2" does not find "1.2.0".
        if (version ? release.version == *version
                    : (!found || versionNumbers(release.version) > versionNumbers(found->version)))
            found = std::move(release);
    }
    return found;
}

// The newest release of the product for the platform, compared with the asker's version.
Reply updateCheck(Services& services, Request& request)
{
    const std::string& product = request.params.at(0);
    const std::string& platform = request.params.at(1);
    json::object answer{{"protocol", "software-updates1"}, {"product", product}, {"platform", platform}};
    Store::Lease lease = services.store.connection();
    const std::optional<Release> release = findRelease(*lease, product, platform, std::nullopt);
    // Having no release is a normal answer, not an error. It comes before the check of the public
    // address, which only a download link needs.
    if (!release) {
        answer["available"] = false;
        answer["update_available"] = false;
        return Reply::json(200, answer);
    }
    const std::optional<std::string> origin = publicOrigin(services, request);
    if (!origin)
        throw ApiError(503, "更新服务尚未配置公开地址。", "public_url_missing");
    const std::string current = request.queryValue("current_version").value_or("");
    answer["available"] = true;
    // Strictly greater: an asker on the same or a newer version is told there is no update, and
    // "1.2" against "1.2.0" counts as the same.
    answer["update_available"] = versionNumbers(release->version) > versionNumbers(current);
    answer["version"] = release->version;
    answer["release_notes"] = release->notes;
    answer["file_name"] = release->fileName;
    // Must keep the shape of the download route in addCatalogRoutes. The version goes in as
    // stored, since the digits and dots of a release version need no encoding.
    answer["download_url"] = *origin + "/api/v1/software/" + percentEncode(product) + "/" + percentEncode(platform)
        + "/releases/" + release->version + "/download/";
    answer["sha256"] = release->sha256;
    answer["byte_size"] = release->size;
    return Reply::json(200, answer);
}

// Turns a digest from a database row into a file reply for both download routes. The size and the
// name offered to the client come from the caller; a digest the file store does not hold answers
// as not found.
Reply storedFile(Services& services, const std::string& sha256, std::int64_t size, const std::string& name)
{
    const std::optional<std::filesystem::path> path = services.store.files().find(sha256);
    if (!path)
        throwNotFound();
    return Reply::sendFile(FileReply{*path, size, name}, "application/octet-stream");
}

// The lookup goes through findRelease, so a release switched to inactive can no longer be
// downloaded, even through a link handed out earlier.
Reply installerDownload(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    const std::optional<Release> release =
        findRelease(*lease, request.params.at(0), request.params.at(1), request.params.at(2));
    if (!release)
        throwNotFound();
    return storedFile(services, release->sha256, release->size, release->fileName);
}

// Makes text fit for HTML content and quoted attributes. Each input character is handled once, so
// the ampersands it writes are not escaped again; bytes of multi-byte UTF-8 characters pass
// unchanged.
std::string escapedHtml(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

// The open-source archives of a version, as a page a browser shows (the program prints its
// address in the licence notice).
Reply sourcesPage(Services& services, Request& request)
{
    const std::string& product = request.params.at(0);
    const std::string& version = request.params.at(1);
    Store::Lease lease = services.store.connection();
    const std::vector<SqlRow> archives = lease->query(
        "SELECT file_name, byte_size, sha256 FROM source_archives WHERE product = ? AND version = ? ORDER BY file_name",
        {product, version});
    // A version without archives, which includes an unknown product, is not found rather than an
    // empty list.
    if (archives.empty())
        throwNotFound();
    // Both parts come from the request path, so they are escaped before going into the page, where
    // the title appears twice.
    const std::string title = escapedHtml(product + " " + version);
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title
        + "</title></head><body>\n<h1>" + title + "</h1>\n<ul>\n";
    // The link is relative: because the page's own address ends in a slash, the browser appends
    // the file name to it and arrives at the sourceArchive route. The name is percent-encoded as
    // an address and HTML-escaped as visible text.
    for (const SqlRow& archive : archives)
        page += "<li><a href=\"" + percentEncode(archive.text(0)) + "\">" + escapedHtml(archive.text(0)) + "</a> ("
            + std::to_string(archive.integer(1)) + " bytes, SHA-256 " + archive.text(2) + ")</li>\n";
    page += "</ul>\n</body></html>\n";
    Reply reply;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = std::move(page);
    return reply;
}

// The requested file name is only compared with the table. The file on disk is found by the digest
// in the row, so no path is built from the request.
Reply sourceArchive(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    const std::optional<SqlRow> archive = lease->queryOne(
        "SELECT sha256, byte_size FROM source_archives WHERE product = ? AND version = ? AND file_name = ?",
        {request.params.at(0), request.params.at(1), request.params.at(2)});
    if (!archive)
        throwNotFound();
    return storedFile(services, archive->text(0), archive->integer(1), request.params.at(2));
}

} // namespace

// The order of the placeholders fixes the indexes the handlers use in request.params. Handlers
// open to anyone that depend on the viewer, such as announcements and resourceCategories, look at
// the sign-in themselves.
void addCatalogRoutes(Router& router)
{
    router.add({"GET", "/api/v1/announcements/", Access::Anyone, announcements});
    router.add({"GET", "/api/v1/file-types/", Access::SignedIn, fileTypeList});
    router.add({"GET", "/api/v1/resource-categories/", Access::Anyone, resourceCategories});
    router.add({"GET", "/api/v1/software/{product}/{platform}/update/", Access::Anyone, updateCheck});
    router.add({"GET", "/api/v1/software/{product}/{platform}/releases/{version}/download/", Access::Anyone,
                installerDownload});
    router.add({"GET", "/api/v1/software/{product}/sources/{version}/", Access::Anyone, sourcesPage});
    router.add({"GET", "/api/v1/software/{product}/sources/{version}/{file}", Access::Anyone, sourceArchive});
}

} // namespace orvane::server
