// Works: the upload of a work or a version, the lists, details, edits, the trash, pinning,
// processing again and the version history.

#include "contract/assets/AssetRoutes.h"

#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/assets/AssetLinks.h"
#include "contract/assets/Derivations.h"
#include "contract/teams/Team.h"
#include "store/Store.h"
#include "store/TextForms.h"

#include <algorithm>


namespace orvane::server {

namespace {

constexpr std::int64_t kTitleUnits = 160;
constexpr std::int64_t kDescriptionUnits = 3000;
constexpr std::int64_t kNoteUnits = 500;
constexpr const char* kHiddenInTitle = "名称不能包含不可见字符或控制字符（如零宽空格、文字方向控制符）。";
constexpr std::size_t kMetadataBytes = 16 << 10;
// The largest file the client sends, and room for the form's text parts.
constexpr std::uint64_t kUploadBodyLimit = (std::uint64_t{2} << 30) + (std::uint64_t{1} << 20);

// The last part of a client's file name, without control characters: a label, never a path.
std::string safeFileName(std::string_view raw)
{
    std::string name(raw);
    if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string::npos)
        name.erase(0, slash + 1);
    std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    name = std::string(trimBlanks(name));
    if (utf16Length(name) < 0)
        refuse(400, "文件名无效。", "invalid_name");
    // Nor invisible ones: a direction override would show "gnp.exe" as "exe.png".
    name = std::string(trimBlanks(withoutHiddenCharacters(name, TypedText::Title)));
    name = cutToUtf16(name, 255);
    if (name.empty() || name == "." || name == "..")
        return "file";
    return name;
}

std::string suffixOf(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : lowerAscii(name.substr(dot + 1));
}

json::object metadataOf(const Request& request)
{
    const std::string text = request.field("metadata");
    if (trimBlanks(text).empty())
        return {};
    boost::system::error_code error;
    json::value value = json::parse(text, error);
    if (error || !value.is_object() || text.size() > kMetadataBytes)
        refuse(400, "元数据格式无效。", "invalid_metadata");
    return std::move(value.as_object());
}

std::string uuidField(const Request& request, std::string_view name, std::string_view detail, std::string_view code)
{
    const std::string value(trimBlanks(request.field(name)));
    const std::optional<std::string> id = canonicalUuid(value);
    if (!value.empty() && !id)
        refuse(400, detail, code);
    return id.value_or("");
}

// A file that no longer fits the quota is refused for that, whatever its size.
void checkRoom(const UploadAllowance& allowance, std::int64_t size)
{
    if (size > allowance.roomBytes())
        refuse(413, "空间配额不足，文件未保存。", "quota_exceeded");
    if (size > kLargestUploadBytes)
        refuse(413, "文件超过账号的单文件上传上限。", "file_too_large");
}

// A declared upload that cannot fit is refused before its body comes. The room is the caller's: a
// new version is uploaded by the work's owner only. The form's text parts take at most the room
// the body limit leaves them beside the file.
void checkDeclaredUpload(Services& services, Request& request, std::uint64_t declaredBytes)
{
    constexpr std::uint64_t textParts = kUploadBodyLimit - static_cast<std::uint64_t>(kLargestUploadBytes);
    if (declaredBytes <= textParts)
        return;
    const auto fileAtLeast = static_cast<std::int64_t>(declaredBytes - textParts);
    Store::Lease lease = services.store.connection();
    const UploadAllowance allowance = uploadAllowance(*lease, request.caller.userId);
    if (allowance.allowed)
        checkRoom(allowance, fileAtLeast);
}

// "POST /api/v1/assets/": a new work, or a new version of a work (multipart, idempotent).
Reply upload(Services& services, Request& request)
{
    const FormPart* filePart = request.part("file");
    if (!filePart || !filePart->fileName || !filePart->file)
        refuse(400, "缺少上传文件。", "file_missing");
    IncomingFile& incoming = *filePart->file;
    incoming.finish();
    const std::string declared = lowerAscii(trimBlanks(request.field("sha256")));
    if (declared.empty())
        refuse(400, "缺少文件的 SHA-256 校验值（sha256 字段）。", "sha256_missing");
    if (declared != incoming.sha256())
        refuse(400, "文件校验值不符。", "sha256_mismatch");
    if (incoming.size() < 1)
        refuse(400, "上传文件为空。", "empty_file");
    const std::string originalName = safeFileName(*filePart->fileName);
    std::string title(trimBlanks(request.field("title")));
    if (utf16Length(title) < 0)
        refuse(400, "名称或说明无效。", "invalid_title");
    if (!hiddenCharacter(title, TypedText::Title).empty())
        refuse(400, kHiddenInTitle, "invalid_title");
    title = cutToUtf16(title.empty() ? originalName : title, kTitleUnits);
    json::object metadata = metadataOf(request);
    const std::string assetId = uuidField(request, "asset_id", "内容编号无效。", "invalid_asset_id");
    const std::string categoryId = uuidField(request, "category_id", "板块编号无效。", "invalid_category");
    const std::string connectionId =
        uuidField(request, "interconnect_connection_id", "互联会话编号无效，文件未上传。", "invalid_connection");

    Store::Lease lease = services.store.connection();
    AssetViewer viewer(*lease, services, request.caller);
    const UploadAllowance allowance = uploadAllowance(*lease, request.caller.userId);
    if (!allowance.allowed)
        refuse(403, "请先验证邮箱并等待负责人审核。", "upload_not_allowed");
    checkRoom(allowance, incoming.size());

    std::optional<std::string> boardId;
    if (!assetId.empty()) {
        AssetRights rights;
        const AssetRow asset = seenAsset(*lease, viewer, assetId, &rights);
        if (!rights.uploadVersion)
            refuse(403, "原版块未允许更新版本，须同时具备编辑及上传权限。", "upload_version_forbidden");
        boardId = asset.boardId;
    } else if (!categoryId.empty()) {
        const std::optional<BoardPermissions> board = viewer.board(categoryId);
        if (!board || !board->view)
            throwNotFound();
        if (!board->upload)
            refuse(403, "该版块不允许上传。", "board_upload_forbidden");
        boardId = categoryId;
    } else if (connectionId.empty()) {
        refuse(400, "请选择上传版块。", "category_required");
    }
    if (!connectionId.empty() && !isConnectionParty(*lease, connectionId, request.caller.userId))
        refuse(403, "不是该互联连接的参与方。", "not_party");

    // Works on boards are of the types the boards take; a file sent over a connection may be of
    // any type and is kept as it is.
    const std::optional<UploadType> type = uploadTypeFor(*lease, suffixOf(originalName));
    if (boardId && (!type || !type->active))
        refuse(400, "不支持的文件类型。", "unsupported_type");
    if (type && type->maxBytes > 0 && incoming.size() > type->maxBytes)
        refuse(413, "文件超过该类型的上传上限。", "file_too_large");
    const std::string kind = type ? type->kind : "file";

    const std::string digest = services.store.keepFile(incoming);
    SqlTransaction transaction(*lease);
    const std::int64_t now = nowMs();
    std::string id = assetId;
    std::int64_t ownerId = request.caller.userId;
    if (!id.empty()) {
        const std::optional<SqlRow> row = lease->queryOne(
            "SELECT owner_id FROM assets WHERE id = ? AND deleted_at IS NULL", {id});
        if (!row)
            throwNotFound();
        ownerId = row->integer(0);
    }
    // Once more in the transaction: uploads of one account racing each other share its room.
    checkRoom(uploadAllowance(*lease, ownerId), incoming.size());
    if (id.empty()) {
        id = newUuid();
        lease->exec("INSERT INTO assets (id, owner_id, board_id, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                    {id, ownerId, boardId ? SqlValue(*boardId) : SqlValue(nullptr), title, now, now});
    }
    const std::optional<SqlRow> last =
        lease->queryOne("SELECT MAX(number) FROM asset_versions WHERE asset_id = ?", {id});
    const std::int64_t number = (last ? last->integer(0) : 0) + 1;
    const std::string versionId = newUuid();
    lease->exec("INSERT INTO asset_versions (id, asset_id, number, kind, original_name, byte_size, sha256, metadata, "
                "connection_id, uploaded_by, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {versionId, id, number, kind, originalName, incoming.size(), digest, compactJson(metadata),
                 connectionId.empty() ? SqlValue(nullptr) : SqlValue(connectionId), request.caller.userId, now});
    lease->exec("UPDATE assets SET current_version_id = ?, updated_at = ? WHERE id = ?", {versionId, now, id});
    if (uploadKindIsDerived(kind))
        queueDerivation(*lease, DerivationRequest{"version", versionId, digest, originalName, kind, metadata});
    recordAudit(*lease, request.caller, number == 1 ? "上传作品" : "上传新版本", title, {}, ownerId);
    const std::optional<AssetRow> stored = findAsset(*lease, id);
    Reply reply = Reply::json(201, assetJson(*lease, viewer, *stored));
    if (request.keepReply)
        request.keepReply(*lease, reply);
    transaction.commit();
    return reply;
}

enum class Scope { Public, All, Mine, Shared, Team, Trash };

Scope scopeOf(const Request& request)
{
    if (request.queryValue("trash").value_or("") == "1")
        return Scope::Trash;
    const std::string scope = request.queryValue("scope").value_or("");
    if (scope == "public")
        return Scope::Public;
    if (scope == "all")
        return Scope::All;
    if (scope == "mine")
        return Scope::Mine;
    if (scope == "shared")
        return Scope::Shared;
    if (scope == "team")
        return Scope::Team;
    refuse(400, "未知的列表范围。", "invalid_scope");
}

// Works shared with the viewer, directly or through a group: the grants lead, so the store reads
// the viewer's grants rather than every work.
std::string grantedClause(AssetViewer& viewer, SqlParams& params)
{
    params.push_back(viewer.caller().userId);
    const std::string groups = inList("g.group_id", viewer.groups(), params);
    return "a.id IN (SELECT g.asset_id FROM asset_grants g WHERE g.user_id = ? OR " + groups + ")";
}

std::string publicClause(AssetViewer& viewer, SqlParams& params)
{
    return "(a.public_preview = 1 AND (a.board_id IS NULL OR " + inList("a.board_id", viewer.viewableBoards(), params)
        + "))";
}

// The rights of a list as a test of each row the store reads in the list's order, where that
// order's index reaches a page sooner than gathering and sorting every row seen: when the rows
// seen are many among the works (`total` of `works`), a page of them lies near the start of the
// order; when they are few, gathering them through their own indexes costs little.
std::string rowTest(const std::string& clause, std::int64_t total, std::int64_t works, std::int64_t page)
{
    const double read = static_cast<double>(page * kPageSize) * static_cast<double>(works);
    if (static_cast<double>(total) * static_cast<double>(total) < read)
        return clause;
    // "<> 0" rather than "= 1": a planner that cannot see into the test then takes it to keep most
    // rows, as it does.
    return "(CASE WHEN " + clause + " THEN 1 ELSE 0 END) <> 0";
}

std::string orderOf(const Request& request)
{
    const std::string sort = request.queryValue("sort").value_or("updated");
    std::string order = "a.updated_at DESC";
    if (sort == "newest")
        order = "a.created_at DESC";
    else if (sort == "oldest")
        order = "a.created_at ASC";
    else if (sort == "popular")
        order = "a.view_count DESC, a.updated_at DESC";
    else if (sort == "title")
        order = "a.title ASC";
    // Pinned works lead every order.
    return "a.is_pinned DESC, " + order + ", a.id ASC";
}

// Works counted from the kept totals: rows of `scope` ("board" or "owner") with these keys (every
// key when none are given), in the trash or not, public ones only or all.
std::int64_t tallied(SqlConnection& connection, std::string_view scope, const std::optional<std::vector<std::string>>& keys,
                     bool trash, bool publicOnly)
{
    SqlParams params{std::string(scope), std::int64_t{trash ? 1 : 0}};
    std::string sql = "SELECT CAST(COALESCE(SUM(n), 0) AS BIGINT) FROM asset_tallies WHERE scope = ? AND in_trash = ?";
    if (publicOnly)
        sql += " AND public_preview = 1";
    if (keys)
        sql += " AND " + inList("tally_key", *keys, params);
    return connection.queryOne(sql, params)->integer(0);
}

std::vector<std::string> ownerKeys(std::vector<std::int64_t> owners)
{
    std::vector<std::string> keys;
    keys.reserve(owners.size());
    for (const std::int64_t owner : owners)
        keys.push_back(std::to_string(owner));
    return keys;
}

// The board keys of the public works the viewer sees ('' for works on no board), narrowed to the
// board the request asks for.
std::vector<std::string> publicBoardKeys(AssetViewer& viewer, const std::string& category)
{
    std::vector<std::string> keys = viewer.viewableBoards();
    keys.emplace_back();
    if (category.empty())
        return keys;
    if (std::find(keys.begin(), keys.end(), category) == keys.end())
        return {};
    return {category};
}

// The phrase of the words index that finds `text` inside a title or description.
std::string wordsPhrase(std::string_view text)
{
    std::string phrase = "\"";
    for (const char c : text) {
        if (c == '"')
            phrase.push_back('"');
        phrase.push_back(c);
    }
    return phrase + "\"";
}

// A record as a caller who is not signed in reads it: what the work's public page shows. The
// uploaded file's name and digests are for those who may download it, and why no preview was made
// is the page's short reason; the derived-file work's own words (a reader's findings in the file)
// stay with the owner and the log.
json::object asThePageShowsIt(json::object record)
{
    json::value* current = record.if_contains("current_version");
    if (!current || !current->is_object())
        return record;
    json::object& version = current->as_object();
    version.erase("original_name");
    version.erase("sha256");
    if (json::value* metadata = version.if_contains("metadata"); metadata && metadata->is_object()) {
        metadata->as_object().erase("package_sha256");
        metadata->as_object().erase("package_byte_size");
    }
    if (json::value* detail = version.if_contains("preview_detail"); detail && detail->is_string())
        *detail = publicPreviewReason(std::string(detail->as_string()));
    return record;
}

// "GET /api/v1/assets/?scope=...|trash=1&page=&q=&sort=&kind=&category=".
// Totals come from the kept tallies where the rights allow it, the rest from counts that the
// viewer's own works, team or grants bound; a viewer who sees nothing reads no works at all.
Reply list(Services& services, Request& request)
{
    const Scope scope = scopeOf(request);
    if (!request.caller.signedIn() && scope != Scope::Public)
        throwUnauthenticated();
    Store::Lease lease = services.store.connection();
    SqlConnection& db = *lease;
    AssetViewer viewer(db, services, request.caller);
    const std::string q(trimBlanks(request.queryValue("q").value_or("")));
    const std::string kind = request.queryValue("kind").value_or("");
    const std::string category = lowerAscii(request.queryValue("category").value_or(""));
    const bool filtered = !q.empty() || !kind.empty();
    const std::optional<std::vector<std::string>> categoryKeys =
        category.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::vector<std::string>{category});

