#include "store/PostgresDatabase.h"

#include "store/ServiceLog.h"

#include <libpq-fe.h>

#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

extern char** environ;

namespace orvane::server {

namespace {

namespace fs = std::filesystem;

// Advisory lock keys of this program in its database: one for every write, one for the schema.
constexpr std::int64_t kWriteLock = 0x6f7276616e650001;
// How long a write waits for the write lock on a connection with a deadline: as long as a
// session's lock_timeout, and as the embedded store waits for its own.
constexpr std::chrono::milliseconds kWriteLockWait{30'000};
constexpr std::int64_t kSchemaLock = 0x6f7276616e650002;

// Type oids of the results we read (from the server's catalogue; they never change).
constexpr Oid kBool = 16;
constexpr Oid kBytea = 17;
constexpr Oid kInt8 = 20;
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kText = 25;
constexpr Oid kOid = 26;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kNumeric = 1700;

StoreError::Kind kindOf(std::string_view state)
{
    if (state.starts_with("23"))
        return StoreError::Kind::Constraint;
    if (state == "53100")
        return StoreError::Kind::Full;
    if (state == "25006")
        return StoreError::Kind::ReadOnly;
    if (state == "XX001" || state == "XX002")
        return StoreError::Kind::Corrupt;
    // Contention, a statement cancelled at its timeout, a lost or refused connection, a server
    // going down or starting: all pass.
    if (state == "40001" || state == "40P01" || state == "57014" || state == "55P03" || state == "53300" || state.starts_with("08")
        || state == "57P01" || state == "57P02" || state == "57P03")
        return StoreError::Kind::Busy;
    return StoreError::Kind::Other;
}

// When the database at an address last answered this process, on any of its connections (a
// steady clock's milliseconds): a wait for the write lock goes on past the statement deadline
// only while the database answers others meanwhile.
std::shared_ptr<std::atomic<std::int64_t>> answersOf(const std::string& address)
{
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<std::atomic<std::int64_t>>> known;
    std::lock_guard lock(mutex);
    std::shared_ptr<std::atomic<std::int64_t>>& answered = known[address];
    if (!answered)
        answered = std::make_shared<std::atomic<std::int64_t>>(0);
    return answered;
}

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct ResultHandle {
    PGresult* result = nullptr;
    ResultHandle() = default;
    explicit ResultHandle(PGresult* held) : result(held) {}
    ResultHandle(ResultHandle&& other) noexcept : result(std::exchange(other.result, nullptr)) {}
    ResultHandle& operator=(ResultHandle&& other) noexcept
    {
        std::swap(result, other.result);
        return *this;
    }
    ~ResultHandle() { PQclear(result); }
};

// "?" placeholders as "$1", "$2"…, leaving quoted text and comments alone.
std::string numberedPlaceholders(std::string_view sql, int& count)
{
    std::string out;
    out.reserve(sql.size() + 16);
    count = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            const std::size_t end = sql.find(c, i + 1);
            const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
            out.append(sql.substr(i, stop - i));
            i = stop - 1;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            const std::size_t end = sql.find('\n', i);
            const std::size_t stop = end == std::string_view::npos ? sql.size() : end;
            out.append(sql.substr(i, stop - i));
            i = stop - 1;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            const std::size_t end = sql.find("*/", i + 2);
            const std::size_t stop = end == std::string_view::npos ? sql.size() : end + 2;
            out.append(sql.substr(i, stop - i));
            i = stop - 1;
        } else if (c == '?') {
            out += '$';
            out += std::to_string(++count);
        } else {
            out += c;
        }
    }
    return out;
}

// Whether a statement can change the database: anything but a plain query.
bool writes(std::string_view sql)
{
    std::string words;
    for (const char c : sql)
        words += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::size_t start = words.find_first_not_of(" \t\r\n(");
    const std::string_view first = std::string_view(words).substr(start == std::string::npos ? 0 : start);
    if (first.starts_with("SELECT") || first.starts_with("VALUES"))
        return false;
    if (first.starts_with("WITH")) {
        for (const char* verb : {"INSERT ", "UPDATE ", "DELETE "})
            if (words.find(verb) != std::string::npos)
                return true;
        return false;
    }
    return true;
}

SqlValue fieldValue(const PGresult* result, int row, int column)
{
    if (PQgetisnull(result, row, column))
        return nullptr;
    const char* text = PQgetvalue(result, row, column);
    const int length = PQgetlength(result, row, column);
    const std::string_view value(text, static_cast<std::size_t>(length));
    switch (PQftype(result, column)) {
    case kBool:
        return std::int64_t{value == "t" ? 1 : 0};
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
        std::int64_t number = 0;
        std::from_chars(value.data(), value.data() + value.size(), number);
        return number;
    }
    case kNumeric: {
        // Sums of BIGINT come back as NUMERIC: whole numbers stay integers.
        if (value.find_first_of(".eEN") == std::string_view::npos) {
            std::int64_t number = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (error == std::errc() && end == value.data() + value.size())
                return number;
        }
        return std::strtod(std::string(value).c_str(), nullptr);
    }
    case kFloat4:
    case kFloat8:
        return std::strtod(std::string(value).c_str(), nullptr);
    case kBytea: {
        std::size_t size = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
        if (!bytes)
            throw StoreError(StoreError::Kind::Other, "cannot read a byte column");
        SqlBlob blob{std::string(reinterpret_cast<const char*>(bytes), size)};
        PQfreemem(bytes);
        return blob;
    }
    default:
        return std::string(value);
    }
}

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// What failed `what`, from its result (or, without one, the connection).
StoreError failureOf(PGconn* db, const PGresult* result, std::string_view what)
{
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string message(what);
    message += ": ";
    message += trimmed(result && *PQresultErrorMessage(result) ? PQresultErrorMessage(result) : PQerrorMessage(db));
    if (!state && PQstatus(db) != CONNECTION_OK)
        return StoreError(StoreError::Kind::Busy, message);
    return StoreError(state ? kindOf(state) : StoreError::Kind::Other, message);
}

