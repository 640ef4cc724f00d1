/*
 * Keeps a database queue of work that derives files such as thumbnails, previews and frame pages
 * from stored inputs, and runs it. A job goes from queued to processing to ready, failed or
 * unsupported. Worker threads claim a job, run a separate program in a private folder, check the
 * manifest it prints, copy the named files into the store and then replace the subject's rows in
 * one transaction. A keeper thread renews the leases of running jobs, so another instance can take
 * over work whose owner died. Recovery must succeed once before the first claim.
 */
#include "contract/assets/Derivations.h"

#include "contract/Services.h"
#include "contract/assets/WorkerProcess.h"
#include "store/Metrics.h"
#include "store/Store.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <tuple>

namespace orvane::server {

namespace fs = std::filesystem;

// A subject has one job row, so queueing it again overwrites the input and options and starts the
// tries from zero. Leaving 'processing' also disowns a run still under way: its ownRow() condition
// no longer matches and finish() drops its result. The old metadata and derived files stay
// readable until a new run finishes.
void queueDerivation(SqlConnection& connection, const DerivationRequest& request)
{
    connection.exec(
        "INSERT INTO derivation_jobs (subject_kind, subject_id, input_sha256, input_name, kind, options, status, detail, "
        "attempts, queued_at) VALUES (?, ?, ?, ?, ?, ?, 'queued', '', 0, ?) ON CONFLICT (subject_kind, subject_id) DO "
        "UPDATE SET input_sha256 = excluded.input_sha256, input_name = excluded.input_name, kind = excluded.kind, "
        "options = excluded.options, status = 'queued', detail = '', attempts = 0, queued_at = excluded.queued_at",
        {request.subjectKind, request.subjectId, request.inputSha256, request.inputName, request.kind,
         json::serialize(request.options), nowMs()});
}

std::optional<DerivationState> derivationState(SqlConnection& connection, const std::string& subjectKind,
                                               const std::string& subjectId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT status, detail, metadata FROM derivation_jobs WHERE subject_kind = ? AND subject_id = ?",
        {subjectKind, subjectId});
    // No row means that nothing was queued for this subject, which is different from a job that
    // failed.
    if (!row)
        return std::nullopt;
    return DerivationState{row->text(0), row->text(1), storedObject(row->text(2))};
}

DerivationQueue derivationQueue(SqlConnection& connection)
{
    DerivationQueue queue;
    // GROUP BY yields no row for a status without jobs, so that counter keeps the value
    // DerivationQueue starts with.
    for (const SqlRow& row : connection.query("SELECT status, COUNT(*) FROM derivation_jobs WHERE status IN "
                                              "('queued', 'processing') GROUP BY status"))
        (row.text(0) == "queued" ? queue.queued : queue.running) = row.integer(1);
    return queue;
}

// Looks up one file by subject and role. The digests name the bytes in the file store; this row
// carries what is needed to serve them, and finish() writes it.
std::optional<DerivedFile> derivedFile(SqlConnection& connection, const std::string& subjectKind,
                                       const std::string& subjectId, const std::string& role)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT sha256, byte_size, content_type, gzip_sha256, gzip_byte_size, as_served FROM derived_files WHERE "
        "subject_kind = ? AND subject_id = ? AND role = ?",
        {subjectKind, subjectId, role});
    if (!row)
        return std::nullopt;
    return DerivedFile{row->text(0),         row->integer(1), row->text(2), row->optionalText(3),
                       row->integer(4),      row->integer(5) != 0};
}

namespace {

constexpr std::size_t kDetailBytes = 600;
// Measured on the serialized JSON, not on the number of keys.
constexpr std::size_t kMetadataBytes = 64 << 10;
constexpr std::size_t kMostFiles = 200'000;
// A manifest lists every frame page: a project of the most frames the model allows has some
// four thousand.
constexpr std::size_t kManifestBytes = 8 << 20;
// Files are copied into the store in pieces of 1 MiB, so a large result is never held in memory
// whole.
constexpr std::size_t kCopyPiece = 1 << 20;
// Enough of a frame page's end to see the version it names.
constexpr std::size_t kTailBytes = 128;
constexpr std::size_t kLoggedErrorBytes = 2000;

// What the user reads when a worker did not finish its work; what it said goes to the log.
const char* const kWorkerFailed = "处理程序异常退出，未能生成预览。";
const char* const kInputMissing = "原始文件缺失，无法处理。";
const char* const kStoreFull = "服务器存储空间不足，未能保存处理结果。";
const char* const kCutShort = "多次处理均未完成，已停止重试。";

MetricRegistry::Family& outcomes = MetricRegistry::global().counters(
    "orvane_derivations_total", "Finished derived-file work by outcome (ready, failed, unsupported).", {"outcome"});

// One claimed row. startedAt and attempts are more than information: together with the subject
// they identify this run in ownRow(), so they must stay exactly as claim() wrote them.
struct Job {
    std::string subjectKind;
    std::string subjectId;
    std::string inputSha256;
    std::string inputName;
    std::string kind;
    json::object options;
    std::int64_t startedAt = 0;
    std::int64_t attempts = 0;
};

// What a finished piece of work leaves: its state and the files to keep.
struct Result {
    std::string status;
    std::string detail;
    json::object metadata;
    struct File {
        std::string role;
        fs::path path;
        std::string contentType;
        std::optional<fs::path> gzipPath; // the same bytes gzipped
    };
    std::vector<File> files;

