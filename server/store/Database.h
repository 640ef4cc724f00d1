#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::server {

// Bytes kept as they are (a BLOB column), as opposed to text.
struct SqlBlob {
    std::string bytes;
};

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, SqlBlob>;
using SqlParams = std::vector<SqlValue>;

// One result row; columns by position, in the order of the SELECT.
class SqlRow {
public:
    explicit SqlRow(std::vector<SqlValue> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    bool isNull(std::size_t column) const;
    std::int64_t integer(std::size_t column) const; // 0 for NULL
    double real(std::size_t column) const;
    std::string text(std::size_t column) const; // "" for NULL; blobs as their bytes
    std::optional<std::string> optionalText(std::size_t column) const;
    std::optional<std::int64_t> optionalInteger(std::size_t column) const;
    const SqlValue& value(std::size_t column) const { return values_.at(column); }

private:
    std::vector<SqlValue> values_;
};

// A failure of the store. `kind` lets the routes answer what the client can act on.
class StoreError : public std::runtime_error {
public:
    // NotWritable: the stored files' folder refuses new files (its mode, its owner, a read-only
    // or failing disk), which an administrator mends; Full: no room left.
    enum class Kind { Other, Busy, Full, Constraint, ReadOnly, Corrupt, NotWritable };
    StoreError(Kind kind, const std::string& message, bool unanswered = false)
        : std::runtime_error(message), kind_(kind), unanswered_(unanswered)
    {
    }
    Kind kind() const { return kind_; }
    // The database gave no answer in time (busy, or stopped where it stands), as opposed to
    // refusing or failing: a slow database, not one that is away.
    bool unanswered() const { return unanswered_; }

private:
    Kind kind_;
    bool unanswered_;
};

// The kind as a metric label: "other", "busy", "full", "constraint", "read_only", "corrupt",
// "not_writable".
const char* storeErrorKindName(StoreError::Kind kind);

// One connection to the database, used by one thread at a time. SQL is written once for every
// back end: "?" placeholders, standard types, "RETURNING", "ON CONFLICT"; schema steps use the
// dialect tokens that Schema.h names. A failed statement ends the transaction it is in (it does
// on PostgreSQL): roll back rather than go on.
class SqlConnection {
public:
    virtual ~SqlConnection() = default;

    // Runs a statement; the number of rows it changed.
    virtual std::int64_t exec(std::string_view sql, const SqlParams& params = {}) = 0;
    virtual std::vector<SqlRow> query(std::string_view sql, const SqlParams& params = {}) = 0;
    std::optional<SqlRow> queryOne(std::string_view sql, const SqlParams& params = {});
    // Several statements without parameters (schema steps).
    virtual void script(std::string_view sql) = 0;

    // A write transaction takes the write lock at its start, so two writers never deadlock.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual bool inTransaction() const = 0;
    // False once the connection is lost; a pool drops it.
    virtual bool usable() const { return true; }
    // A transaction that only reads: one consistent view for several statements, at the cost of
    // one begin and end instead of one per statement. It takes no write lock; writing in it is
    // a fault of the caller.
    virtual void beginRead() = 0;
    virtual void endRead() = 0;
    // Statements kept prepared for reuse, one per distinct text: each holds memory for as long as
    // the connection lives (on PostgreSQL in the database's process too).
    virtual std::size_t preparedStatements() const = 0;
    // Frees what the connection keeps cached for its next statements (the embedded store's pages),
    // while it is idle; the next statement reads them again.
    virtual void releaseMemory() {}
};

// A transaction that rolls back unless committed.
class SqlTransaction {
public:
    explicit SqlTransaction(SqlConnection& connection);
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;

    void commit();

private:
    SqlConnection& connection_;
    bool done_ = false;
};

} // namespace orvane::server
