/*
 * Keeps derivation work as rows in the store: queueDerivation writes a job, derivationState reads
 * its progress and derivedFile looks up a result by role. Subject kind and id together identify a
 * job, so callers must use the same pair throughout. Both lookups return nothing when no row
 * matches.
 */
#include "contract/Derivations.h"

#include "contract/Services.h"
#include "store/Store.h"

namespace orvane::server {

void queueDerivation(SqlConnection& connection, const DerivationRequest& request)
{
    // A subject has one job row. Queueing ("version", "7") a second time adds no row but
    // overwrites its input, kind and options and sets it back to "queued" with an empty detail.
    // The conflict clause needs a unique key on those two columns.
    connection.exec(
        "INSERT INTO derivation_jobs (subject_kind, subject_id, input_sha256, input_name, kind, options, status, detail, "
        "attempts, queued_at) VALUES (?, ?, ?, ?, ?, ?, 'queued', '', 0, ?) ON CONFLICT (subject_kind, subject_id) DO "
        "UPDATE SET input_sha256 = excluded.input_sha256, input_name = excluded.input_name, kind = excluded.kind, "
        "options = excluded.options, status = 'queued', detail = '', queued_at = excluded.queued_at",
        {request.subjectKind, request.subjectId, request.inputSha256, request.inputName, request.kind,
         json::serialize(request.options), nowMs()});
}

std::optional<DerivationState> derivationState(SqlConnection& connection, const std::string& subjectKind,
                                               const std::string& subjectId)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT status, detail, metadata FROM derivation_jobs WHERE subject_kind = ? AND subject_id = ?",
        {subjectKind, subjectId});
    if (!row)
        return std::nullopt;
    DerivationState state{row->text(0), row->text(1), {}};
    boost::system::error_code error;
    // With an error code passed in, malformed text does not throw. Text that fails to parse, or
    // parses to something other than an object, leaves the metadata empty while status and detail
    // are still returned.
    json::value metadata = json::parse(row->text(2), error);
    if (!error && metadata.is_object())
        state.metadata = std::move(metadata.as_object());
    return state;
}

std::optional<DerivedFile> derivedFile(SqlConnection& connection, const std::string& subjectKind,
                                       const std::string& subjectId, const std::string& role)
{
    const std::optional<SqlRow> row = connection.queryOne(
        "SELECT sha256, byte_size, content_type FROM derived_files WHERE subject_kind = ? AND subject_id = ? AND role = ?",
        {subjectKind, subjectId, role});
    if (!row)
        return std::nullopt;
    return DerivedFile{row->text(0), row->integer(1), row->text(2)};
}

// Until the worker runs, queued work stays queued.
DerivationRunner::DerivationRunner(Services& services) : services_(services) {}
DerivationRunner::~DerivationRunner() = default;
void DerivationRunner::start() {}
void DerivationRunner::stop() {}

} // namespace orvane::server