// Whether a failure ends the session too (the server going down, an administrator ending it):
// the connection is lost, though its socket may not have told yet.
bool endsSession(const PGresult* result)
{
    const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
    return severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
}

// The rows of a result.
std::vector<SqlRow> rowsOf(const PGresult* result)
{
    std::vector<SqlRow> rows;
    const int count = PQntuples(result);
    const int columns = PQnfields(result);
    rows.reserve(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) {
        std::vector<SqlValue> values;
        values.reserve(static_cast<std::size_t>(columns));
        for (int column = 0; column < columns; ++column)
            values.push_back(fieldValue(result, row, column));
        rows.emplace_back(std::move(values));
    }
    return rows;
}

// The types a statement is prepared with. Numbers and bytes are bound with their own type, as on
// the embedded store; text and NULL take the type of where they stand.
std::vector<Oid> parameterTypes(const SqlParams& params)
{
    std::vector<Oid> types;
    types.reserve(params.size());
    for (const SqlValue& value : params) {
        if (std::holds_alternative<std::int64_t>(value))
            types.push_back(kInt8);
        else if (std::holds_alternative<double>(value))
            types.push_back(kFloat8);
        else if (std::holds_alternative<SqlBlob>(value))
            types.push_back(kBytea);
        else
            types.push_back(0);
    }
    return types;
}

// The parameters of a statement as libpq takes them: text, bytes in binary.
struct BoundParams {
    std::vector<std::string> texts;
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats;

    explicit BoundParams(const SqlParams& params)
        : texts(params.size()), values(params.size(), nullptr), lengths(params.size(), 0), formats(params.size(), 0)
    {
        for (std::size_t i = 0; i < params.size(); ++i) {
            const SqlValue& value = params[i];
            if (const auto* number = std::get_if<std::int64_t>(&value)) {
                texts[i] = std::to_string(*number);
            } else if (const auto* real = std::get_if<double>(&value)) {
                char buffer[64];
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, *real).ptr;
                texts[i].assign(buffer, end);
            } else if (const auto* text = std::get_if<std::string>(&value)) {
                values[i] = text->c_str();
                lengths[i] = static_cast<int>(text->size());
                continue;
            } else if (const auto* blob = std::get_if<SqlBlob>(&value)) {
                values[i] = blob->bytes.data();
                lengths[i] = static_cast<int>(blob->bytes.size());
                formats[i] = 1;
                continue;
            } else {
                continue; // NULL
            }
            values[i] = texts[i].c_str();
            lengths[i] = static_cast<int>(texts[i].size());
        }
    }
};

class PostgresConnection final : public SqlConnection {
public:
    explicit PostgresConnection(const std::string& address) : address_(address)
    {
        // The address's own settings win over these defaults (later keywords override).
        const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
        const char* values[] = {"10", "orvane-server", address.c_str(), nullptr};
        db_ = PQconnectdbParams(keys, values, 1);
        if (!db_ || PQstatus(db_) != CONNECTION_OK) {
            const std::string reason = db_ ? PQerrorMessage(db_) : "out of memory";
            PQfinish(db_);
            db_ = nullptr;
            throw StoreError(StoreError::Kind::Busy, "cannot reach the database " + redactedAddress(address) + ": " + trimmed(reason));
        }
        PQsetNoticeProcessor(db_, [](void*, const char*) {}, nullptr);
        // The embedded store waits as long for its write lock.
        run("SET lock_timeout = '30s'; SET client_min_messages = warning");
    }

    // A connection in nonblocking mode that waits through `waiter`: every statement ends within
    // `deadline` (the database's own statement timeout, and a second more for a database that
    // does not answer at all).
    PostgresConnection(const std::string& address, PostgresWaiter& waiter, std::chrono::milliseconds deadline,
                       const char* name)
        : address_(address), name_(name), waiter_(&waiter), deadline_(deadline), answered_(answersOf(address))
    {
        connectOnLoop();
    }

    ~PostgresConnection() override { close(); }

    std::int64_t exec(std::string_view sql, const SqlParams& params) override
    {
        std::int64_t changed = 0;
        statement(sql, params, [&](const PGresult* result) {
            const char* tuples = PQcmdTuples(const_cast<PGresult*>(result));
            if (tuples && *tuples)
                std::from_chars(tuples, tuples + std::strlen(tuples), changed);
        });
        return changed;
    }

    std::vector<SqlRow> query(std::string_view sql, const SqlParams& params) override
    {
        std::vector<SqlRow> rows;
        statement(sql, params, [&](const PGresult* result) { rows = rowsOf(result); });
        return rows;
    }

    void script(std::string_view sql) override { run(std::string(sql)); }

    void begin() override
    {
        // Every writer takes the one write lock first, as the embedded store's writers do: the
        // routes read, decide and write in one transaction and rely on nobody writing between.
        const std::string lock = "SELECT pg_advisory_xact_lock(" + std::to_string(kWriteLock) + ")";
        if (!waiter_) {
            run("BEGIN; " + lock);
        } else {
            // Other writers may hold the lock longer than a statement's deadline: its wait has a
            // bound of its own, kept while the database answers others.
            const std::string bounded = "BEGIN; SET LOCAL statement_timeout = " + std::to_string(kWriteLockWait.count())
                + "; " + lock + "; SET LOCAL statement_timeout = " + std::to_string(deadline_.count());
            onLoop(true, [&] { runOnce(bounded, true); });
        }
        inTransaction_ = true;
    }

