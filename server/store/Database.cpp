/*
 * Implements what all back ends share over the virtual SqlConnection calls: lenient reading of
 * result columns, single-row queries and a transaction guard. A row converts the value it holds to
 * the type asked for, falling back to zero or empty text, and the optional readers keep NULL apart
 * from those. The guard begins on construction and rolls back on destruction unless commit
 * succeeded, timing both begin and commit for the metrics.
 */
#include "store/Database.h"

#include "store/Metrics.h"

namespace orvane::server {

const char* storeErrorKindName(StoreError::Kind kind)
{
    switch (kind) {
    case StoreError::Kind::Busy:
        return "busy";
    case StoreError::Kind::Full:
        return "full";
    case StoreError::Kind::Constraint:
        return "constraint";
    case StoreError::Kind::ReadOnly:
        return "read_only";
    case StoreError::Kind::Corrupt:
        return "corrupt";
    case StoreError::Kind::NotWritable:
        return "not_writable";
    case StoreError::Kind::Other:
        break;
    }
    return "other";
}

bool SqlRow::isNull(std::size_t column) const
{
    // at() throws std::out_of_range for a column the SELECT did not return; the other readers
    // check the same way.
    return std::holds_alternative<std::nullptr_t>(values_.at(column));
}

std::int64_t SqlRow::integer(std::size_t column) const
{
    const SqlValue& value = values_.at(column);
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return *number;
    // The cast drops the fraction: 2.9 reads as 2 and -2.9 as -2.
    if (const auto* real = std::get_if<double>(&value))
        return static_cast<std::int64_t>(*real);
    if (const auto* text = std::get_if<std::string>(&value)) {
        try {
            // stoll takes leading digits, so "12abc" gives 12; text without a number, or one too
            // large for the type, throws and reads as 0.
            return std::stoll(*text);
        } catch (const std::exception&) {
            return 0;
        }
    }
    return 0;
}

double SqlRow::real(std::size_t column) const
{
    const SqlValue& value = values_.at(column);
    if (const auto* real = std::get_if<double>(&value))
        return *real;
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return static_cast<double>(*number);
    // Text is not parsed here, unlike in integer(): "1.5" gives 0.0.
    return 0.0;
}

std::string SqlRow::text(std::size_t column) const
{
    const SqlValue& value = values_.at(column);
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    if (const auto* blob = std::get_if<SqlBlob>(&value))
        return blob->bytes;
    if (const auto* number = std::get_if<std::int64_t>(&value))
        return std::to_string(*number);
    return {};
}

std::optional<std::string> SqlRow::optionalText(std::size_t column) const
{
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> SqlRow::optionalInteger(std::size_t column) const
{
    if (isNull(column))
        return std::nullopt;
    return integer(column);
}

std::optional<SqlRow> SqlConnection::queryOne(std::string_view sql, const SqlParams& params)
{
    // Every matching row is fetched before the first is kept, so a query that can match many
    // should carry its own LIMIT 1.
    std::vector<SqlRow> rows = query(sql, params);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

SqlTransaction::SqlTransaction(SqlConnection& connection) : connection_(connection)
{
    const auto asked = std::chrono::steady_clock::now();
    // begin() takes the write lock, so its duration is the wait for other writers. If it throws,
    // the destructor never runs and nothing is rolled back.
    connection_.begin();
    recordWriteLockWait(std::chrono::steady_clock::now() - asked);
}

SqlTransaction::~SqlTransaction()
{
    if (done_)
        return;
    try {
        // An exception leaving a destructor would end the process, so a failed rollback is
        // swallowed.
        connection_.rollback();
    } catch (...) {
        // The connection is being dropped with its transaction; nothing of it was committed.
    }
}

void SqlTransaction::commit()
{
    const auto started = std::chrono::steady_clock::now();
    connection_.commit();
    // Set only after commit() returns: if it throws, the destructor still rolls back.
    done_ = true;
    recordCommit(std::chrono::steady_clock::now() - started);
}

} // namespace orvane::server