    SqlParams params;
    std::string where = scope == Scope::Trash ? "a.deleted_at IS NOT NULL" : "a.deleted_at IS NULL";
    std::optional<std::int64_t> total;
    const std::int64_t me = request.caller.userId;
    const std::int64_t page = requestedPage(request);
    const auto works = [&] { return tallied(db, "board", std::nullopt, false, false); };
    switch (scope) {
    case Scope::Public:
        total = tallied(db, "board", publicBoardKeys(viewer, category), false, true);
        where += " AND " + (category.empty() ? rowTest(publicClause(viewer, params), *total, works(), page)
                                             : publicClause(viewer, params));
        break;
    case Scope::All:
        if (viewer.administrator()) {
            total = tallied(db, "board", categoryKeys, false, false);
        } else {
            std::vector<std::int64_t> owners = viewer.managedUsers();
            owners.push_back(me);
            // Public works seen, from the tallies, and the viewer's own, team's and granted works
            // that are not among them, counted.
            const std::int64_t seenPublic = tallied(db, "board", publicBoardKeys(viewer, category), false, true);
            // Led by the viewer's own rows: their works and their grants.
            SqlParams restParams;
            std::string rest = "SELECT COUNT(*) FROM (SELECT o.id FROM assets o WHERE o.deleted_at IS NULL AND "
                + inList("o.owner_id", owners, restParams);
            restParams.push_back(me);
            rest += " UNION SELECT g.asset_id FROM asset_grants g WHERE g.user_id = ? OR "
                + inList("g.group_id", viewer.groups(), restParams);
            rest += ") s JOIN assets a ON a.id = s.id WHERE a.deleted_at IS NULL AND NOT " + publicClause(viewer, restParams);
            if (!category.empty()) {
                rest += " AND a.board_id = ?";
                restParams.push_back(category);
            }
            total = seenPublic + db.queryOne(rest, restParams)->integer(0);
            std::string seen = "(" + inList("a.owner_id", owners, params) + " OR ";
            // One call a statement: the parameters follow the clauses' order.
            seen += grantedClause(viewer, params);
            seen += " OR " + publicClause(viewer, params) + ")";
            where += " AND " + (category.empty() ? rowTest(seen, *total, works(), page) : seen);
        }
        break;
    case Scope::Mine:
        params.push_back(me);
        where += " AND a.owner_id = ?";
        if (category.empty())
            total = tallied(db, "owner", std::vector<std::string>{std::to_string(me)}, false, false);
        break;
    case Scope::Shared:
        params.push_back(me);
        where += " AND a.owner_id <> ? AND " + grantedClause(viewer, params);
        break;
    case Scope::Team: {
        const std::vector<std::int64_t> managed = viewer.managedUsers();
        where += " AND " + inList("a.owner_id", managed, params);
        if (category.empty())
            total = tallied(db, "owner", ownerKeys(managed), false, false);
        break;
    }
    case Scope::Trash:
        if (viewer.administrator()) {
            total = tallied(db, "board", categoryKeys, true, false);
        } else {
            std::vector<std::int64_t> owners = viewer.managedUsers();
            owners.push_back(me);
            const std::vector<std::string> moderated = viewer.moderatedBoards();
            where += " AND (" + inList("a.owner_id", owners, params);
            where += " OR (a.public_preview = 1 AND " + inList("a.board_id", moderated, params) + "))";
            if (moderated.empty() && category.empty())
                total = tallied(db, "owner", ownerKeys(owners), true, false);
        }
        break;
    }
    ListQuery query{{}, std::string(" FROM ") + kAssetJoins + " LEFT JOIN asset_versions v ON v.id = a.current_version_id WHERE " + where,
                    std::move(params)};
    if (!q.empty()) {
        // The words index finds the candidates; the same test as without it keeps the answer
        // byte for byte. It needs three characters to look anything up.
        if (services.store.dialect() == SqlDialect::Sqlite && codePoints(q) >= 3) {
            query.from += " AND a.id IN (SELECT k.asset_id FROM asset_word_keys k WHERE k.id IN "
                          "(SELECT rowid FROM asset_words WHERE asset_words MATCH ?))";
            query.params.push_back(wordsPhrase(q));
        }
        query.search(request, {"a.title", "a.description"});
    }
    if (!kind.empty()) {
        query.from += " AND v.kind = ?";
        query.params.push_back(kind);
    }
    if (!category.empty()) {
        query.from += " AND a.board_id = ?";
        query.params.push_back(category);
    }
    if (!filtered)
        query.total = total;
    return Reply::json(200, pageOfRows(db, request, std::move(query), kAssetColumns, orderOf(request),
                                       [&](const SqlRow& row) {
                                           json::object record = assetJson(db, viewer, assetOf(row));
                                           return viewer.signedIn() ? record : asThePageShowsIt(std::move(record));
                                       }));
}

