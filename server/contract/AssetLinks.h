#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::server {

class SqlConnection;
class Services;

// Where assets meet what other groups keep: the account's upload rights and quota, the file
// types, share groups and interconnect connections. Each question is answered in one function
// here, so that the tables it reads can change in one place.

// Whether `table` has all these columns in this store. A group's tables that are not there
// (yet) answer false.
bool storeHasColumns(SqlConnection& connection, std::string_view table,
                     std::initializer_list<std::string_view> columns);

// Whether the account may upload, and its largest file (the "can_upload" and "max_upload_bytes"
// of its account answer, so that the service refuses what the client was told).
struct UploadAllowance {
    bool allowed = false;
    std::int64_t maxBytes = 0;
};
UploadAllowance uploadAllowance(SqlConnection& connection, const Services& services, std::int64_t userId);

// The account's storage quota in bytes; 0 when it has none.
std::int64_t storageQuotaBytes(SqlConnection& connection, std::int64_t userId);

// What an upload with this file suffix (lower case, no dot) is: its kind ("project", "video",
// "image", "controller"), whether the type is enabled and its own size limit (0: none).
struct UploadType {
    std::string kind;
    bool active = true;
    std::int64_t maxBytes = 0;
};
std::optional<UploadType> uploadTypeFor(SqlConnection& connection, std::string_view suffix);
// Whether the derived-file work makes previews of this kind (the others keep their original only).
bool uploadKindIsDerived(std::string_view kind);

// The share groups an account belongs to (or made).
std::vector<std::int64_t> shareGroupsOf(SqlConnection& connection, std::int64_t userId);
struct ShareGroup {
    std::int64_t id = 0;
    std::string name;
    bool usable = false; // the caller may share with it (made it)
};
// Nothing when there is no such group (or no share groups at all).
std::optional<ShareGroup> shareGroup(SqlConnection& connection, const Caller& caller, std::int64_t groupId);

// Whether the account takes part in the interconnect connection (owns one of its endpoints).
// Nothing when the store keeps no connections.
std::optional<bool> isConnectionParty(SqlConnection& connection, std::string_view connectionId, std::int64_t userId);
// Whether the caller may read a version uploaded for an interconnect connection: the caller and
// the version's owner both take part in the connection it was uploaded for.
bool mayReadConnectionUpload(SqlConnection& connection, const Caller& caller, std::string_view versionId);

// Whether accounts record a confirmed e-mail address ("users.email_verified").
bool accountsRecordEmailVerification(SqlConnection& connection);

} // namespace orvane::server