    // Some connection of this process had an answer from the database.
    void noteAnswer()
    {
        if (answered_)
            answered_->store(steadyMs(), std::memory_order_relaxed);
    }

    void commit() override
    {
        run("COMMIT");
        inTransaction_ = false;
    }

    void rollback() override
    {
        settle();
        inTransaction_ = false;
        readPending_ = false;
        if (PQtransactionStatus(db_) != PQTRANS_IDLE)
            run("ROLLBACK");
    }

    bool inTransaction() const override { return inTransaction_; }

    void beginRead() override
    {
        // One snapshot for every statement; a write in it fails rather than slip past the lock.
        // On a loop's connection the transaction starts with its first statement, sent with it.
        if (waiter_)
            readPending_ = true;
        else
            run(kBeginRead);
        inTransaction_ = true;
    }

    std::size_t preparedStatements() const override { return statements_.size(); }

    void endRead() override
    {
        if (readPending_) {
            // Nothing was read: nothing was begun.
            readPending_ = false;
            inTransaction_ = false;
            return;
        }
        if (waiter_ && !abandoned_ && PQstatus(db_) == CONNECTION_OK) {
            sendCommitAhead();
            inTransaction_ = false;
            return;
        }
        // A failed end leaves the connection marked as in a transaction, so it is not pooled.
        if (PQtransactionStatus(db_) != PQTRANS_IDLE)
            run("COMMIT");
        inTransaction_ = false;
    }

    bool usable() const override { return !abandoned_ && db_ && PQstatus(db_) == CONNECTION_OK; }

    PGconn* native() const { return db_; }

private:
    struct Prepared {
        std::string name;
        int parameters = 0;
        bool writes = false;
    };

    [[noreturn]] void fail(const PGresult* result, std::string_view what) { throw failureOf(db_, result, what); }

    // Statements without parameters, one or several.
    void run(const std::string& sql)
    {
        const std::string_view start = std::string_view(sql).substr(0, 5);
        onLoop(start == "BEGIN" || !writes(sql), [&] { runOnce(sql); });
    }

    void runOnce(const std::string& sql, bool waitsForLock = false)
    {
        settle();
        ResultHandle result{waiter_ ? awaitResult(PQsendQuery(db_, sql.c_str()), waitsForLock) : PQexec(db_, sql.c_str())};
        const ExecStatusType status = result.result ? PQresultStatus(result.result) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(result.result, sql);
    }

    // On a loop's connection: one lost while idle is opened again first, and one lost under a
    // statement that may be repeated (nothing of a transaction went with it) is opened again and
    // the statement repeated once. A connection given up after a timeout stays given up.
    template <typename Work>
    void onLoop(bool repeatable, const Work& work)
    {
        if (!waiter_) {
            work();
            return;
        }
        if (abandoned_)
            throw StoreError(StoreError::Kind::Busy, "the database connection was given up after a timeout");
        // A read whose start is still to be sent lost nothing with the connection.
        const auto begun = [this] { return inTransaction_ && !readPending_; };
        if (PQstatus(db_) != CONNECTION_OK) {
            if (begun())
                throw StoreError(StoreError::Kind::Busy, "the database connection was lost");
            reconnect();
        }
        try {
            work();
        } catch (const StoreError&) {
            if (!repeatable || begun() || abandoned_ || PQstatus(db_) == CONNECTION_OK)
                throw;
            reconnect();
            work();
        }
    }

    void close()
    {
        if (!db_)
            return;
        if (waiter_ && PQsocket(db_) >= 0)
            waiter_->forget(PQsocket(db_));
        PQfinish(db_);
        db_ = nullptr;
    }

    void reconnect()
    {
        close();
        commitPending_ = false;
        statements_.clear();
        connectOnLoop();
    }

    [[noreturn]] void giveUp()
    {
        abandoned_ = true;
        throw StoreError(StoreError::Kind::Busy,
                         "the database did not answer within " + std::to_string(deadline_.count()) + " ms", true);
    }

    // Whether a statement still running in the database ends within its timeout, the bound of
    // the database's own cancel and a second more for a database that stopped.
    std::chrono::steady_clock::time_point statementDeadline() const
    {
        return std::chrono::steady_clock::now() + deadline_ + std::chrono::seconds(1);
    }

    void connectOnLoop()
    {
        const auto deadline = std::chrono::steady_clock::now() + deadline_ + std::chrono::seconds(1);
        const char* keys[] = {"application_name", "dbname", nullptr};
        const char* values[] = {name_, address_.c_str(), nullptr};
        db_ = PQconnectStartParams(keys, values, 1);
        if (!db_)
            throw StoreError(StoreError::Kind::Busy, "cannot reach the database: out of memory");
        PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
        while (polling != PGRES_POLLING_OK) {
            const int socket = PQsocket(db_);
            if (polling == PGRES_POLLING_FAILED || PQstatus(db_) == CONNECTION_BAD || socket < 0) {
                const std::string reason = PQerrorMessage(db_);
                PQfinish(db_);
                db_ = nullptr;
                throw StoreError(StoreError::Kind::Busy,
                                 "cannot reach the database " + redactedAddress(address_) + ": " + trimmed(reason));
            }
            // libpq may open another socket between steps: each step's is watched alone.
            const bool ready = waiter_->wait(socket, polling == PGRES_POLLING_WRITING, deadline);
            waiter_->forget(socket);
            if (!ready) {
                PQfinish(db_);
                db_ = nullptr;
                throw StoreError(StoreError::Kind::Busy,
                                 "the database " + redactedAddress(address_) + " did not answer within "
                                     + std::to_string(deadline_.count()) + " ms",
                                 true);
            }
            polling = PQconnectPoll(db_);
        }
        PQsetNoticeProcessor(db_, [](void*, const char*) {}, nullptr);
        if (PQsetnonblocking(db_, 1) != 0)
            throw StoreError(StoreError::Kind::Other, "cannot make a database connection nonblocking");
        runOnce("SET lock_timeout = '30s'; SET client_min_messages = warning; SET statement_timeout = "
                + std::to_string(deadline_.count()));
    }

