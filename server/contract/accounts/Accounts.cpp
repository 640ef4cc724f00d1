#include "contract/accounts/Accounts.h"

#include "contract/Secrets.h"
#include "contract/Services.h"
#include "store/Store.h"
#include "store/TextForms.h"

#include <mutex>

namespace orvane::server {

namespace {

// accountOf reads these by position, 0 for id to 8 for is_active, so the order here and there must
// match.
constexpr const char* kAccountColumns =
    "id, username, email, password_hash, display_name, role, is_admin, approval, is_active";

AccountRecord accountOf(const SqlRow& row)
{
    return AccountRecord{row.integer(0), row.text(1), row.text(2), row.text(3), row.text(4),
                         row.text(5), row.integer(6) != 0, row.text(7), row.integer(8) != 0};
}

} // namespace

std::string accountKey(std::string_view name)
{
    return foldedName(trimBlanks(name));
}

// Returns the first problem found, as text the client is shown. Registration passes the name
// already trimmed, so blanks at the ends are not reported.
std::string usernameProblem(std::string_view username)
{
    if (username.empty() || username.size() > 64)
        return "账号长度应为 1 到 64 个字符。";
    if (!hiddenCharacter(username, TypedText::AccountName).empty())
        return "账号不能包含不可见字符、控制字符或空格以外的空白（如零宽空格、文字方向控制符）。";
    for (const char c : username) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '@' || c == '/' || c == '\\')
            return "账号不能包含控制字符、@、/ 或 \\。";
    }
    return {};
}

std::optional<AccountRecord> findAccount(SqlConnection& connection, std::string_view identifier)
{
    // One key is tried as a user name and as an e-mail address. Should two accounts match, the
    // lower id wins, which keeps the result the same from call to call.
    const auto byKey = [&](const std::string& key) -> std::optional<AccountRecord> {
        const std::optional<SqlRow> row = connection.queryOne(
            std::string("SELECT ") + kAccountColumns
                + " FROM users WHERE username_key = ? OR email_key = ? ORDER BY id LIMIT 1",
            {key, key});
        if (!row)
            return std::nullopt;
        return accountOf(*row);
    };
    // An account made before names were trimmed or folded, whose name trims or folds to another
    // account's, kept the key it had: typed as it was made, it is still found. E-mail addresses
    // keep keys in lower case.
    const std::string untrimmed = lowerAscii(identifier);
    const std::string lowered = lowerAscii(trimBlanks(identifier));
    const std::string folded = accountKey(identifier);
    // Older forms go first, but only where they differ from the folded key. " Alice" tries "
    // alice" and then "alice", while plain "alice" needs just the last query.
    for (const std::string* key : {&untrimmed, &lowered}) {
        if (*key != folded) {
            if (std::optional<AccountRecord> legacy = byKey(*key))
                return legacy;
        }
    }
    return byKey(folded);
}

std::optional<AccountRecord> accountById(SqlConnection& connection, std::int64_t id)
{
    const std::optional<SqlRow> row =
        connection.queryOne(std::string("SELECT ") + kAccountColumns + " FROM users WHERE id = ?", {id});
    if (!row)
        return std::nullopt;
    return accountOf(*row);
}

std::int64_t createAccount(SqlConnection& connection, const NewAccount& account)
{
    // An empty e-mail address gets a null key: in SQL null equals nothing, so such accounts are
    // never found by an empty key. The display name starts empty and the account active, whatever
    // its approval.
    const std::optional<SqlRow> row = connection.queryOne(
        "INSERT INTO users (username, username_key, email, email_key, password_hash, display_name, role, is_admin, "
        "approval, is_active, invitation_code, created_at, key_form) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?, 1, ?, ?, 1) "
        "RETURNING id",
        {std::string(trimBlanks(account.username)), accountKey(account.username), std::string(trimBlanks(account.email)),
         trimBlanks(account.email).empty() ? SqlValue(nullptr) : SqlValue(lowerAscii(trimBlanks(account.email))), account.passwordHash,
         account.role, std::int64_t{account.admin ? 1 : 0}, account.approval, account.invitationCode, nowMs()});
    return row ? row->integer(0) : 0;
}

const std::string& dummyPasswordHash(const ServiceConfig& config)
{
    // Hashes a random token on the first call and keeps the result for the life of the process, so
    // the reference stays valid. Concurrent first callers wait for that one hash, and the cost is
    // the one configured at that call.
    static std::once_flag once;
    static std::string hash;
    std::call_once(once, [&] { hash = hashPassword(newToken(), config.passwordCostLog2); });
    return hash;
}

} // namespace orvane::server
