// The files of a work's versions: the uploaded original, the controller package, the preview and
// the thumbnail, streamed from the store; and the frame pages of a project's paged preview.

#include "contract/assets/AssetRoutes.h"

#include "contract/Services.h"
#include "contract/assets/AssetLinks.h"
#include "contract/assets/Derivations.h"
#include "store/SqliteDatabase.h"
#include "store/Store.h"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace orvane::server {

namespace {

// A frame page is a small JSON object; anything larger was not written by the work that makes them.
constexpr std::int64_t kLargestFramePage = 16 << 20;

// The version a request names with "?version=", or the current one; it must be the work's own.
VersionRow versionFor(SqlConnection& connection, const Request& request, const AssetRow& asset,
                      std::string_view queryName = "version")
{
    const std::optional<std::string> wanted = request.queryValue(queryName);
    const std::optional<VersionRow> version = findVersion(connection, wanted ? *wanted : asset.currentVersionId);
    if (!version || version->assetId != asset.id)
        throwNotFound();
    return *version;
}

Reply streamStored(Services& services, const std::string& sha256, std::int64_t size, std::string contentType,
                   std::string downloadName = {})
{
    const std::optional<std::filesystem::path> path = services.store.files().find(sha256);
    if (!path) {
        Reply missing = Reply::error(404, "文件不存在。", "file_missing");
        missing.logNote = "stored file " + sha256 + " is missing";
        return missing;
    }
    return Reply::sendFile(FileReply{*path, size, std::move(downloadName)}, std::move(contentType));
}

// A derived file as it is stored, by sendfile: its gzipped copy to a client that takes gzip when
// there is one, with an entity tag of the bytes sent and in byte ranges. `tag` names the stored
// bytes.
Reply storedAsServed(Services& services, const Request& request, const DerivedFile& derived, const std::string& tag,
                     bool lookFirst = true)
{
    const bool gzip = derived.gzipSha256 && acceptsGzip(request);
    Reply unchanged = answerOrNotModified(request, gzip ? tag + "-gzip" : tag);
    unchanged.headers.emplace_back("Cache-Control", "private, no-cache");
    if (derived.gzipSha256)
        unchanged.headers.emplace_back("Vary", "Accept-Encoding");
    if (unchanged.status == 304)
        return unchanged;
    const std::string& sha256 = gzip ? *derived.gzipSha256 : derived.sha256;
    const std::int64_t size = gzip ? derived.gzipSize : derived.size;
    // Unless the caller must know it is there, it is not looked for first: the front opens it and
    // answers one that is gone as missing.
    Reply reply = lookFirst ? streamStored(services, sha256, size, derived.contentType)
                            : Reply::sendFile(FileReply{services.store.files().pathOf(sha256), size, {}},
                                              derived.contentType);
    if (reply.status != 200)
        return reply;
    reply.file->unchanging = true;
    reply.headers.insert(reply.headers.end(), unchanged.headers.begin(), unchanged.headers.end());
    if (gzip)
        reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
}

std::string packageName(const std::string& originalName)
{
    const std::size_t dot = originalName.rfind('.');
    return (dot == std::string::npos || dot == 0 ? originalName : originalName.substr(0, dot)) + ".zip";
}

// Who looked at which work lately, in this process: a visitor's look at a work is noted once an
// hour, so that asking again and again (a video read in ranges, a reload, a script) is neither a
// view more nor a write. Bounded: while it is full of looks younger than an hour, a new one is not
// counted rather than one forgotten, so that filling it never lets anyone count twice.
class ViewTally {
public:
    static constexpr std::chrono::hours kWindow{1};
    static constexpr std::size_t kLargest = 100'000;

    // Whether this look is the visitor's first at the work within the hour (it is then remembered).
    bool admit(std::uint64_t key)
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        while (!order_.empty() && now - order_.front().first >= kWindow) {
            const auto found = seen_.find(order_.front().second);
            if (found != seen_.end() && found->second == order_.front().first)
                seen_.erase(found);
            order_.pop_front();
        }
        if (seen_.contains(key) || seen_.size() >= kLargest)
            return false;
        seen_.emplace(key, now);
        order_.emplace_back(now, key);
        return true;
    }

    // A look whose note failed: the next one tries again.
    void forget(std::uint64_t key)
    {
        std::lock_guard lock(mutex_);
        seen_.erase(key);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> seen_;
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> order_;
};

ViewTally& tallyOf(const Services& services)
{
    static std::mutex mutex;
    static std::map<const Services*, ViewTally> tallies;
    std::lock_guard lock(mutex);
    return tallies[&services];
}

// Who looks: a signed-in caller by account; anyone else by address, an IPv6 one by its /64 (one
// household or host holds a whole such network).
std::string visitorOf(const Request& request)
{
    if (request.caller.signedIn())
        return "user " + std::to_string(request.caller.userId);
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(request.remoteAddress, error);
    if (error || !address.is_v6())
        return "address " + request.remoteAddress;
    boost::asio::ip::address_v6::bytes_type bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), static_cast<unsigned char>(0));
    return "address " + boost::asio::ip::address_v6(bytes).to_string();
}