    // The outcome of what was just sent, read as the loop lets: the first failure, else the last
    // result; null when the connection failed (its message says why).
    PGresult* awaitResult(int sent, bool waitsForLock = false)
    {
        if (!sent)
            return nullptr;
        const auto deadline = waitsForLock ? std::chrono::steady_clock::now() + kWriteLockWait + std::chrono::seconds(1)
                                           : statementDeadline();
        if (!flushBy(statementDeadline()))
            return nullptr;
        PGresult* kept = nullptr;
        for (;;) {
            // What the database already sent is taken before waiting: often all of it.
            while (PQisBusy(db_)) {
                if (!PQconsumeInput(db_)) {
                    PQclear(kept);
                    return nullptr;
                }
                if (!PQisBusy(db_))
                    break;
                // A wait for the lock looks up every statement deadline whether the database
                // answered anyone meanwhile: one that answers nobody has stopped.
                const auto slice = waitsForLock ? std::min(deadline, statementDeadline()) : deadline;
                if (!waiter_->wait(PQsocket(db_), false, slice, true)) {
                    const std::int64_t since = steadyMs() - answered_->load(std::memory_order_relaxed);
                    if (slice < deadline && since <= (deadline_ + std::chrono::seconds(1)).count())
                        continue;
                    PQclear(kept);
                    giveUp();
                }
            }
            PGresult* result = PQgetResult(db_);
            if (!result)
                break;
            noteAnswer();
            const ExecStatusType status = PQresultStatus(result);
            const bool keptFailed = kept && PQresultStatus(kept) != PGRES_COMMAND_OK
                && PQresultStatus(kept) != PGRES_TUPLES_OK;
            if (keptFailed || status == PGRES_COPY_IN || status == PGRES_COPY_OUT) {
                PQclear(result);
                continue;
            }
            PQclear(kept);
            kept = result;
        }
        return kept;
    }

    const Prepared& prepare(std::string_view sql, const SqlParams& params)
    {
        if (const auto found = statements_.find(sql); found != statements_.end())
            return found->second;
        // Rare (once per statement and connection): the read's start goes alone.
        if (readPending_) {
            runOnce(kBeginRead);
            readPending_ = false;
        }
        settle();
        // Each prepared statement holds memory in the server's process for this connection.
        if (statements_.size() >= kMostStatements) {
            runOnce("DEALLOCATE ALL");
            statements_.clear();
        }
        Prepared prepared;
        const std::string text = numberedPlaceholders(sql, prepared.parameters);
        if (static_cast<int>(params.size()) != prepared.parameters)
            throw StoreError(StoreError::Kind::Other, "wrong number of parameters for: " + std::string(sql));
        prepared.name = "s" + std::to_string(++statementCount_);
        prepared.writes = writes(sql);
        // Where nothing tells the type of text or NULL (a bare "? IS NULL"), it is text.
        std::vector<Oid> types = parameterTypes(params);
        // A failed statement ends a transaction: the first try runs under a savepoint.
        if (inTransaction_)
            runOnce("SAVEPOINT orvane_prepare");
        ResultHandle result{prepareText(prepared.name, text, prepared.parameters, types)};
        if (!result.result || PQresultStatus(result.result) != PGRES_COMMAND_OK) {
            const char* state = result.result ? PQresultErrorField(result.result, PG_DIAG_SQLSTATE) : nullptr;
            if (!state || std::string_view(state) != "42P18")
                fail(result.result, sql);
            if (inTransaction_)
                runOnce("ROLLBACK TO SAVEPOINT orvane_prepare");
            for (Oid& type : types)
                if (type == 0)
                    type = kText;
            ResultHandle typed{prepareText(prepared.name, text, prepared.parameters, types)};
            if (!typed.result || PQresultStatus(typed.result) != PGRES_COMMAND_OK)
                fail(typed.result, sql);
        }
        if (inTransaction_)
            runOnce("RELEASE SAVEPOINT orvane_prepare");
        return statements_.emplace(std::string(sql), std::move(prepared)).first->second;
    }

    template <typename Read>
    void statement(std::string_view sql, const SqlParams& params, const Read& read)
    {
        // A write outside a transaction takes the write lock for itself, as it would on the
        // embedded store.
        // Known of a statement prepared before, without reading its text again.
        const auto prepared = statements_.find(sql);
        const bool writing = prepared != statements_.end() ? prepared->second.writes : writes(sql);
        const bool ownTransaction = !inTransaction_ && writing;
        if (ownTransaction)
            begin();
        try {
            onLoop(!ownTransaction && !writing, [&] { execute(sql, params, read); });
            if (ownTransaction)
                commit();
        } catch (...) {
            if (ownTransaction) {
                try {
                    rollback();
                } catch (const StoreError&) {
                    // The statement's own failure says more.
                }
            }
            throw;
        }
    }

