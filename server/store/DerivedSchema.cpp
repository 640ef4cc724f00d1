// Derived files (thumbnails, previews, frame pages, controller packages, cropped pictures) and the
// queue of work that makes them from stored files, off the request path.

#include "store/Schema.h"

namespace orvane::server {

// Defines the job queue and the table of files the jobs produce, in three steps, and names the
// columns that point at stored files. Both tables identify their subject by kind and id without a
// foreign key, so deleting an asset version or avatar leaves these rows for code to remove.
std::vector<SchemaStep> derivedSchema()
{
    // Steps 2 and 3 extend tables that may already hold rows: lease_until and the gzip columns
    // start as NULL, while as_served is NOT NULL and therefore needs its default of 0. The primary
    // key of derived_files allows one file per role, so making a subject's "thumbnail" again must
    // replace the row.
    return {
        {"derived", 1, R"sql(
-- One piece of work per subject (an asset version, an avatar, ...): its state is what the client
-- reads ("queued", "processing", "ready", "failed", "unsupported").
CREATE TABLE derivation_jobs (
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    input_sha256 TEXT NOT NULL,
    input_name TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    options TEXT NOT NULL DEFAULT '{}',
    status TEXT NOT NULL DEFAULT 'queued',
    detail TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 0,
    queued_at BIGINT NOT NULL,
    started_at BIGINT,
    finished_at BIGINT,
    metadata TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (subject_kind, subject_id)
);
CREATE INDEX derivation_jobs_status ON derivation_jobs (status, queued_at);
-- The files a job made, by role: "thumbnail", "preview", "package", "frames/<pattern>/<page>", ...
CREATE TABLE derived_files (
    subject_kind TEXT NOT NULL,
    subject_id TEXT NOT NULL,
    role TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    byte_size BIGINT NOT NULL,
    content_type TEXT NOT NULL,
    PRIMARY KEY (subject_kind, subject_id, role)
);
)sql"},
        {"derived", 2, R"sql(
-- Work is claimed for a while and the claim renewed while its worker runs: a claim that lapsed
-- belongs to an instance that died, and any instance on the database queues the work again.
ALTER TABLE derivation_jobs ADD COLUMN lease_until BIGINT;
)sql"},
        {"derived", 3, R"sql(
-- A file is sent as it is stored: gzipped to a client that takes gzip when a copy was kept, and a
-- frame page without being rewritten when its version is written in (pages made before carry none).
ALTER TABLE derived_files ADD COLUMN gzip_sha256 TEXT;
ALTER TABLE derived_files ADD COLUMN gzip_byte_size BIGINT;
ALTER TABLE derived_files ADD COLUMN as_served INTEGER NOT NULL DEFAULT 0;
)sql"},
    };
}

std::vector<std::string_view> derivedFileColumns()
{
    // A job row names its input whatever its status, finished ones included. The gzip copy has
    // different bytes and so a hash of its own, which is why it is listed beside the plain file.
    return {"derivation_jobs.input_sha256", "derived_files.sha256", "derived_files.gzip_sha256"};
}

} // namespace orvane::server