    // A failure carries no metadata and no files, so when finish() stores it the subject's earlier
    // files are removed as well.
    static Result failed(std::string detail) { return Result{"failed", std::move(detail), {}, {}}; }
};

// A text cut to `limit` bytes at a character boundary, without control characters.
std::string shortText(std::string text, std::size_t limit)
{
    if (text.size() > limit) {
        std::size_t end = limit;
        // UTF-8 continuation bytes look like 10xxxxxx. While the first byte to be dropped is one,
        // the cut would split a character, so it moves back. With a limit of 600 and a three-byte
        // character at 599 to 601, end goes from 600 to 599 and the whole character is dropped.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            --end;
        text.resize(end);
    }
    // Line breaks and tabs become spaces, which keeps a detail or a logged message on one line.
    // The unsigned cast keeps the bytes of non-ASCII characters from counting as negative and
    // being blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20)
            c = ' ';
    return text;
}

// "Plan.MPP" gives "mpp" and "a.tar.gz" gives "gz". A name without a dot, with more than 8
// characters after the last one or with anything but letters and digits there gives an empty
// string, which run() takes as no suffix.
std::string lowerSuffix(const std::string& name)
{
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.size() - dot - 1 > 8)
        return {};
    std::string suffix;
    for (const char c : name.substr(dot + 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            return {};
        suffix.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return suffix;
}

bool isRole(const std::string& role)
{
    // Frame pages, as JSON for the program and packed for the public page.
    static const std::regex frames("(packed/)?frames/(0|[1-9][0-9]{0,2})/(0|[1-9][0-9]{0,5})");
    // The numbers in a frame role allow no leading zeros, so each page has one spelling:
    // "frames/0/12" passes and "frames/0/012" does not. Otherwise two roles could mean the same
    // page and slip past the duplicate check in readManifest().
    return role == "thumbnail" || role == "preview" || role == "package" || role == "avatar" || role == "packed/layout"
           || std::regex_match(role, frames);
}

bool isPlainFileName(const std::string& name)
{
    // No slash is allowed and the first character can't be a dot, so "..", hidden names and paths
    // are refused. A name has 1 to 100 characters.
    static const std::regex plain("[A-Za-z0-9_-][A-Za-z0-9._-]{0,99}");
    return std::regex_match(name, plain);
}

bool isContentType(const std::string& type)
{
    static const std::set<std::string> known{"image/png", "image/jpeg", "image/webp", "application/json",
                                             "video/mp4", "application/zip", "application/octet-stream"};
    return known.count(type) != 0;
}

// The worker's manifest, checked as the work of a process that read a hostile file: roles, names
// and types from a fixed set, files regular and inside its folder. Nothing when it does not hold.
std::optional<Result> readManifest(const std::string& output, const fs::path& folder)
{
    // The manifest is the last line that isn't blank; whatever the worker printed before it is
    // ignored. Trailing line ends are skipped first, or the search for the line's start would stop
    // at the final newline.
    std::size_t end = output.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return std::nullopt;
    const std::size_t start = output.find_last_of('\n', end);
    boost::system::error_code error;
    // For the output "note", newline, "{}", newline, end is 6 and start is 4, so the slice begins
    // at 5 and has 6 - 5 + 1 = 2 bytes. With a single line start is npos and the slice begins at
    // 0.
    const json::value value =
        json::parse(std::string_view(output).substr(start == std::string::npos ? 0 : start + 1,
                                                    end - (start == std::string::npos ? 0 : start + 1) + 1),
                    error);
    if (error || !value.is_object())
        return std::nullopt;
    const json::object& manifest = value.as_object();
    const json::value* status = manifest.if_contains("status");
    const json::value* detail = manifest.if_contains("detail");
    const json::value* files = manifest.if_contains("files");
    const json::value* metadata = manifest.if_contains("metadata");
    // Only the status is required. The other members may be absent, but one of the wrong type
    // voids the whole manifest.
    if (!status || !status->is_string() || (detail && !detail->is_string()) || (files && !files->is_array())
        || (metadata && !metadata->is_object()))
        return std::nullopt;
    Result result;
    result.status = std::string(status->as_string());
    if (result.status != "ready" && result.status != "failed" && result.status != "unsupported")
        return std::nullopt;
    if (detail)
        result.detail = shortText(std::string(detail->as_string()), kDetailBytes);
    // Files and metadata count only for finished work; for "failed" and "unsupported" they are
    // dropped unread.
    if (result.status != "ready")
        return result;
    if (metadata) {
        if (json::serialize(*metadata).size() > kMetadataBytes)
            return std::nullopt;
        result.metadata = metadata->as_object();
    }
    if (!files)
        return result;
    if (files->as_array().size() > kMostFiles)
        return std::nullopt;
    std::set<std::string> roles;
    for (const json::value& entry : files->as_array()) {
        const json::object* file = entry.if_object();
        // An entry that isn't an object leaves all four pointers null and is refused by the check
        // below.
        const json::value* role = file ? file->if_contains("role") : nullptr;
        const json::value* name = file ? file->if_contains("file") : nullptr;
        const json::value* type = file ? file->if_contains("content_type") : nullptr;
        const json::value* packed = file ? file->if_contains("gzip_file") : nullptr;
        if (!role || !role->is_string() || !name || !name->is_string() || !type || !type->is_string()
            || (packed && !packed->is_string()))
            return std::nullopt;
        Result::File kept{std::string(role->as_string()), folder / std::string(name->as_string()),
                          std::string(type->as_string()), std::nullopt};
        std::error_code ignored;
        // The order of these checks matters: the name is tested before the disk is touched, so a
        // name that leaves the folder is never looked up. symlink_status doesn't follow links, so
        // a link is refused even when it points to a regular file. A role given twice fails at the
        // insert, and one bad entry rejects the whole manifest.
        if (!isRole(kept.role) || !roles.insert(kept.role).second || !isPlainFileName(std::string(name->as_string()))
            || !isContentType(kept.contentType) || !fs::is_regular_file(fs::symlink_status(kept.path, ignored)))
            return std::nullopt;
        if (packed) {
            kept.gzipPath = folder / std::string(packed->as_string());
            // The gzipped copy meets the same name and file rules and must be a different file
            // from the plain one.
            if (!isPlainFileName(std::string(packed->as_string())) || *kept.gzipPath == kept.path
                || !fs::is_regular_file(fs::symlink_status(*kept.gzipPath, ignored)))
                return std::nullopt;
        }
        result.files.push_back(std::move(kept));
    }
    return result;
}

// The options the worker gets: only what its kind reads, in the types it reads them. The queued
// options may hold whatever a client sent as an upload's metadata.
json::object workerOptions(SqlConnection& connection, const Job& job, std::chrono::milliseconds timeLimit)
{
    // The worker's tools end before it is killed, so a slow one costs only its own file.
    json::object options{{"seconds", static_cast<double>(timeLimit.count()) / 1000.0}};
    // An option that is missing, has the wrong type or is a string over 120 bytes is left out
    // silently, so the worker must cope without it.
    const auto copy = [&](const char* name, bool number) {
        const json::value* value = job.options.if_contains(name);
        if (value && (number ? value->is_number() : (value->is_string() && value->as_string().size() <= 120)))
            options[name] = *value;
    };
    if (job.kind == "project") {
        copy("fps", true);
        if (job.subjectKind == "version") {
            // The version's preview pages are fetched through its work's frame route.
            options["version_id"] = job.subjectId;
            // If the version's row is gone, the worker gets version_id without frames_url and the
            // job still runs.
            if (const std::optional<SqlRow> row =
                    connection.queryOne("SELECT asset_id FROM asset_versions WHERE id = ?", {job.subjectId}))
                options["frames_url"] = "/api/v1/assets/" + row->text(0) + "/frames/";
        }
    } else if (job.kind == "controller") {
        copy("controller_model", false);
    } else if (job.kind == "avatar") {
        copy("x", true);
        copy("y", true);
        copy("size", true);
        copy("preset", false);
    }
    return options;
}

// A fresh folder of mode 0700 below `parent`.
fs::path privateFolder(const fs::path& parent)
{
    // Made for each job because recover() deletes the parent folder.
    fs::create_directories(parent);
    std::string pattern = (parent / "job-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and pattern afterwards
    // holds the real name.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a work folder below " + parent.string());
    return pattern;
}

} // namespace

// A piece of work running here: its claim is renewed while it runs, and `cancel` stops its
// worker (the service stops, or another instance took the work over).
struct Running {
    explicit Running(Job claimed) : job(std::move(claimed)) {}
    // Constant because the worker thread and the keeper both read it without a lock.
    const Job job;
    std::atomic<bool> cancel{false};
    // Set before the result is written. From then on a renewal that matches no row may just mean
    // that finish() has changed the status, so renew() doesn't take it for a takeover.
    std::atomic<bool> done{false};
};

// Everything the threads share. `mutex` guards running and pending and goes with both condition
// variables; `recovery` is separate, so a slow database at the start doesn't block stop() or
// wake(). The threads hold a raw pointer to this object and must be joined before it is destroyed.
struct DerivationRunner::State {
    State(Services& servicesIn, DerivationSettings settingsIn)
        : services(servicesIn), settings(std::move(settingsIn)), workFolder(services.store.dataFolder() / "derive")
    {
        if (settings.worker.empty())
            settings.worker = defaultWorker();
    }

    // Called from several threads without a lock, so the function in the settings has to bear
    // concurrent calls.
    void log(const std::string& text) const
    {
        if (settings.log)
            settings.log(text);
    }

    // Queues again work whose run was cut short, failing what was cut short `attempts` times:
    // with `everything`, all work marked running; otherwise work whose claim lapsed. Inside the
    // caller's transaction.
    void releaseCutShort(SqlConnection& connection, bool everything)
    {
        const std::int64_t now = nowMs();
        // A claim without a lease was made by a program that renewed none: it counts as lapsed.
        // The moment is bound, not written into the text: each text is a statement the
        // connection keeps.
        const std::string cutShort = "status = 'processing' AND (? = 1 OR COALESCE(lease_until, 0) <= ?)";
        const SqlParams lapsed{std::int64_t{everything ? 1 : 0}, now};
        // The values follow the placeholders of the first statement: detail, finished_at, the
        // limit of tries, then the two of cutShort.
        SqlParams failing{std::string(kCutShort), now, std::int64_t{settings.attempts}};
        failing.insert(failing.end(), lapsed.begin(), lapsed.end());
        // Exhausted work must be failed before the rest is queued again, since the second
        // statement takes every cut short row that is still 'processing'. With 3 attempts allowed,
        // a job cut short on its second try is queued again with attempts = 2; cut short on its
        // third, it fails here.
        const std::int64_t failed = connection.exec(
            "UPDATE derivation_jobs SET status = 'failed', detail = ?, finished_at = ? WHERE attempts >= ? AND " + cutShort,
            failing);
        const std::int64_t queued = connection.exec("UPDATE derivation_jobs SET status = 'queued' WHERE " + cutShort, lapsed);
        outcomes.counter({"failed"}).add(static_cast<std::uint64_t>(failed));
        if (queued + failed > 0)
            log(std::string("derived-file work cut short by ") + (everything ? "the last stop" : "a lapsed claim") + ": "
                + std::to_string(queued) + " queued again, " + std::to_string(failed) + " failed after "
                + std::to_string(settings.attempts) + " tries");
    }

    // Recovers once, before any work is claimed: a database away at the start is met again by
    // every worker before its next claim, and no work starts until it answered.
    void recoverOnce()
    {
        // Held during the whole recovery, so other workers wait here instead of claiming early. If
        // recover() throws, `recovered` stays false and the next caller tries again.
        std::lock_guard lock(recovery);
        if (recovered)
            return;
        recover();
        recovered = true;
    }

    void recover()
    {
        {
            Store::Lease lease = services.store.connection();
            SqlTransaction transaction(*lease);
            // Only this process opens the embedded store, so whatever it shows running was cut
            // short; on a shared database other instances may be running it.
            releaseCutShort(*lease, services.store.dialect() == SqlDialect::Sqlite);
            transaction.commit();
        }
        // Removes the folders of runs that were cut short. This is possible only because no work
        // of this process has begun: every worker passes recoverOnce() before it claims. A failure
        // to delete is ignored.
        std::error_code ignored;
        fs::remove_all(workFolder, ignored);
    }

    std::optional<Job> claim()
    {
        Store::Lease lease = services.store.connection();
        SqlTransaction transaction(*lease);
        // Done in the same transaction as the claim, so work with a lapsed claim can be picked up
        // at once, by this very call.
        releaseCutShort(*lease, false);
        const std::optional<SqlRow> row = lease->queryOne(
            "SELECT subject_kind, subject_id, input_sha256, input_name, kind, options, attempts FROM derivation_jobs "
            "WHERE status = 'queued' ORDER BY queued_at LIMIT 1");
        if (!row) {
            // Committed even with nothing to claim, because releaseCutShort() may have failed some
            // rows.
            transaction.commit();
            return std::nullopt;
        }
        // The try is counted when it begins, not when it ends, so a run that takes the whole
        // process down still uses one up.
        const Job job{row->text(0), row->text(1), row->text(2), row->text(3), row->text(4), storedObject(row->text(5)),
                      nowMs(), row->integer(6) + 1};
        lease->exec("UPDATE derivation_jobs SET status = 'processing', started_at = ?, attempts = ?, detail = '', "
                    "lease_until = ? WHERE subject_kind = ? AND subject_id = ? AND status = 'queued'",
                    {job.startedAt, job.attempts, job.startedAt + settings.lease.count(), job.subjectKind, job.subjectId});
        transaction.commit();
        return job;
    }

    // The row still belongs to this run: nobody queued the work again or took it away meanwhile.
    static std::string ownRow() { return "subject_kind = ? AND subject_id = ? AND status = 'processing' AND started_at = ? AND attempts = ?"; }
    // The order must match the placeholders in ownRow(). That condition stands last in its
    // statements, so callers append these values after their own.
    static SqlParams ownRowParams(const Job& job)
    {
        return {job.subjectKind, job.subjectId, job.startedAt, job.attempts};
    }

    // Renews the claims of the work running here; work another instance took over meanwhile
    // (this one looked dead to it) is stopped, since its result would be thrown away.
    void renew(const std::vector<std::shared_ptr<Running>>& claims)
    {
        if (claims.empty())
            return;
        std::vector<std::shared_ptr<Running>> lost;
        try {
            Store::Lease lease = services.store.connection();
            SqlTransaction transaction(*lease);
            const std::int64_t until = nowMs() + settings.lease.count();
            for (const std::shared_ptr<Running>& claim : claims) {
                SqlParams params{until};
                const SqlParams own = ownRowParams(claim->job);
                params.insert(params.end(), own.begin(), own.end());
                // Any count but one means that the row was queued again, claimed by someone else
                // or finished.
                if (lease->exec("UPDATE derivation_jobs SET lease_until = ? WHERE " + ownRow(), params) != 1)
                    lost.push_back(claim);
            }
            transaction.commit();
        } catch (const std::exception& error) {
            // A failed renewal stops nothing: the claims hold until their lease ends, and the
            // keeper tries again in the next round.
            log(std::string("derived-file claims not renewed: ") + error.what());
            return;
        }
        for (const std::shared_ptr<Running>& claim : lost) {
            if (claim->done.load())
                continue;
            log(claim->job.kind + " work of " + claim->job.subjectKind + " " + claim->job.subjectId
                + " was taken over after its claim lapsed; its run here stops");
            claim->cancel = true;
        }
    }

    void keepClaims()
    {
        std::unique_lock lock(mutex);
        while (!stopping.load()) {
            // At a third of the lease, a renewal or two can fail before a claim lapses. With a
            // lease of 60 seconds the keeper would wake about every 20.
            claimsDue.wait_for(lock, settings.lease / 3, [&] { return stopping.load(); });
            if (stopping.load())
                break;
            // The copied pointers keep each Running alive even if its worker erases it meanwhile.
            // The lock is then let go, so a slow database holds up neither the workers nor stop().
            const std::vector<std::shared_ptr<Running>> claims(running.begin(), running.end());
            lock.unlock();
            renew(claims);
            lock.lock();
        }
    }

    // For a run ended by `cancel`. It takes back the try that claim() counted, so stopping the
    // service costs a job nothing: 1 became 2 at the claim and is 1 again. If another instance
    // took the work over, ownRow() matches nothing and the row stays as it is.
    void requeue(const Job& job)
    {
        Store::Lease lease = services.store.connection();
        lease->exec("UPDATE derivation_jobs SET status = 'queued', attempts = attempts - 1 WHERE " + ownRow(),
                    ownRowParams(job));
    }

    void finish(const Job& job, Result result)
    {
        // Files first, by their digest; then the rows that name them, in one transaction.
        struct Kept {
            std::string role;
            std::string sha256;
            std::int64_t size;
            std::string contentType;
            std::optional<std::string> gzipSha256;
            std::int64_t gzipSize;
            bool asServed;
        };
        std::vector<Kept> kept;
        // Kept in the store by digest, with the bytes it ends with.
        const auto keep = [&](const fs::path& path, const std::string& what, std::string* tail) {
            std::unique_ptr<IncomingFile> incoming = services.store.files().create();
            std::ifstream in(path, std::ios::binary);
            std::vector<char> piece(kCopyPiece);
            // The last read usually comes up short and sets the stream's fail state, yet it still
            // delivered bytes. That is why gcount() is looked at before the loop tests the stream
            // again.
            while (in) {
                in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
                if (in.gcount() > 0) {
                    const auto got = static_cast<std::size_t>(in.gcount());
                    incoming->write(piece.data(), got);
                    if (tail) {
                        // A sliding window over the last kTailBytes, carried from piece to piece,
                        // so an ending split between two reads is still seen whole.
                        tail->append(piece.data(), got);
                        if (tail->size() > kTailBytes)
                            tail->erase(0, tail->size() - kTailBytes);
                    }
                }
            }
            // This isn't a StoreError, so it passes the handler below and ends up in work(). The
            // row stays 'processing' until its claim lapses and is then tried again.
            if (in.bad())
                throw std::runtime_error("cannot read the worker's " + what);
            const std::string digest = services.store.keepFile(*incoming);
            return std::pair{digest, incoming->size()};
        };
        try {
            for (const Result::File& file : result.files) {
                std::string tail;
                const auto [digest, size] = keep(file.path, file.role, &tail);
                Kept made{file.role, digest, size, file.contentType, std::nullopt, 0, false};
                if (file.gzipPath)
                    std::tie(made.gzipSha256, made.gzipSize) = keep(*file.gzipPath, file.role + " (gzip)", nullptr);
                // A page that names its version as the route would is sent without a rewrite.
                made.asServed = file.role.starts_with("frames/") && job.subjectKind == "version"
                    && tail.ends_with(",\"version_id\":\"" + job.subjectId + "\"}");
                kept.push_back(std::move(made));
                // Added after the manifest's size check, so these two entries don't count against
                // the metadata limit.
                if (file.role == "package") {
                    result.metadata["package_byte_size"] = size;
                    result.metadata["package_sha256"] = digest;
                }
            }
        } catch (const StoreError& error) {
            log("derived files of " + job.subjectKind + " " + job.subjectId + " not kept: " + error.what());
            // One file that can't be kept fails the whole job; no partial set is published. Files
            // already stored in this loop are left without rows.
            result = Result::failed(error.kind() == StoreError::Kind::Full ? kStoreFull : kWorkerFailed);
            kept.clear();
        }
        Store::Lease lease = services.store.connection();
        SqlTransaction transaction(*lease);
        SqlParams params{result.status, result.detail, json::serialize(result.metadata), nowMs()};
        const SqlParams own = ownRowParams(job);
        params.insert(params.end(), own.begin(), own.end());
        if (lease->exec("UPDATE derivation_jobs SET status = ?, detail = ?, metadata = ?, finished_at = ? WHERE "
                            + ownRow(),
                        params)
            != 1)
            return; // queued again or gone: this run's files are left to the collection
        // Runs for every outcome, so a repeat that fails also takes away the files of an earlier
        // success.
        lease->exec("DELETE FROM derived_files WHERE subject_kind = ? AND subject_id = ?", {job.subjectKind, job.subjectId});
        for (const Kept& file : kept)
            lease->exec("INSERT INTO derived_files (subject_kind, subject_id, role, sha256, byte_size, content_type, "
                        "gzip_sha256, gzip_byte_size, as_served) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                        {job.subjectKind, job.subjectId, file.role, file.sha256, file.size, file.contentType,
                         file.gzipSha256 ? SqlValue(*file.gzipSha256) : SqlValue(),
                         file.gzipSha256 ? SqlValue(file.gzipSize) : SqlValue(), std::int64_t{file.asServed ? 1 : 0}});
        transaction.commit();
        // Counted after the commit, so a run whose result was thrown away doesn't appear in the
        // metric.
        outcomes.counter({result.status}).add();
    }

    // Runs the worker for one piece of work; nothing when it was stopped with the service.
    std::optional<Result> run(const Job& job, const fs::path& folder, const std::atomic<bool>& cancel)
    {
        const std::optional<fs::path> input = services.store.files().find(job.inputSha256);
        if (!input)
            return Result::failed(kInputMissing);
        // Separate folders, so the tools' temporary files can't be named as results: the manifest
        // is checked against "out" alone.
        fs::create_directories(folder / "out");
        fs::create_directories(folder / "tmp");
        json::object options;
        {
            // The block returns the connection before the worker starts; otherwise it would be
            // held for as long as the child runs.
            Store::Lease lease = services.store.connection();
            options = workerOptions(*lease, job, settings.timeLimit);
        }
        // Only the suffix of the uploaded name matters to the worker; the rest stays here.
        const std::string suffix = lowerSuffix(job.inputName);
        // "Plan v2.MPP" reaches the worker as "upload.mpp", so nothing else a user typed in the
        // name gets onto the command line.
        const std::vector<std::string> arguments{settings.worker.string(), "derive", "--kind", job.kind, "--input",
                                                 input->string(), "--name", suffix.empty() ? "upload" : "upload." + suffix,
                                                 "--output", (folder / "out").string(), "--options",
                                                 json::serialize(options)};
        // A fixed list rather than the service's own environment, with home and temporary folder
        // inside the job's folder, so they vanish with it. MALLOC_ARENA_MAX keeps glibc from
        // reserving many arenas, which matters under a memory limit.
        const std::vector<std::string> environment{"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                                   "HOME=" + folder.string(), "TMPDIR=" + (folder / "tmp").string(),
                                                   "MALLOC_ARENA_MAX=2"};
        ChildLimits limits;
        limits.time = settings.timeLimit;
        limits.memoryBytes = settings.memoryBytes;
        limits.outputBytes = kManifestBytes;
        const ChildOutcome outcome = runChild(arguments, environment, folder, limits, cancel);
        const std::string what = job.kind + " work of " + job.subjectKind + " " + job.subjectId;
        const std::string said = shortText(outcome.errorTail, kLoggedErrorBytes);
        switch (outcome.end) {
        case ChildOutcome::End::Stopped:
            // No result at all, neither failed nor ready: work() then hands the job back through
            // requeue().
            return std::nullopt;
        case ChildOutcome::End::TimedOut:
            log(what + " timed out after " + std::to_string(settings.timeLimit.count()) + " ms: " + said);
            // Rounded up to whole seconds and at least 1: 1500 ms gives (1500 + 999) / 1000 = 2,
            // and 90000 ms stays 90.
            return Result::failed("处理超过 " + std::to_string(std::max<std::int64_t>(1, (settings.timeLimit.count() + 999) / 1000))
                                  + " 秒时限，未能生成预览。");
        case ChildOutcome::End::NotStarted:
            log(what + " could not start " + settings.worker.string());
            return Result::failed(kWorkerFailed);
        case ChildOutcome::End::Signalled:
            log(what + " ended by signal " + std::to_string(outcome.code) + ": " + said);
            return Result::failed(kWorkerFailed);
        case ChildOutcome::End::Exited:
            break;
        }
        // A manifest counts only with exit code 0; after any other code the output isn't even
        // parsed.
        std::optional<Result> result = outcome.code == 0 ? readManifest(outcome.output, folder / "out") : std::nullopt;
        if (!result) {
            log(what + " exited with " + std::to_string(outcome.code) + " without a valid manifest: " + said);
            return Result::failed(kWorkerFailed);
        }
        if (result->status == "failed" && result->detail.empty())
            result->detail = kWorkerFailed;
        // What the work said of a failure (a reader's findings in the file, say) is kept here
        // besides the work's details: the public page gives only a short reason.
        if (result->status == "failed")
            log(what + " failed: " + result->detail + (said.empty() ? std::string() : " (the worker wrote: " + said + ")"));
        else if (result->status != "ready" && !said.empty())
            log(what + " " + result->status + ": " + said);
        return result;
    }

    // The loop of one worker thread. The mutex is held only around the wait and the changes to
    // `running`, never while a job runs. After a job it goes straight to the next claim; it waits
    // when there was none or an error occurred.
    void work()
    {
        std::unique_lock lock(mutex);
        while (!stopping.load()) {
            lock.unlock();
            bool busy = false;
            try {
                recoverOnce();
                if (std::optional<Job> job = claim()) {
                    busy = true;
                    const auto claimed = std::make_shared<Running>(*job);
                    {
                        std::lock_guard guard(mutex);
                        // stop() cancels only what is in `running` at that moment. A job claimed
                        // just before and inserted just after would be missed, so the flag is
                        // copied here under the same mutex.
                        claimed->cancel = stopping.load();
                        running.insert(claimed);
                    }
                    // Renewed until the result is written, however that ends.
                    const std::shared_ptr<void> release(nullptr, [&](void*) {
                        // A shared_ptr calls its deleter even for a null pointer, so this runs
                        // when the scope ends, also by an exception. `mutex` must not be held at
                        // that point.
                        std::lock_guard guard(mutex);
                        running.erase(claimed);
                    });
                    const fs::path folder = privateFolder(workFolder);
                    const auto started = std::chrono::steady_clock::now();
                    std::optional<Result> result;
                    try {
                        result = run(*job, folder, claimed->cancel);
                    } catch (const std::exception& error) {
                        log(job->kind + " work of " + job->subjectKind + " " + job->subjectId + " failed: " + error.what());
                        result = Result::failed(kWorkerFailed);
                    }
                    claimed->done = true;
                    if (result) {
                        finish(*job, std::move(*result));
                        log(job->kind + " work of " + job->subjectKind + " " + job->subjectId + " done in "
                            + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - started)
                                                 .count())
                            + " ms");
                    } else {
                        requeue(*job);
                    }
                    std::error_code ignored;
                    fs::remove_all(folder, ignored);
                }
            } catch (const std::exception& error) {
                log(std::string("derived-file work: ") + error.what());
                // Forces the wait below, so a database that is away is asked once per poll
                // interval rather than in a tight loop.
                busy = false;
            }
            lock.lock();
            // `pending` covers a wake() that came after the claim found nothing but before this
            // wait: the notification is gone, but the flag ends the wait at once. The poll
            // interval finds work queued without a wake, such as by another instance.
            if (!busy && !stopping.load())
                woken.wait_for(lock, settings.poll, [&] { return stopping.load() || pending; });
            pending = false;
        }
    }

    // A reference, so the services must outlive the runner.
    Services& services;
    DerivationSettings settings;
    // Initialized from `services`, which must therefore stay declared before it.
    fs::path workFolder;
    std::mutex mutex;
    std::condition_variable woken;
    std::condition_variable claimsDue;
    bool pending = false;
    std::atomic<bool> stopping{false};
    std::mutex recovery;
    bool recovered = false; // under `recovery`
    std::set<std::shared_ptr<Running>> running; // under `mutex`
    // Not empty means started; start() and stop() rely on that.
    std::vector<std::thread> threads;
    std::thread keeper;
};