    template <typename Read>
    void execute(std::string_view sql, const SqlParams& params, const Read& read)
    {
        const Prepared& prepared = prepare(sql, params);
        if (static_cast<int>(params.size()) != prepared.parameters)
            throw StoreError(StoreError::Kind::Other, "wrong number of parameters for: " + std::string(sql));
        const BoundParams bound(params);
        const auto send = [&] {
            return PQsendQueryPrepared(db_, prepared.name.c_str(), prepared.parameters, bound.values.data(),
                                       bound.lengths.data(), bound.formats.data(), 0);
        };
        ResultHandle result{!waiter_                         ? PQexecPrepared(db_, prepared.name.c_str(), prepared.parameters,
                                                                              bound.values.data(), bound.lengths.data(),
                                                                              bound.formats.data(), 0)
                            : readPending_ || commitPending_ ? pipelined(send)
                                                             : awaitResult(send())};
        const ExecStatusType status = result.result ? PQresultStatus(result.result) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
            fail(result.result, sql);
        read(result.result);
    }

    PGresult* prepareText(const std::string& name, const std::string& text, int parameters, const std::vector<Oid>& types)
    {
        if (waiter_)
            return awaitResult(PQsendPrepare(db_, name.c_str(), text.c_str(), parameters, types.data()));
        return PQprepare(db_, name.c_str(), text.c_str(), parameters, types.data());
    }

    // Sends what waits to be sent before `send`'s statement (the end of the read before, the
    // start of this one) in one pipeline with it, so they cost no round trip of their own; the
    // outcome of the statement, or the start's failure, or null when the connection failed.
    template <typename Send>
    PGresult* pipelined(const Send& send)
    {
        const bool starts = readPending_;
        const bool ends = commitPending_;
        commitPending_ = false;
        const auto deadline = statementDeadline();
        const bool sent = (ends || PQenterPipelineMode(db_))
            && (!starts || PQsendQueryParams(db_, kBeginRead, 0, nullptr, nullptr, nullptr, nullptr, 0)) && send()
            && PQpipelineSync(db_) && flushBy(deadline);
        if (!sent) {
            brokenPipeline();
            return nullptr;
        }
        // The end of a read commits nothing: only a lost connection matters, and tells itself.
        std::vector<ResultHandle> results = readPipeline(ends ? 2 : 1, deadline);
        if (results.size() != std::size_t{ends} + std::size_t{starts} + 1 || !PQexitPipelineMode(db_)) {
            brokenPipeline();
            return nullptr;
        }
        ResultHandle& outcome = results.back();
        if (starts) {
            ResultHandle& started = results[results.size() - 2];
            if (!started.result || PQresultStatus(started.result) != PGRES_COMMAND_OK)
                return std::exchange(started.result, nullptr);
            readPending_ = false;
        }
        return std::exchange(outcome.result, nullptr);
    }

    // A read's end, sent without waiting: its answer is read before the connection's next
    // statement, in the same round trip.
    void sendCommitAhead()
    {
        settle();
        if (!PQenterPipelineMode(db_) || !PQsendQueryParams(db_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0)
            || !PQpipelineSync(db_) || !flushBy(statementDeadline())) {
            // Not sent: the connection is dropped rather than pooled.
            abandoned_ = true;
            return;
        }
        commitPending_ = true;
    }

    // Reads the answer to a read's end sent ahead and leaves pipeline mode.
    void settle()
    {
        if (!commitPending_)
            return;
        commitPending_ = false;
        readPipeline(1, statementDeadline());
        if (!PQexitPipelineMode(db_)) {
            brokenPipeline();
            fail(nullptr, "COMMIT");
        }
    }

    // A connection whose pipeline is out of step is not used again; a lost one is opened anew.
    void brokenPipeline()
    {
        if (PQstatus(db_) == CONNECTION_OK)
            abandoned_ = true;
    }

    // Until everything sent is on its way.
    bool flushBy(std::chrono::steady_clock::time_point deadline)
    {
        for (;;) {
            const int flushed = PQflush(db_);
            if (flushed == 0)
                return true;
            if (flushed < 0)
                return false;
            if (!waiter_->wait(PQsocket(db_), true, deadline))
                giveUp();
            if (!PQconsumeInput(db_))
                return false;
        }
    }

    // The results of a pipeline up to its `syncs`-th sync: one a statement, its first failure
    // or else its last result.
    std::vector<ResultHandle> readPipeline(int syncs, std::chrono::steady_clock::time_point deadline)
    {
        std::vector<ResultHandle> statements;
        ResultHandle kept;
        while (syncs > 0) {
            while (PQisBusy(db_)) {
                if (!PQconsumeInput(db_))
                    fail(nullptr, "reading the database's answer");
                if (!PQisBusy(db_))
                    break;
                if (!waiter_->wait(PQsocket(db_), false, deadline, true))
                    giveUp();
            }
            PGresult* result = PQgetResult(db_);
            if (!result) {
                // The end of one statement's results.
                statements.emplace_back().result = std::exchange(kept.result, nullptr);
                continue;
            }
            noteAnswer();
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_PIPELINE_SYNC) {
                PQclear(result);
                --syncs;
                continue;
            }
            if (PQstatus(db_) != CONNECTION_OK && status == PGRES_FATAL_ERROR && !kept.result) {
                // Lost: nothing more comes.
                kept.result = result;
                statements.emplace_back().result = std::exchange(kept.result, nullptr);
                break;
            }
            const bool keptFailed = kept.result && PQresultStatus(kept.result) != PGRES_COMMAND_OK
                && PQresultStatus(kept.result) != PGRES_TUPLES_OK;
            if (keptFailed) {
                PQclear(result);
                continue;
            }
            PQclear(kept.result);
            kept.result = result;
        }
        return statements;
    }

    static constexpr const char* kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

    std::string address_;
    const char* name_ = "orvane-server"; // its application_name with a waiter
    PostgresWaiter* waiter_ = nullptr;   // null: blocking
    std::chrono::milliseconds deadline_{0};
    std::shared_ptr<std::atomic<std::int64_t>> answered_; // with a waiter
    bool abandoned_ = false;
    PGconn* db_ = nullptr;
    static constexpr std::size_t kMostStatements = 1000;
    std::map<std::string, Prepared, std::less<>> statements_;
    std::uint64_t statementCount_ = 0;
    bool inTransaction_ = false;
    bool readPending_ = false;   // a read begun here, not yet in the database
    bool commitPending_ = false; // a read's end sent, its answer not yet read (in pipeline mode)
};

