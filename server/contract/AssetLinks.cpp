#include "contract/AssetLinks.h"

#include "contract/Accounts.h"
#include "contract/Services.h"
#include "store/Store.h"


namespace orvane::server {

namespace {

// The client's own default when the account answer names no limit, and the most it accepts.
constexpr std::int64_t kDefaultUploadLimit = std::int64_t{128} << 20;
constexpr std::int64_t kLargestUpload = std::int64_t{2} << 30;

json::object extraOf(SqlConnection& connection, std::int64_t userId)
{
    const std::optional<SqlRow> row = connection.queryOne("SELECT extra FROM users WHERE id = ?", {userId});
    if (!row)
        return {};
    boost::system::error_code error;
    json::value value = json::parse(row->text(0), error);
    return !error && value.is_object() ? std::move(value.as_object()) : json::object{};
}

// A JSON number with a whole value (a number written as text is not one).
std::optional<std::int64_t> wholeNumber(const json::object& object, std::string_view key)
{
    const json::value* value = object.if_contains(key);
    if (!value || value->is_string())
        return std::nullopt;
    if (value->is_double()) {
        const double number = value->as_double();
        if (number >= 0 && number <= 9.0e15 && number == static_cast<double>(static_cast<std::int64_t>(number)))
            return static_cast<std::int64_t>(number);
        return std::nullopt;
    }
    return integerOf(object, key);
}

// The owner column of the share groups, whichever name the accounts' tables give it.
std::optional<std::string> shareGroupOwnerColumn(SqlConnection& connection)
{
    for (const char* column : {"owner_id", "created_by", "creator_id"}) {
        if (storeHasColumns(connection, "share_groups", {"id", "name", column}))
            return std::string(column);
    }
    return std::nullopt;
}

bool shareGroupMembersKnown(SqlConnection& connection)
{
    return storeHasColumns(connection, "share_group_members", {"group_id", "user_id"});
}

} // namespace

bool storeHasColumns(SqlConnection& connection, std::string_view table, std::initializer_list<std::string_view> columns)
{
    std::string sql = "SELECT ";
    bool first = true;
    for (const std::string_view column : columns) {
        sql += (first ? "" : ", ") + std::string(column);
        first = false;
    }
    sql += " FROM " + std::string(table) + " WHERE 1 = 0";
    // A statement that fails to prepare leaves an open transaction as it was; one that prepares
    // stays prepared on the connection, so asking again costs little.
    try {
        connection.query(sql);
    } catch (const StoreError&) {
        return false;
    }
    return true;
}

UploadAllowance uploadAllowance(SqlConnection& connection, const Services& services, std::int64_t userId)
{
    const json::object account = accountJson(connection, services, userId);
    UploadAllowance allowance;
    // An account answer without "can_upload" leaves it to the sign-in rules: only approved,
    // active accounts get this far.
    const json::value* canUpload = account.if_contains("can_upload");
    allowance.allowed = !canUpload || (canUpload->is_bool() && canUpload->as_bool());
    allowance.maxBytes = kDefaultUploadLimit;
    if (account.contains("max_upload_bytes")) {
        const std::optional<std::int64_t> limit = wholeNumber(account, "max_upload_bytes");
        allowance.maxBytes = limit && *limit >= 1 ? std::min(*limit, kLargestUpload) : 0;
    }
    return allowance;
}

std::int64_t storageQuotaBytes(SqlConnection& connection, std::int64_t userId)
{
    if (storeHasColumns(connection, "users", {"quota_bytes"})) {
        const std::optional<SqlRow> row = connection.queryOne("SELECT quota_bytes FROM users WHERE id = ?", {userId});
        return row && !row->isNull(0) ? std::max<std::int64_t>(0, row->integer(0)) : 0;
    }
    const json::object extra = extraOf(connection, userId);
    return std::max<std::int64_t>(0, wholeNumber(extra, "quota_bytes").value_or(0));
}

std::optional<UploadType> uploadTypeFor(SqlConnection&, std::string_view suffix)
{
    // The kinds the client offers, by suffix.
    struct Row {
        std::string_view suffix;
        std::string_view kind;
    };
    static constexpr Row kTypes[] = {
        {"vdx", "project"}, {"vd", "project"},   {"zkt", "project"},  {"mp4", "video"},      {"mov", "video"},
        {"avi", "video"},   {"webm", "video"},   {"mkv", "video"},    {"jpg", "image"},      {"jpeg", "image"},
        {"png", "image"},   {"bmp", "image"},    {"bin", "controller"}, {"zip", "controller"},
    };
    for (const Row& row : kTypes) {
        if (row.suffix == suffix)
            return UploadType{std::string(row.kind), true, 0};
    }
    return std::nullopt;
}

bool uploadKindIsDerived(std::string_view kind)
{
    return kind == "project" || kind == "video" || kind == "image" || kind == "controller";
}

std::vector<std::int64_t> shareGroupsOf(SqlConnection& connection, std::int64_t userId)
{
    std::vector<std::int64_t> groups;
    if (userId <= 0)
        return groups;
    if (shareGroupMembersKnown(connection)) {
        for (const SqlRow& row : connection.query("SELECT group_id FROM share_group_members WHERE user_id = ?", {userId}))
            groups.push_back(row.integer(0));
    }
    if (const std::optional<std::string> owner = shareGroupOwnerColumn(connection)) {
        for (const SqlRow& row : connection.query("SELECT id FROM share_groups WHERE " + *owner + " = ?", {userId}))
            groups.push_back(row.integer(0));
    }
    return groups;
}

std::optional<ShareGroup> shareGroup(SqlConnection& connection, const Caller& caller, std::int64_t groupId)
{
    const std::optional<std::string> owner = shareGroupOwnerColumn(connection);
    if (!owner)
        return std::nullopt;
    const std::optional<SqlRow> row =
        connection.queryOne("SELECT id, name, " + *owner + " FROM share_groups WHERE id = ?", {groupId});
    if (!row)
        return std::nullopt;
    return ShareGroup{row->integer(0), row->text(1), caller.userId > 0 && row->integer(2) == caller.userId};
}

std::optional<bool> isConnectionParty(SqlConnection& connection, std::string_view connectionId, std::int64_t userId)
{
    if (storeHasColumns(connection, "interop_connections", {"id", "source_endpoint_id", "target_endpoint_id"})) {
        return connection
            .queryOne("SELECT 1 FROM interop_connections c JOIN interop_endpoints e "
                      "ON e.id = c.source_endpoint_id OR e.id = c.target_endpoint_id "
                      "WHERE c.id = ? AND e.user_id = ?",
                      {std::string(connectionId), userId})
            .has_value();
    }
    if (storeHasColumns(connection, "interop_connections", {"id", "source_user_id", "target_user_id"})) {
        return connection
            .queryOne("SELECT 1 FROM interop_connections WHERE id = ? AND (source_user_id = ? OR target_user_id = ?)",
                      {std::string(connectionId), userId, userId})
            .has_value();
    }
    return std::nullopt;
}

bool mayReadConnectionUpload(SqlConnection& connection, const Caller& caller, std::string_view versionId)
{
    if (!caller.signedIn())
        return false;
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT v.connection_id, a.owner_id FROM asset_versions v JOIN assets a ON a.id = v.asset_id "
        "WHERE v.id = ? AND a.deleted_at IS NULL",
        {std::string(versionId)});
    if (!row || row->isNull(0))
        return false;
    const std::string connectionId = row->text(0);
    return isConnectionParty(connection, connectionId, caller.userId).value_or(false)
        && isConnectionParty(connection, connectionId, row->integer(1)).value_or(false);
}

bool accountsRecordEmailVerification(SqlConnection& connection)
{
    return storeHasColumns(connection, "users", {"email_verified"});
}

} // namespace orvane::server