// A preview counts as the viewer's actual look at the work (rating needs one) and as a view, once
// an hour per visitor.
void notePreview(Services& services, SqlConnection& connection, const Request& request, const AssetRow& asset)
{
    // A HEAD asks what the file is, and sees none of it.
    if (request.method == "HEAD")
        return;
    ViewTally& tally = tallyOf(services);
    const std::uint64_t key = std::hash<std::string>{}(visitorOf(request) + " " + asset.id);
    if (!tally.admit(key))
        return;
    try {
        SqlTransaction transaction(connection);
        const Caller& caller = request.caller;
        if (caller.signedIn())
            connection.exec("INSERT INTO asset_previews (asset_id, user_id, previewed_at) VALUES (?, ?, ?) "
                            "ON CONFLICT (asset_id, user_id) DO UPDATE SET previewed_at = excluded.previewed_at",
                            {asset.id, caller.userId, nowMs()});
        if (caller.userId != asset.ownerId)
            connection.exec("UPDATE assets SET view_count = view_count + 1 WHERE id = ?", {asset.id});
        transaction.commit();
    } catch (...) {
        tally.forget(key);
        throw;
    }
}

// "GET /api/v1/assets/{id}/files/{original|package|preview|thumbnail}/[?version=]".
Reply file(Services& services, Request& request)
{
    const std::string& part = request.params.at(1);
    if (part != "original" && part != "package" && part != "preview" && part != "thumbnail")
        throwNotFound();
    Store::Lease lease = services.store.connection();
    AssetViewer viewer(*lease, services, request.caller);
    const std::optional<AssetRow> asset = findAsset(*lease, request.params.at(0));
    if (!asset)
        throwNotFound();
    const VersionRow version = versionFor(*lease, request, *asset);
    const AssetRights rights = viewer.rightsOf(*asset);
    // A file sent over an interconnect connection is the parties' to read, work or no work.
    const bool party = part == "original" && mayReadConnectionUpload(*lease, request.caller, version.id);
    if (!rights.see && !party)
        throwNotFound();

    if (part == "original") {
        if (!rights.download && !party)
            throwForbidden("无权下载原件。");
        return streamStored(services, version.sha256, version.byteSize, "application/octet-stream",
                            version.originalName);
    }
    if (part == "package") {
        if (!rights.download)
            throwForbidden("无权下载原件。");
        const std::optional<DerivedFile> package = derivedFile(*lease, "version", version.id, "package");
        if (!package)
            refuse(404, "控制器包尚未生成。", "not_ready");
        return streamStored(services, package->sha256, package->size, "application/zip",
                            packageName(version.originalName));
    }
    if (!rights.preview)
        throwNotFound();
    const std::optional<DerivedFile> derived = derivedFile(*lease, "version", version.id, part);
    if (!derived)
        refuse(404, part == "preview" ? "预览尚未生成。" : "封面尚未生成。", "not_ready");
    // A derived file never changes under its digest: a cache may keep it and ask again cheaply.
    Reply reply = storedAsServed(services, request, *derived, derived->sha256);
    if (reply.status == 200 && part == "preview")
        notePreview(services, *lease, request, *asset);
    return reply;
}

std::optional<std::int64_t> wholeQuery(const Request& request, std::string_view name, std::int64_t largest)
{
    const std::optional<std::int64_t> value = wholeNumberText(request.queryValue(name).value_or(""));
    return value && *value >= 0 && *value <= largest ? value : std::nullopt;
}

// The work of the request and its version that `versionQuery` names, when the caller may see its
// preview.
std::pair<AssetRow, VersionRow> previewedVersion(SqlConnection& connection, Services& services, const Request& request,
                                                 std::string_view versionQuery)
{
    AssetViewer viewer(connection, services, request.caller);
    AssetRights rights;
    AssetRow asset = seenAsset(connection, viewer, request.params.at(0), &rights);
    if (!rights.preview)
        throwNotFound();
    VersionRow version = versionFor(connection, request, asset, versionQuery);
    return {std::move(asset), std::move(version)};
}

// The frame pages anonymous viewers were given from the embedded store, each with the count of
// this process's writes when it was looked up: while no write came since, a new look would find
// the same, so a room of viewers costs no look at the database per page. Any write here makes
// every page looked up afresh; a look is also kept for a second at most, for the administrator's
// commands write to the same store from processes of their own.
class PageLooks {
public:
    static constexpr std::chrono::seconds kKept{1};