struct ConninfoHandle {
    PQconninfoOption* options = nullptr;
    ~ConninfoHandle() { PQconninfoFree(options); }
};

// The address as key=value words without its password, and the password apart.
std::pair<std::string, std::string> splitPassword(const std::string& address)
{
    char* error = nullptr;
    ConninfoHandle parsed{PQconninfoParse(address.c_str(), &error)};
    if (!parsed.options) {
        const std::string reason = error ? error : "out of memory";
        PQfreemem(error);
        throw StoreError(StoreError::Kind::Other, "not a database address: " + reason);
    }
    std::string words;
    std::string password;
    for (const PQconninfoOption* option = parsed.options; option->keyword; ++option) {
        if (!option->val)
            continue;
        if (std::string_view(option->keyword) == "password") {
            password = option->val;
            continue;
        }
        std::string value;
        for (const char c : std::string_view(option->val)) {
            if (c == '\'' || c == '\\')
                value += '\\';
            value += c;
        }
        if (!words.empty())
            words += ' ';
        words.append(option->keyword).append("='").append(value).append("'");
    }
    return {words, password};
}

} // namespace

struct PostgresPipeline::Impl {
    struct Prepared {
        std::string name;
        int parameters = 0;
    };
    // A statement sent: a read, or the preparing of the read after it.
    struct Step {
        std::string statement; // its prepared name
        bool preparing = false;
    };

    Impl(const std::string& address, PostgresWaiter& waiter, std::chrono::milliseconds deadline, const char* name)
        : connection(address, waiter, deadline, name), db(connection.native())
    {
        if (!PQenterPipelineMode(db))
            throw StoreError(StoreError::Kind::Other, "cannot put a database connection in pipeline mode");
    }

    [[noreturn]] void lose(std::string_view what)
    {
        lost = true;
        throw StoreError(StoreError::Kind::Busy, std::string(what) + ": " + trimmed(PQerrorMessage(db)));
    }

    std::string_view textOf(const std::string& name) const
    {
        const auto named = std::find_if(statements.begin(), statements.end(),
                                        [&](const auto& entry) { return entry.second.name == name; });
        return named != statements.end() ? std::string_view(named->first) : std::string_view(name);
    }

    // The oldest step's results are all in: a read's answer, or nothing for a preparing.
    std::optional<Answer> stepEnded()
    {
        const Step step = std::move(inFlight.front());
        inFlight.pop_front();
        const ResultHandle outcome = std::move(kept);
        const ExecStatusType status = outcome.result ? PQresultStatus(outcome.result) : PGRES_FATAL_ERROR;
        const bool succeeded = status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK;
        const auto unprepare = [&] {
            std::erase_if(statements, [&](const auto& entry) { return entry.second.name == step.statement; });
        };
        if (step.preparing) {
            // Not prepared: the next read of the statement prepares it again. The read it was for
            // fails with it, or is asked again when the preparing did not run.
            if (!succeeded && status != PGRES_PIPELINE_ABORTED)
                preparingFailure = std::make_exception_ptr(failureOf(db, outcome.result, textOf(step.statement)));
            if (!succeeded)
                unprepare();
            return std::nullopt;
        }
        Answer answer;
        const char* state = outcome.result ? PQresultErrorField(outcome.result, PG_DIAG_SQLSTATE) : nullptr;
        if (preparingFailure) {
            answer.failure = std::exchange(preparingFailure, nullptr);
        } else if (succeeded) {
            answer.rows = rowsOf(outcome.result);
        } else if (status == PGRES_PIPELINE_ABORTED) {
            answer.aborted = true;
        } else if (state && std::string_view(state) == "26000") {
            // Sent before its preparing was found not to have run: asked again, prepared anew.
            unprepare();
            answer.aborted = true;
        } else {
            answer.failure = std::make_exception_ptr(failureOf(db, outcome.result, textOf(step.statement)));
        }
        return answer;
    }

    // Set up as a loop's connection is; in pipeline mode from then on.
    PostgresConnection connection;
    PGconn* db;
    // The statements prepared on this connection: the few short reads there are.
    std::map<std::string, Prepared, std::less<>> statements;
    std::uint64_t statementCount = 0;
    std::deque<Step> inFlight; // oldest first
    bool unsynced = false;     // steps sent since the last sync
    // The oldest step's outcome so far: its first failure, else its last result.
    ResultHandle kept;
    std::exception_ptr preparingFailure; // of the read next to end
    bool lost = false;
};

PostgresPipeline::PostgresPipeline(const std::string& address, PostgresWaiter& waiter, std::chrono::milliseconds deadline,
                                   const char* name)
    : impl_(std::make_unique<Impl>(address, waiter, deadline, name))
{
}

PostgresPipeline::~PostgresPipeline() = default;