// "GET /api/v1/assets/{id}/".
Reply details(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    AssetViewer viewer(*lease, services, request.caller);
    const AssetRow asset = seenAsset(*lease, viewer, request.params.at(0), nullptr);
    return Reply::json(200, assetJson(*lease, viewer, asset));
}

std::string flagText(bool on)
{
    return on ? "开" : "关";
}

// "PATCH /api/v1/assets/{id}/": {"title", "description"} or {"public_preview", "public_download"}.
Reply edit(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<bool> publicPreview;
    std::optional<bool> publicDownload;
    if (const json::value* value = body.if_contains("title")) {
        title = value->is_string() ? std::string(trimBlanks(value->as_string())) : std::string();
        if (title->empty() || !textFits(*title, kTitleUnits))
            refuse(400, "名称或说明无效。", "invalid_request");
        if (!hiddenCharacter(*title, TypedText::Title).empty())
            refuse(400, kHiddenInTitle, "invalid_title");
    }
    if (const json::value* value = body.if_contains("description")) {
        if (!value->is_string() || !textFits(value->as_string(), kDescriptionUnits))
            refuse(400, "名称或说明无效。", "invalid_request");
        description = std::string(value->as_string());
    }
    for (const auto& [key, flag] : {std::pair{"public_preview", &publicPreview}, std::pair{"public_download", &publicDownload}}) {
        if (const json::value* value = body.if_contains(key)) {
            if (!value->is_bool())
                throwInvalidRequest();
            *flag = value->as_bool();
        }
    }
    if (!title && !description && !publicPreview && !publicDownload)
        throwInvalidRequest();

    WorkChange change(services, request, &AssetRights::edit);
    Store::Lease& lease = change.lease;
    const AssetRow& asset = change.asset;
    const std::int64_t now = nowMs();
    if (title)
        lease->exec("UPDATE assets SET title = ?, updated_at = ? WHERE id = ?", {*title, now, asset.id});
    if (description)
        lease->exec("UPDATE assets SET description = ?, updated_at = ? WHERE id = ?", {*description, now, asset.id});
    if (title || description)
        recordAudit(*lease, request.caller, "修改作品", title.value_or(asset.title), {}, asset.ownerId);
    if (publicPreview || publicDownload) {
        // Downloading for everyone needs viewing for everyone; grants stay as they are.
        const bool preview = publicPreview.value_or(asset.publicPreview);
        const bool download = preview && publicDownload.value_or(asset.publicDownload);
        lease->exec("UPDATE assets SET public_preview = ?, public_download = ? WHERE id = ?",
                    {std::int64_t{preview ? 1 : 0}, std::int64_t{download ? 1 : 0}, asset.id});
        recordAudit(*lease, request.caller, "分享设置", title.value_or(asset.title),
                    "公开浏览 " + flagText(preview) + " · 允许下载 " + flagText(download), asset.ownerId);
    }
    change.transaction.commit();
    return Reply::json(200, assetJson(*lease, change.viewer, *findAsset(*lease, asset.id)));
}