    std::optional<DerivedFile> find(const std::string& key, std::uint64_t writes)
    {
        std::lock_guard lock(mutex_);
        const auto found = looks_.find(key);
        if (found == looks_.end() || found->second.writes != writes
            || std::chrono::steady_clock::now() - found->second.at >= kKept)
            return std::nullopt;
        return found->second.page;
    }

    void keep(const std::string& key, std::uint64_t writes, const DerivedFile& page)
    {
        std::lock_guard lock(mutex_);
        if (looks_.size() >= 4096)
            looks_.clear();
        looks_.insert_or_assign(key, Look{writes, std::chrono::steady_clock::now(), page});
    }

private:
    struct Look {
        std::uint64_t writes;
        std::chrono::steady_clock::time_point at;
        DerivedFile page;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Look> looks_;
};

PageLooks& pageLooks()
{
    static PageLooks looks;
    return looks;
}

// A frame page of a version of the request's work ("frames/..." or "packed/frames/..."), for a
// caller who may see its preview: the work and the caller's rights on it are asked afresh for
// every page (what its owner changed a moment ago holds for the next page; an anonymous look on
// the embedded store is kept as PageLooks says), with the version, the
// work's own, and its page in the same look (and the work's board, for an anonymous caller all its
// rights there). None when the version has no such page.
std::optional<DerivedFile> versionPage(SqlConnection& connection, Services& services, const Request& request,
                                       const std::string& role, const std::string& versionId)
{
    const std::optional<std::string> assetId = canonicalUuid(request.params.at(0));
    if (!assetId)
        throwNotFound();
    // Counted before the look: its snapshot begins with it, so a write it missed counts after.
    const bool remembered = !request.caller.signedIn() && services.store.dialect() == SqlDialect::Sqlite;
    const std::uint64_t writes = remembered ? sqliteWritesCommitted() : 0;
    const std::string key = std::to_string(reinterpret_cast<std::uintptr_t>(&services)) + " " + *assetId + " "
        + versionId + " " + role;
    if (remembered)
        if (std::optional<DerivedFile> page = pageLooks().find(key, writes))
            return page;
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT a.id, a.owner_id, a.board_id, a.public_preview, a.public_download, a.deleted_at, b.is_active, "
        "b.public_view, v.asset_id, d.sha256, d.byte_size, d.content_type, d.gzip_sha256, d.gzip_byte_size, "
        "d.as_served FROM assets a JOIN users u ON u.id = a.owner_id LEFT JOIN boards b ON b.id = a.board_id "
        "LEFT JOIN asset_versions v ON v.id = ? LEFT JOIN derived_files d ON d.subject_kind = 'version' "
        "AND d.subject_id = v.id AND d.role = ? WHERE a.id = ?",
        {versionId, role, *assetId});
    if (!row)
        throwNotFound();
    AssetRow asset;
    asset.id = row->text(0);
    asset.ownerId = row->integer(1);
    asset.boardId = row->optionalText(2);
    asset.publicPreview = row->integer(3) != 0;
    asset.publicDownload = row->integer(4) != 0;
    asset.deletedAt = row->optionalInteger(5);
    if (asset.deleted())
        throwNotFound();
    AssetViewer viewer(connection, services, request.caller);
    if (asset.boardId && !request.caller.signedIn())
        viewer.knowBoard(*asset.boardId, row->optionalInteger(6) ? std::optional(anonymousBoardPermissions(
                                                                       row->integer(6) != 0, row->integer(7) != 0))
                                                                 : std::nullopt);
    if (!viewer.rightsOf(asset).preview)
        throwNotFound();
    if (row->optionalText(8).value_or("") != asset.id)
        throwNotFound();
    if (!row->optionalText(9))
        return std::nullopt;
    DerivedFile page{row->text(9), row->integer(10), row->text(11), row->optionalText(12), row->integer(13),
                     row->integer(14) != 0};
    if (remembered)
        pageLooks().keep(key, writes, page);
    return page;
}