int PostgresPipeline::socket() const
{
    return PQsocket(impl_->db);
}

void PostgresPipeline::send(std::string_view sql, const SqlParams& params)
{
    Impl& pipeline = *impl_;
    if (pipeline.lost)
        throw StoreError(StoreError::Kind::Busy, "the database connection was lost");
    auto found = pipeline.statements.find(sql);
    if (found == pipeline.statements.end()) {
        // Reads of one sync run in one transaction of their own, never in the caller's: a write
        // here would slip past the write lock.
        if (writes(sql))
            throw std::logic_error("a statement that writes sent as a short read: " + std::string(sql));
        Impl::Prepared prepared;
        const std::string text = numberedPlaceholders(sql, prepared.parameters);
        if (static_cast<int>(params.size()) != prepared.parameters)
            throw StoreError(StoreError::Kind::Other, "wrong number of parameters for: " + std::string(sql));
        prepared.name = "q" + std::to_string(++pipeline.statementCount);
        const std::vector<Oid> types = parameterTypes(params);
        if (!PQsendPrepare(pipeline.db, prepared.name.c_str(), text.c_str(), prepared.parameters, types.data()))
            pipeline.lose("sending a statement");
        found = pipeline.statements.emplace(std::string(sql), std::move(prepared)).first;
        pipeline.inFlight.push_back(Impl::Step{found->second.name, true});
        pipeline.unsynced = true;
    } else if (static_cast<int>(params.size()) != found->second.parameters) {
        throw StoreError(StoreError::Kind::Other, "wrong number of parameters for: " + std::string(sql));
    }
    const BoundParams bound(params);
    if (!PQsendQueryPrepared(pipeline.db, found->second.name.c_str(), found->second.parameters, bound.values.data(),
                             bound.lengths.data(), bound.formats.data(), 0))
        pipeline.lose("sending a statement");
    pipeline.inFlight.push_back(Impl::Step{found->second.name, false});
    pipeline.unsynced = true;
}

bool PostgresPipeline::flush()
{
    Impl& pipeline = *impl_;
    if (pipeline.lost)
        throw StoreError(StoreError::Kind::Busy, "the database connection was lost");
    // One sync ends what was sent since the last: libpq sends each sync at once, so it marks the
    // end of a batch, not of each read.
    if (pipeline.unsynced) {
        if (!PQpipelineSync(pipeline.db))
            pipeline.lose("sending a statement");
        pipeline.unsynced = false;
    }
    const int flushed = PQflush(pipeline.db);
    if (flushed < 0)
        pipeline.lose("sending a statement");
    return flushed == 0;
}

std::vector<PostgresPipeline::Answer> PostgresPipeline::receive()
{
    Impl& pipeline = *impl_;
    if (pipeline.lost)
        throw StoreError(StoreError::Kind::Busy, "the database connection was lost");
    if (!PQconsumeInput(pipeline.db))
        pipeline.lose("reading the database's answer");
    std::vector<Answer> answers;
    while (!pipeline.inFlight.empty() && !PQisBusy(pipeline.db)) {
        PGresult* result = PQgetResult(pipeline.db);
        if (result)
            pipeline.connection.noteAnswer();
        if (!result) {
            // The end of the oldest step's results.
            if (std::optional<Answer> answer = pipeline.stepEnded())
                answers.push_back(std::move(*answer));
            continue;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            continue;
        }
        if (status == PGRES_FATAL_ERROR && (PQstatus(pipeline.db) != CONNECTION_OK || endsSession(result))) {
            // Lost: the answers already in go to their callers, the others learn it next time.
            PQclear(result);
            pipeline.lost = true;
            break;
        }
        const bool keptFailed = pipeline.kept.result && PQresultStatus(pipeline.kept.result) != PGRES_COMMAND_OK
            && PQresultStatus(pipeline.kept.result) != PGRES_TUPLES_OK;
        if (keptFailed) {
            PQclear(result);
            continue;
        }
        pipeline.kept = ResultHandle{result};
    }
    if (pipeline.lost && answers.empty())
        throw StoreError(StoreError::Kind::Busy, "the database connection was lost");
    return answers;
}

std::unique_ptr<SqlConnection> openPostgres(const std::string& address)
{
    return std::make_unique<PostgresConnection>(address);
}

std::unique_ptr<SqlConnection> openPostgres(const std::string& address, PostgresWaiter& waiter,
                                            std::chrono::milliseconds deadline, const char* name)
{
    return std::make_unique<PostgresConnection>(address, waiter, deadline, name);
}

PostgresWaiter& pollingWaiter()
{
    class Polling final : public PostgresWaiter {
    public:
        bool wait(int socket, bool forWrite, std::chrono::steady_clock::time_point deadline, bool) override
        {
            pollfd ready{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                const int result = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
                if (result > 0)
                    return true;
                if (result == 0)
                    return false;
                if (errno != EINTR)
                    return true; // the connection's own calls tell what is wrong
            }
        }
        void forget(int) override {}
    };
    static Polling waiter;
    return waiter;
}

PostgresSchemaLock::PostgresSchemaLock(SqlConnection& connection) : connection_(connection)
{
    // Waits for another instance's schema steps however long they take.
    connection_.script("SET lock_timeout = 0; SELECT pg_advisory_lock(" + std::to_string(kSchemaLock)
                       + "); SET lock_timeout = '30s'");
}

PostgresSchemaLock::~PostgresSchemaLock()
{
    try {
        connection_.script("SELECT pg_advisory_unlock(" + std::to_string(kSchemaLock) + ")");
    } catch (const StoreError&) {
        // A lost connection released the lock with it.
    }
}