DerivationRunner::DerivationRunner(Services& services, DerivationSettings settings)
    : state_(std::make_unique<State>(services, std::move(settings)))
{
}

// The threads use the state through a raw pointer, so they are joined before it goes.
DerivationRunner::~DerivationRunner() { stop(); }

// Looks beside the running program, through Linux's /proc/self/exe. If the link can't be read, the
// bare name is used, which start() checks relative to the current folder.
fs::path DerivationRunner::defaultWorker()
{
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path("orvane-worker") : self.parent_path() / "orvane-worker";
}

void DerivationRunner::start()
{
    // A second start while running does nothing. After stop() the list is empty again, so the
    // runner can be restarted.
    if (!state_->threads.empty())
        return;
    try {
        state_->recoverOnce();
    } catch (const StoreError& error) {
        // The service is already answering: a database away for a moment must not end it.
        state_->log(std::string("derived-file work waits for the database: ") + error.what());
    }
    // Without a worker program no thread is started, so no job is claimed and no tries are used
    // up.
    if (::access(state_->settings.worker.c_str(), X_OK) != 0) {
        state_->log("no worker program at " + state_->settings.worker.string() + ": derived files stay queued");
        return;
    }
    state_->stopping = false;
    // At least one worker runs, even if the setting is zero or negative.
    for (int i = 0; i < std::max(1, state_->settings.workers); ++i)
        state_->threads.emplace_back([state = state_.get()] { state->work(); });
    state_->keeper = std::thread([state = state_.get()] { state->keepClaims(); });
}

// Returns once all threads have ended. Running workers are told to stop and their jobs go back to
// the queue. Calling it again, as the destructor may do, finds nothing to join.
void DerivationRunner::stop()
{
    {
        std::lock_guard lock(state_->mutex);
        // Set under the mutex although it is atomic: a thread that has just tested its wait
        // condition but isn't asleep yet would otherwise miss the notification and sleep out its
        // full interval.
        state_->stopping = true;
        for (const std::shared_ptr<Running>& claimed : state_->running)
            claimed->cancel = true;
    }
    state_->woken.notify_all();
    state_->claimsDue.notify_all();
    for (std::thread& thread : state_->threads)
        thread.join();
    state_->threads.clear();
    if (state_->keeper.joinable())
        state_->keeper.join();
}

// Meant to follow newly queued work, so that it starts without waiting for the next poll. It must
// come after the queueing is committed, or the claim may not see the row.
void DerivationRunner::wake()
{
    {
        std::lock_guard lock(state_->mutex);
        state_->pending = true;
    }
    state_->woken.notify_all();
}

} // namespace orvane::server