std::string noteOf(const json::object& body)
{
    const json::value* value = body.if_contains("note");
    if (!value || value->is_null())
        return {};
    if (!value->is_string())
        throwInvalidRequest();
    std::string note(trimBlanks(value->as_string()));
    if (!textFits(note, kNoteUnits))
        refuse(400, "理由不能超过 500 字。", "invalid_note");
    return note;
}

// "DELETE /api/v1/assets/{id}/" {"note"}: into the trash; someone else's work needs a reason.
Reply remove(Services& services, Request& request)
{
    const std::string note = noteOf(request.jsonBody());
    WorkChange change(services, request, &AssetRights::remove);
    Store::Lease& lease = change.lease;
    const AssetRow& asset = change.asset;
    if (asset.ownerId != request.caller.userId && note.empty())
        refuse(400, "请填写管理删除理由。", "note_required");
    lease->exec("UPDATE assets SET deleted_at = ?, deleted_by = ?, delete_note = ? WHERE id = ?",
                {nowMs(), request.caller.userId, note, asset.id});
    recordAudit(*lease, request.caller, "移入回收站", asset.title, note, asset.ownerId);
    change.transaction.commit();
    return Reply::noContent();
}

// "POST /api/v1/assets/{id}/restore/".
Reply restore(Services& services, Request& request)
{
    const std::string note = noteOf(request.jsonBody());
    WorkChange change(services, request, &AssetRights::remove, AssetPlace::Trash);
    Store::Lease& lease = change.lease;
    const AssetRow& asset = change.asset;
    lease->exec("UPDATE assets SET deleted_at = NULL, deleted_by = NULL, delete_note = '', updated_at = ? WHERE id = ?",
                {nowMs(), asset.id});
    recordAudit(*lease, request.caller, "恢复作品", asset.title, note, asset.ownerId);
    change.transaction.commit();
    return Reply::json(200, assetJson(*lease, change.viewer, *findAsset(*lease, asset.id)));
}