PostgresListener::PostgresListener(std::string address, std::string channel,
                                   std::function<void(std::string_view)> heard, std::function<void()> resumed)
    : address_(std::move(address)), channel_(std::move(channel)), heard_(std::move(heard)), resumed_(std::move(resumed)),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (stopFd_ < 0)
        throw StoreError(StoreError::Kind::Other, std::string("cannot make an event descriptor: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

PostgresListener::~PostgresListener()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(stopFd_);
}

void PostgresListener::run()
{
    // Waits for the socket or the stop; false once stopped.
    const auto wait = [this](int socket, int timeoutMs) {
        pollfd fds[2] = {{stopFd_, POLLIN, 0}, {socket, POLLIN, 0}};
        const int count = socket < 0 ? 1 : 2;
        while (::poll(fds, static_cast<nfds_t>(count), timeoutMs) < 0 && errno == EINTR) {
        }
        return (fds[0].revents & POLLIN) == 0;
    };
    bool lost = false;
    bool reported = false;
    while (true) {
        // Keepalives notice a database host that vanished without closing the connection.
        const char* keys[] = {"connect_timeout", "application_name", "keepalives_idle", "keepalives_interval",
                              "keepalives_count", "dbname", nullptr};
        const char* values[] = {"10", "orvane-server events", "10", "5", "3", address_.c_str(), nullptr};
        PGconn* db = PQconnectdbParams(keys, values, 1);
        if (db && PQstatus(db) == CONNECTION_OK) {
            PQsetNoticeProcessor(db, [](void*, const char*) {}, nullptr);
            char* quoted = PQescapeIdentifier(db, channel_.c_str(), channel_.size());
            ResultHandle listening{PQexec(db, ("LISTEN " + std::string(quoted ? quoted : "\"\"")).c_str())};
            PQfreemem(quoted);
            if (listening.result && PQresultStatus(listening.result) == PGRES_COMMAND_OK) {
                if (lost)
                    resumed_();
                lost = false;
                reported = false;
                while (PQstatus(db) == CONNECTION_OK) {
                    if (!wait(PQsocket(db), -1)) {
                        PQfinish(db);
                        return;
                    }
                    if (!PQconsumeInput(db))
                        break;
                    while (PGnotify* notice = PQnotifies(db)) {
                        heard_(notice->extra ? std::string_view(notice->extra) : std::string_view());
                        PQfreemem(notice);
                    }
                }
            }
        }
        if (!reported) {
            std::string reason = db ? PQerrorMessage(db) : "out of memory";
            while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back())))
                reason.pop_back();
            // One line in the log.
            for (char& c : reason)
                if (c == '\n' || c == '\t')
                    c = ' ';
            logWarning("event relay: lost the database (" + reason + "), trying again");
            reported = true;
        }
        PQfinish(db);
        lost = true;
        if (!wait(-1, 1000))
            return;
    }
}

bool isPostgresAddress(const std::string& text)
{
    return text.starts_with("postgresql://") || text.starts_with("postgres://") || text.find('=') != std::string::npos;
}

std::string redactedAddress(const std::string& address)
{
    try {
        const auto [words, password] = splitPassword(address);
        return password.empty() ? address : words + " password=…";
    } catch (const StoreError&) {
        return "(an address that cannot be read)";
    }
}

// Less room than this left on a disk, after a write failed there, is a full disk.
constexpr std::uint64_t kFullDiskBytes = 1 << 20;

void dumpPostgres(const std::string& address, const fs::path& dumpFile,
                  const std::function<void(SqlConnection&)>& alsoInSnapshot)
{
    std::unique_ptr<SqlConnection> connection = openPostgres(address);
    connection->script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    const std::string snapshot = connection->queryOne("SELECT pg_export_snapshot()")->text(0);
    const std::int64_t version = connection->queryOne("SELECT current_setting('server_version_num')::int / 10000")->integer(0);

    // The dump tool of the server's own version where Debian keeps it, else the one on PATH.
    std::string program = "/usr/lib/postgresql/" + std::to_string(version) + "/bin/pg_dump";
    if (::access(program.c_str(), X_OK) != 0)
        program = "pg_dump";
    // The password goes by the environment, not the command line others can read. libpq's own
    // settings (PGPASSWORD, PGPASSFILE, PGSSLMODE…) reach the tool as they reached this process;
    // a password in the address replaces PGPASSWORD, as it wins over it here.
    const auto [words, password] = splitPassword(address);
    std::vector<std::string> arguments{program, "--format=custom", "--no-owner", "--snapshot=" + snapshot,
                                       "--file=" + dumpFile.string(), "--dbname=" + words};
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
        if (password.empty() || !std::string_view(*entry).starts_with("PGPASSWORD="))
            environment.emplace_back(*entry);
    if (!password.empty())
        environment.push_back("PGPASSWORD=" + password);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (const int error = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()); error != 0)
        throw StoreError(StoreError::Kind::Other, "cannot run " + program + ": " + std::strerror(error));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The dump tool says "Input/output error" when the disk fills under it: say what it is.
        struct statvfs disk {};
        const fs::path folder = dumpFile.parent_path();
        if (::statvfs(folder.c_str(), &disk) == 0
            && static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize < kFullDiskBytes)
            throw StoreError(StoreError::Kind::Full,
                             "the disk of " + folder.string() + " is full: " + program
                                 + " could not write the whole dump there (its own words may be \"Input/output "
                                   "error\"). Make room there, or back up to another disk");
        throw StoreError(StoreError::Kind::Other, program + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")");
    }
    alsoInSnapshot(*connection);
    connection->script("COMMIT");
}

} // namespace orvane::server
