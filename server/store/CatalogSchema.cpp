// What an administrator loads rather than users make: upload types, announcements, software
// releases with their installers and the source archives of each version.

#include "store/Schema.h"

namespace orvane::server {

// Defines the tables for upload types, announcements, installers and source archives as one schema
// step, and names the columns that point at stored files. None of the tables refers to another, so
// the database does not tie a source archive to a release.
std::vector<SchemaStep> catalogSchema()
{
    // A release is keyed with its platform, so one version for two platforms is two rows; source
    // archives leave the platform out and add the file name, so one version can have several.
    return {
        {"catalog", 1, R"sql(
-- "allowed_extensions" is a JSON array of lower-case suffixes without the dot; "max_bytes" 0 is
-- no limit of the type's own.
CREATE TABLE file_types (
    kind TEXT PRIMARY KEY,
    label TEXT NOT NULL,
    is_active INTEGER NOT NULL DEFAULT 1,
    allowed_extensions TEXT NOT NULL DEFAULT '[]',
    max_bytes BIGINT NOT NULL DEFAULT 0,
    sort_order INTEGER NOT NULL DEFAULT 0
);
-- "audience": "everyone", "signed_in" or "administrators"; shown between starts_at and ends_at
-- (NULL: open-ended).
CREATE TABLE announcements (
    id TEXT PRIMARY KEY,
    revision TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    url TEXT NOT NULL DEFAULT '',
    audience TEXT NOT NULL DEFAULT 'everyone',
    is_active INTEGER NOT NULL DEFAULT 1,
    starts_at BIGINT,
    ends_at BIGINT,
    published_at BIGINT NOT NULL
);
CREATE TABLE software_releases (
    product TEXT NOT NULL,
    platform TEXT NOT NULL,
    version TEXT NOT NULL,
    file_name TEXT NOT NULL,
    installer_sha256 TEXT NOT NULL,
    byte_size BIGINT NOT NULL,
    release_notes TEXT NOT NULL DEFAULT '',
    is_active INTEGER NOT NULL DEFAULT 1,
    published_at BIGINT NOT NULL,
    PRIMARY KEY (product, platform, version)
);
CREATE TABLE source_archives (
    product TEXT NOT NULL,
    version TEXT NOT NULL,
    file_name TEXT NOT NULL,
    sha256 TEXT NOT NULL,
    byte_size BIGINT NOT NULL,
    PRIMARY KEY (product, version, file_name)
);
)sql"},
    };
}

// Only columns that hold a stored file's SHA-256 belong here, so a new one in the script needs its
// entry too.
std::vector<std::string_view> catalogFileColumns()
{
    return {"software_releases.installer_sha256", "source_archives.sha256"};
}

} // namespace orvane::server