// "POST /api/v1/assets/{id}/pin/" {"pinned"}.
Reply pin(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const json::value* pinned = body.if_contains("pinned");
    if (!pinned || !pinned->is_bool())
        throwInvalidRequest();
    WorkChange change(services, request, &AssetRights::pin);
    Store::Lease& lease = change.lease;
    const AssetRow& asset = change.asset;
    lease->exec("UPDATE assets SET is_pinned = ? WHERE id = ?", {std::int64_t{pinned->as_bool() ? 1 : 0}, asset.id});
    recordAudit(*lease, request.caller, pinned->as_bool() ? "置顶作品" : "取消置顶", asset.title, {}, asset.ownerId);
    change.transaction.commit();
    return Reply::json(200, json::object{{"is_pinned", pinned->as_bool()}});
}

// "POST /api/v1/assets/{id}/retry/": the current version's derived files, made once more.
Reply retry(Services& services, Request& request)
{
    WorkChange change(services, request, &AssetRights::edit);
    Store::Lease& lease = change.lease;
    const AssetRow& asset = change.asset;
    const std::optional<VersionRow> version = findVersion(*lease, asset.currentVersionId);
    if (!version || versionStatus(*lease, *version) != "failed")
        refuse(409, "当前版本不需要重新处理。", "not_failed");
    queueDerivation(*lease, DerivationRequest{"version", version->id, version->sha256, version->originalName,
                                              version->kind, storedObject(version->metadata)});
    recordAudit(*lease, request.caller, "重试预览", asset.title, {}, asset.ownerId);
    change.transaction.commit();
    return Reply::json(202, json::object{{"status", "queued"}});
}