// The frame page of the `form` ("frames/" or "packed/frames/") a request's query names
// ("?preview_version=&pattern=&page="), looked up as versionPage does; 400 for a query that names
// none.
struct AskedPage {
    std::string versionId;
    std::optional<DerivedFile> stored;
};
AskedPage askedPage(Services& services, const Request& request, const std::string& form)
{
    const std::optional<std::int64_t> pattern = wholeQuery(request, "pattern", 127);
    const std::optional<std::int64_t> page = wholeQuery(request, "page", 100'000);
    const std::optional<std::string> versionId = canonicalUuid(request.queryValue("preview_version").value_or(""));
    if (!pattern || !page || !versionId)
        refuse(400, "帧页参数无效。", "invalid");
    Store::Lease lease = services.store.connection();
    return {*versionId, versionPage(*lease, services, request,
                                    form + std::to_string(*pattern) + "/" + std::to_string(*page), *versionId)};
}

// "GET /api/v1/assets/{id}/frames/?preview_version=&pattern=&page=": one stored frame page of
// the version's preview.
Reply frames(Services& services, Request& request)
{
    const auto [versionId, found] = askedPage(services, request, "frames/");
    if (!found)
        refuse(400, "帧页不存在。", "invalid");
    const DerivedFile& stored = *found;
    // A page with its version written in goes out as it is stored.
    if (stored.asServed)
        return storedAsServed(services, request, stored, stored.sha256.substr(0, 32), false);
    const std::optional<std::filesystem::path> path = services.store.files().find(stored.sha256);
    if (!path || stored.size > kLargestFramePage)
        refuse(500, "帧页数据无效。", "frame_page_corrupt");
    // The page's digest and the version it is answered for.
    Reply unchanged = answerOrNotModified(request, stored.sha256.substr(0, 32) + "-" + versionId);
    unchanged.headers.emplace_back("Cache-Control", "private, no-cache");
    if (unchanged.status == 304)
        return unchanged;
    std::ifstream in(*path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    if (error || !value.is_object())
        refuse(500, "帧页数据无效。", "frame_page_corrupt");
    json::object reply = std::move(value.as_object());
    reply["version_id"] = versionId;
    Reply answer = Reply::json(200, reply);
    answer.headers = std::move(unchanged.headers);
    return answer;
}

// The public page's packed form of a version's preview (made beside the JSON form by the same
// work): stored bytes answered as they are, a version's own and never changing under their digest.
// The layout is read in place of the preview document, so it counts as a look at the work as that
// does.
Reply packedFile(Services& services, Request& request, const std::string& role, std::string_view versionQuery)
{
    Store::Lease lease = services.store.connection();
    const auto [asset, version] = previewedVersion(*lease, services, request, versionQuery);
    const std::optional<DerivedFile> stored = derivedFile(*lease, "version", version.id, role);
    if (!stored)
        refuse(404, "预览尚未生成。", "not_ready");
    // Its gzipped copy, where the work kept one, to a browser that takes it.
    Reply reply = storedAsServed(services, request, *stored, stored->sha256);
    if (reply.status == 200 && role == "packed/layout")
        notePreview(services, *lease, request, asset);
    return reply;
}

// "GET /api/v1/assets/{id}/packed/layout/[?version=]": the lamps and the patterns' timing.
Reply packedLayout(Services& services, Request& request)
{
    return packedFile(services, request, "packed/layout", "version");
}

// "GET /api/v1/assets/{id}/packed/frames/?preview_version=&pattern=&page=": one frame page's
// colours, in the few looks a JSON frame page takes: a room of viewers asks for them as fast as
// the effect plays.
Reply packedFrames(Services& services, Request& request)
{
    const std::optional<DerivedFile> stored = askedPage(services, request, "packed/frames/").stored;
    if (!stored)
        refuse(404, "预览尚未生成。", "not_ready");
    return storedAsServed(services, request, *stored, stored->sha256, false);
}

} // namespace

bool acceptsGzip(const Request& request)
{
    std::optional<double> gzip;
    std::optional<double> any;
    for (const auto& [coding, weight] : weightedItems(request.header("accept-encoding").value_or(""))) {
        if (coding == "gzip" || coding == "x-gzip")
            gzip = weight;
        else if (coding == "*")
            any = weight;
    }
    return gzip ? *gzip > 0.0 : any.value_or(0.0) > 0.0;
}

void addAssetFileRoutes(Router& router)
{
    router.add({"GET", "/api/v1/assets/{id}/files/{part}/", Access::Anyone, file});
    // A room of viewers asks for pages many times a second: each is answered on the loop that
    // received it, without a thread hop (a JSON page stored before versions were written in is
    // parsed there too: a few milliseconds, and only until its preview is made again).
    Route pages{"GET", "/api/v1/assets/{id}/frames/", Access::Anyone, frames};
    pages.readsOnly = true;
    router.add(std::move(pages));
    router.add({"GET", "/api/v1/assets/{id}/packed/layout/", Access::Anyone, packedLayout});
    Route packedPages{"GET", "/api/v1/assets/{id}/packed/frames/", Access::Anyone, packedFrames};
    packedPages.readsOnly = true;
    router.add(std::move(packedPages));
}

} // namespace orvane::server
