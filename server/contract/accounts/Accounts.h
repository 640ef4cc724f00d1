#pragma once

#include "contract/Api.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::server {

class SqlConnection;
struct ServiceConfig;

struct AccountRecord {
    std::int64_t id = 0;
    std::string username;
    std::string email;
    std::string passwordHash;
    std::string displayName;
    std::string role;
    bool admin = false;
    std::string approval; // "pending", "approved", "rejected"
    bool active = true;
};

struct NewAccount {
    std::string username;
    std::string email;
    std::string passwordHash;
    std::string role = "member";
    bool admin = false;
    std::string approval = "pending";
    std::string invitationCode;
};

// Names compare trimmed of blanks, in NFKC with case folding: "Alice", "alice", " alice " and
// "ａｌｉｃｅ" (full width) are one account. Accounts store their names trimmed. (E-mail
// addresses compare trimmed and in lower case.)
std::string accountKey(std::string_view name);
// Why a user name is refused ("" when it is fine): 1 to 64 characters, no control, format or
// other invisible characters and no blank but U+0020 (a name must look like what it is), no "@"
// (that would read as an e-mail address at sign-in).
std::string usernameProblem(std::string_view username);

// By user name or e-mail address.
std::optional<AccountRecord> findAccount(SqlConnection& connection, std::string_view identifier);
std::optional<AccountRecord> accountById(SqlConnection& connection, std::int64_t id);
std::int64_t createAccount(SqlConnection& connection, const NewAccount& account);


// A hash to verify against when the account does not exist, so that both take as long.
const std::string& dummyPasswordHash(const ServiceConfig& config);

} // namespace orvane::server