// "GET /api/v1/assets/{id}/versions/?page=N", newest first.
Reply versions(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    AssetViewer viewer(*lease, services, request.caller);
    const AssetRow asset = seenAsset(*lease, viewer, request.params.at(0), nullptr, AssetPlace::Either);
    return Reply::json(200, pageOfRows(*lease, request, ListQuery{{}, " FROM asset_versions WHERE asset_id = ?", {asset.id}},
                                       "id", "number DESC", [&](const SqlRow& row) -> json::value {
                                           const std::optional<VersionRow> version = findVersion(*lease, row.text(0));
                                           return version ? json::value(versionJson(*lease, *version)) : json::value(nullptr);
                                       }));
}

} // namespace

AssetRow seenAsset(SqlConnection& connection, AssetViewer& viewer, const std::string& assetId, AssetRights* rights,
                   AssetPlace place)
{
    const std::optional<AssetRow> asset = findAsset(connection, assetId);
    if (!asset || (place == AssetPlace::Live && asset->deleted()) || (place == AssetPlace::Trash && !asset->deleted()))
        throwNotFound();
    const AssetRights found = viewer.rightsOf(*asset);
    if (!found.see)
        throwNotFound();
    if (rights)
        *rights = found;
    return *asset;
}

WorkChange::WorkChange(Services& services, const Request& request, bool AssetRights::*right, AssetPlace place)
    : lease(services.store.connection()), viewer(*lease, services, request.caller), transaction(*lease),
      asset(allowedAsset(request, right, place))
{
}

