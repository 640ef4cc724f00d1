// What viewers do with a work besides looking: ratings, contributions to the community, and the
// grants that share it with accounts and share groups.

#include "contract/assets/AssetRoutes.h"

#include "contract/Services.h"
#include "contract/accounts/Accounts.h"
#include "contract/assets/AssetLinks.h"
#include "store/Store.h"

#include <cmath>

namespace orvane::server {

namespace {

// Rating takes an account of a member or above that previewed the work and does not own it.
json::object ratingJson(SqlConnection& connection, const Caller& caller, const AssetRow& asset)
{
    // With no ratings COUNT(*) still yields a row, but SUM is NULL there. The count check below
    // therefore guards both the division and the reading of the sum.
    const std::optional<SqlRow> totals =
        connection.queryOne("SELECT COUNT(*), SUM(score) FROM asset_ratings WHERE asset_id = ?", {asset.id});
    const std::int64_t count = totals ? totals->integer(0) : 0;
    const double average = count > 0 ? static_cast<double>(totals->integer(1)) / static_cast<double>(count) : 0.0;
    // Stays JSON null until the caller has rated, so a client can tell "not rated" from a score.
    json::value mine = nullptr;
    if (const std::optional<SqlRow> row = connection.queryOne(
            "SELECT score FROM asset_ratings WHERE asset_id = ? AND user_id = ?", {asset.id, caller.userId}))
        mine = row->integer(0);
    // Having previewed means a row in asset_previews for this work and account; being able to see
    // the work is not enough.
    const bool previewed =
        connection.queryOne("SELECT 1 FROM asset_previews WHERE asset_id = ? AND user_id = ?", {asset.id, caller.userId})
            .has_value();
    // The one place the rating rule is decided: the GET reports it as can_rate and rate() enforces
    // it, so a change here moves both.
    const bool canRate = caller.signedIn() && caller.userId != asset.ownerId && previewed && roleLevel(caller.role) >= 2;
    // Rounded to two decimals: scores 5, 4 and 4 sum to 13, 13 / 3 is 4.333..., times 100 rounds
    // to 433, and 4.33 goes out.
    return json::object{{"average", std::round(average * 100.0) / 100.0},
                        {"count", count},
                        {"my_score", std::move(mine)},
                        {"can_rate", canRate}};
}

// "GET /api/v1/assets/{id}/rating/".
Reply rating(Services& services, Request& request)
{
    Store::Lease lease = services.store.connection();
    AssetViewer viewer(*lease, services, request.caller);
    // No rights are asked for (nullptr): seeing the work is enough to read its rating, and
    // seenAsset answers 404 otherwise.
    const AssetRow asset = seenAsset(*lease, viewer, request.params.at(0), nullptr);
    return Reply::json(200, ratingJson(*lease, request.caller, asset));
}

// "POST /api/v1/assets/{id}/rating/" {"score": 1..5}.
Reply rate(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const json::value* score = body.if_contains("score");
    // Zero lies outside 1..5, so a missing score, a string or a fraction such as 4.5 leaves it in
    // place and is refused below. A whole double such as 4.0 is taken as 4. The clamp comes before
    // the cast because converting a double beyond the integer's range is undefined; 1e300 becomes
    // 6 and is refused like any other score above 5.
    std::int64_t value = 0;
    if (score && score->is_int64())
        value = score->as_int64();
    else if (score && score->is_double() && score->as_double() == std::floor(score->as_double()))
        value = static_cast<std::int64_t>(std::clamp(score->as_double(), -1.0, 6.0));
    if (value < 1 || value > 5)
        refuse(400, "评分无效。", "invalid");
    // The connection is taken after the body has been checked, so a malformed request does not
    // occupy one.
    Store::Lease lease = services.store.connection();
    AssetViewer viewer(*lease, services, request.caller);
    // Opened before the work is read, so the visibility check, the can_rate check and the write
    // belong to one transaction.
    SqlTransaction transaction(*lease);
    const AssetRow asset = seenAsset(*lease, viewer, request.params.at(0), nullptr);
    if (!ratingJson(*lease, request.caller, asset).at("can_rate").as_bool())
        refuse(403, "暂不能评分。", "cannot_rate");
    // One row per work and account: rating again replaces the score and its time, so the count
    // stays the same and only the average moves. The conflict clause needs a unique key on
    // (asset_id, user_id).
    lease->exec("INSERT INTO asset_ratings (asset_id, user_id, score, rated_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (asset_id, user_id) DO UPDATE SET score = excluded.score, rated_at = excluded.rated_at",
                {asset.id, request.caller.userId, value, nowMs()});
    transaction.commit();
    // Computed again after the write, so average, count and my_score already include the new
    // score. A changed rating also answers 201.
    return Reply::json(201, ratingJson(*lease, request.caller, asset));
}

// "POST /api/v1/assets/{id}/contribute/" {"license_note"}: the owner offers a public, finished
// work for review; rewards follow the review, not the offer.
Reply contribute(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    // Trimmed before it is measured, so blanks at the ends do not help a short note reach 10; the
    // trimmed text is also what gets stored.
    const std::string note(trimBlanks(textOf(body, "license_note")));
    const std::int64_t units = utf16Length(note);
    if (units < 10 || units > 500)
        refuse(400, "许可说明须为 10–500 字。", "invalid");
    Store::Lease lease = services.store.connection();
    AssetViewer viewer(*lease, services, request.caller);
    SqlTransaction transaction(*lease);
    const AssetRow asset = seenAsset(*lease, viewer, request.params.at(0), nullptr);
    // Compares the owner directly instead of asking for the edit right, which managers and board
    // moderators can hold on works that are not theirs.
    if (asset.ownerId != request.caller.userId)
        throwForbidden("只有作者可以提交贡献。");
    // Empty when the id is malformed or has no row. The condition below tests for that before it
    // dereferences the version, so its order matters.
    const std::optional<VersionRow> version = findVersion(*lease, asset.currentVersionId);
    if (!asset.publicPreview || !asset.publicDownload || !version || versionStatus(*lease, *version) != "ready")
        refuse(409, "作品须公开浏览、允许下载且处理完成后才能提交贡献。", "not_eligible");
    const std::optional<SqlRow> existing =
        lease->queryOne("SELECT state FROM asset_contributions WHERE asset_id = ?", {asset.id});
    // An approved contribution is neither rewritten nor audited again, and the answer is 201 with
    // "approved". With no row, or with any other stored state, the offer is written as pending.
    std::string state = existing ? existing->text(0) : std::string();
    // An approved contribution stays approved; any other is (again) waiting for review.
    if (state != "approved") {
        state = "pending";
        // Offering again reuses the work's single row: the new note and time replace the old ones,
        // and clearing reviewed_at keeps an earlier review from appearing to apply to the new
        // offer.
        lease->exec("INSERT INTO asset_contributions (asset_id, user_id, license_note, state, submitted_at) "
                    "VALUES (?, ?, ?, 'pending', ?) ON CONFLICT (asset_id) DO UPDATE SET user_id = excluded.user_id, "
                    "license_note = excluded.license_note, state = 'pending', submitted_at = excluded.submitted_at, "
                    "reviewed_at = NULL",
                    {asset.id, request.caller.userId, note, nowMs()});
        recordAudit(*lease, request.caller, "提交贡献审核", asset.title, {}, asset.ownerId);
    }
    transaction.commit();
    return Reply::json(201, json::object{{"state", state}});
}

// Reads the columns by position, in the order kGrantQuery selects them: id, user_id, group_id,
// allow_download, created_at, username, display_name. The two must change together.
json::object grantJson(SqlConnection& connection, const Caller& caller, const SqlRow& row)
{
    json::object grant{{"id", row.integer(0)}, {"allow_download", row.integer(3) != 0}, {"created_at", isoTime(row.integer(4))}};
    // A NULL user_id marks a grant to a share group. The answer carries either the user keys or
    // the group keys, and removeGrant relies on that to pick the name it records.
    if (!row.isNull(1)) {
        grant["user_id"] = row.integer(1);
        grant["username"] = row.text(5);
        grant["display_name"] = row.text(6);
    } else {
        grant["group_id"] = row.integer(2);
        // The group's name comes from a lookup made for the caller, one for each group grant; when
        // it finds nothing, the grant is still listed with an empty name.
        const std::optional<ShareGroup> group = shareGroup(connection, caller, row.integer(2));
        grant["group_name"] = group ? group->name : std::string();
    }
    return grant;
}

// The LEFT JOIN keeps group grants, which have no user to join. The text ends in a space because
// callers append their WHERE clause directly.
constexpr const char* kGrantQuery =
    "SELECT g.id, g.user_id, g.group_id, g.allow_download, g.created_at, u.username, u.display_name "
    "FROM asset_grants g LEFT JOIN users u ON u.id = g.user_id ";

// "GET /api/v1/assets/{id}/grants/?page=&q=".
Reply grants(Services& services, Request& request)
{
    const std::int64_t page = requestedPage(request);
    Store::Lease lease = services.store.connection();
    AssetViewer viewer(*lease, services, request.caller);
    AssetRights rights;
    const AssetRow asset = seenAsset(*lease, viewer, request.params.at(0), &rights);
    // Seeing the work is not enough here: someone it was merely shared with does not learn who
    // else holds a grant.
    if (!rights.edit)
        throwForbidden();
    const std::string q = lowerAscii(trimBlanks(request.queryValue("q").value_or("")));
    std::vector<json::object> found;
    // Loads all the work's grants and filters and pages them in memory, because group names come
    // from shareGroup and are not in the query's result.
    for (const SqlRow& row : lease->query(std::string(kGrantQuery) + "WHERE g.asset_id = ? ORDER BY g.id", {asset.id})) {
        json::object grant = grantJson(*lease, request.caller, row);
        // The line breaks keep a search from matching across two names: "ab" and "cd" do not match
        // "bc".
        const std::string name = lowerAscii(textOf(grant, "username") + "\n" + textOf(grant, "display_name") + "\n"
                                            + textOf(grant, "group_name"));
        if (q.empty() || name.find(q) != std::string::npos)
            found.push_back(std::move(grant));
    }
    // Counts the matches before paging, so the reply gives the total and not the length of this
    // page.
    const auto count = static_cast<std::int64_t>(found.size());
    json::array results;
    // With a page size of 20 and 25 matches, page 2 would cover indexes 20 to 24 and page 3 would
    // be empty.
    for (std::int64_t i = (page - 1) * kPageSize; i < std::min(count, page * kPageSize); ++i)
        results.push_back(std::move(found[static_cast<std::size_t>(i)]));
    return Reply::json(200, pageReply(request, std::move(results), count, page));
}

// "POST /api/v1/assets/{id}/grants/" {"username" | "group_id", "allow_download"}: adds a grant
// (or changes the download right of the one there).
Reply addGrant(Services& services, Request& request)
{
    const json::object body = request.jsonBody();
    const json::value* username = body.if_contains("username");
    const json::value* groupValue = body.if_contains("group_id");
    const json::value* download = body.if_contains("allow_download");
    // Zero stands for an absent or unusable group_id and is refused by the check below.
    const std::int64_t groupId = groupValue ? integerOf(body, "group_id").value_or(0) : 0;
    const std::string name = username && username->is_string() ? std::string(trimBlanks(username->as_string())) : std::string();
    // Equal null tests mean that both grantee keys were sent or neither, and exactly one is
    // required. A username that is not a string leaves the name empty and is refused too.
    if (!download || !download->is_bool() || (username != nullptr) == (groupValue != nullptr)
        || (username && name.empty()) || (groupValue && groupId < 1))
        throwInvalidRequest();
    // Takes the connection, opens the transaction and checks the edit right in one go. The lease
    // and work used below are references into it, so it must live until the reply is built.
    WorkChange change(services, request, &AssetRights::edit);
    Store::Lease& lease = change.lease;
    const AssetRow& asset = change.asset;
    std::string column;
    std::int64_t grantee = 0;
    std::string target;
    if (username) {
        const std::optional<SqlRow> user =
            lease->queryOne("SELECT id, username FROM users WHERE username_key = ?", {accountKey(name)});
        if (!user)
            refuse(404, "找不到该用户。", "user_not_found");
        // The owner's access comes from owning the work, so a grant would add nothing to it.
        if (user->integer(0) == asset.ownerId)
            refuse(400, "不能分享给作品的所有者。", "invalid_grantee");
        column = "user_id";
        grantee = user->integer(0);
        target = user->text(1);
    } else {
        // A group the lookup does not return is answered 404; one it returns but the caller may
        // not use is answered 403.
        const std::optional<ShareGroup> group = shareGroup(*lease, request.caller, groupId);
        if (!group)
            throwNotFound();
        if (!group->usable)
            throwForbidden("只能分享给自己创建的分享组。");
        column = "group_id";
        grantee = group->id;
        target = group->name;
    }
    const std::int64_t allow = download->as_bool() ? 1 : 0;
    // The column is one of the two literals set above, so no request text enters the SQL; the
    // values are bound as parameters.
    const std::string where = " WHERE asset_id = ? AND " + column + " = ?";
    // Updates first and inserts only when no row changed. Sharing again with the same grantee thus
    // keeps the grant's id, creation time and granter and changes just the download right.
    if (lease->exec("UPDATE asset_grants SET allow_download = ?" + where, {allow, asset.id, grantee}) == 0)
        lease->exec("INSERT INTO asset_grants (asset_id, " + column + ", allow_download, granted_by, created_at) "
                    "VALUES (?, ?, ?, ?, ?)",
                    {asset.id, grantee, allow, request.caller.userId, nowMs()});
    // Read back through the joined query to get the names grantJson needs. The row was written
    // just above in the same transaction, which is why it is dereferenced without a check.
    const std::optional<SqlRow> row =
        lease->queryOne(std::string(kGrantQuery) + "WHERE g.asset_id = ? AND g." + column + " = ?", {asset.id, grantee});
    recordAudit(*lease, request.caller, "添加分享授权", asset.title, target, asset.ownerId);
    change.transaction.commit();
    return Reply::json(201, grantJson(*lease, request.caller, *row));
}

// "DELETE /api/v1/assets/{id}/grants/{grant id}/".
Reply removeGrant(Services& services, Request& request)
{
    // Text that is not a number becomes 0 and is answered 404 before a connection is taken.
    const std::int64_t grantId = wholeNumberText(request.params.at(1)).value_or(0);
    if (grantId < 1)
        throwNotFound();
    WorkChange change(services, request, &AssetRights::edit);
    Store::Lease& lease = change.lease;
    const AssetRow& asset = change.asset;
    // Matched on the work as well as the grant id: the edit right was checked for this work alone,
    // so the id of another work's grant must come out as unknown.
    const std::optional<SqlRow> row =
        lease->queryOne(std::string(kGrantQuery) + "WHERE g.asset_id = ? AND g.id = ?", {asset.id, grantId});
    if (!row)
        throwNotFound();
    // Built before the row is deleted, because the audit entry needs the grantee's name.
    const json::object grant = grantJson(*lease, request.caller, *row);
    lease->exec("DELETE FROM asset_grants WHERE id = ?", {grantId});
    recordAudit(*lease, request.caller, "撤销分享授权", asset.title,
                grant.contains("username") ? textOf(grant, "username") : textOf(grant, "group_name"), asset.ownerId);
    change.transaction.commit();
    return Reply::noContent();
}

} // namespace

// Access::SignedIn only demands an account; what the caller may do with the particular work is
// decided in each handler. The handlers read path values by position, so {id} must stay first and
// {grant} second.
void addAssetShareRoutes(Router& router)
{
    router.add({"GET", "/api/v1/assets/{id}/rating/", Access::SignedIn, rating});
    router.add({"POST", "/api/v1/assets/{id}/rating/", Access::SignedIn, rate});
    router.add({"POST", "/api/v1/assets/{id}/contribute/", Access::SignedIn, contribute});
    router.add({"GET", "/api/v1/assets/{id}/grants/", Access::SignedIn, grants});
    router.add({"POST", "/api/v1/assets/{id}/grants/", Access::SignedIn, addGrant});
    router.add({"DELETE", "/api/v1/assets/{id}/grants/{grant}/", Access::SignedIn, removeGrant});
}

} // namespace orvane::server