AssetRow WorkChange::allowedAsset(const Request& request, bool AssetRights::*right, AssetPlace place)
{
    AssetRights rights;
    AssetRow found = seenAsset(*lease, viewer, request.params.at(0), &rights, place);
    if (!(rights.*right))
        throwForbidden();
    return found;
}

void addAssetListRoutes(Router& router)
{
    Route uploadRoute{"POST", "/api/v1/assets/", Access::SignedIn, upload, true, BodyKind::Multipart, kUploadBodyLimit};
    uploadRoute.checkDeclaredBody = checkDeclaredUpload;
    router.add(std::move(uploadRoute));
    router.add({"GET", "/api/v1/assets/", Access::Anyone, list});
    router.add({"GET", "/api/v1/assets/{id}/", Access::SignedIn, details});
    router.add({"PATCH", "/api/v1/assets/{id}/", Access::SignedIn, edit});
    router.add({"DELETE", "/api/v1/assets/{id}/", Access::SignedIn, remove});
    router.add({"POST", "/api/v1/assets/{id}/restore/", Access::SignedIn, restore});
    router.add({"POST", "/api/v1/assets/{id}/pin/", Access::SignedIn, pin});
    router.add({"POST", "/api/v1/assets/{id}/retry/", Access::SignedIn, retry});
    router.add({"GET", "/api/v1/assets/{id}/versions/", Access::SignedIn, versions});
}

} // namespace orvane::server
