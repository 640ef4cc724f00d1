// Assets (works published on boards or sent over an interconnect), their versions, who they are
// shared with, what their viewers did with them, and the accounts' avatars.

#include "store/Schema.h"

namespace orvane::server {

// Defines the tables for works, their versions, grants, ratings, previews, contributions and
// avatars as one numbered schema step, and names the columns that point at stored files. The
// script refers to users and boards, which it does not create, so those tables have to come first
// where the database checks references at creation. Where foreign keys are enforced, deleting an
// asset row takes its versions, grants, ratings, previews and contribution along, while an account
// that still owns a work cannot be deleted.
std::vector<SchemaStep> assetSchema()
{
    // Grants have two partial unique indexes because a unique index treats NULLs as distinct:
    // account 7 and group 7 may both hold a grant on one work, but a second grant to account 7 is
    // refused. current_version_id carries no foreign key, so the code that writes it must keep it
    // pointing at an existing version.
    return {
        {"assets", 1, R"sql(
-- A work. It has no board when it was uploaded for an interconnect connection only.
-- "deleted_at" set: it is in the trash, with its files kept.
CREATE TABLE assets (
    id TEXT PRIMARY KEY,
    owner_id BIGINT NOT NULL REFERENCES users (id),
    board_id TEXT REFERENCES boards (id) ON DELETE SET NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    public_preview INTEGER NOT NULL DEFAULT 0,
    public_download INTEGER NOT NULL DEFAULT 0,
    is_pinned INTEGER NOT NULL DEFAULT 0,
    view_count BIGINT NOT NULL DEFAULT 0,
    current_version_id TEXT,
    created_at BIGINT NOT NULL,
    updated_at BIGINT NOT NULL,
    deleted_at BIGINT,
    deleted_by BIGINT,
    delete_note TEXT NOT NULL DEFAULT ''
);
CREATE INDEX assets_owner ON assets (owner_id, deleted_at);
CREATE INDEX assets_board ON assets (board_id);
CREATE INDEX assets_public ON assets (public_preview, deleted_at);
CREATE INDEX assets_created ON assets (created_at);

-- One uploaded file of a work; never changes once written. "connection_id" is the interconnect
-- connection it was uploaded for, whose parties may read it.
CREATE TABLE asset_versions (
    id TEXT PRIMARY KEY,
    asset_id TEXT NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    number INTEGER NOT NULL,
    kind TEXT NOT NULL,
    original_name TEXT NOT NULL,
    byte_size BIGINT NOT NULL,
    sha256 TEXT NOT NULL,
    metadata TEXT NOT NULL DEFAULT '{}',
    connection_id TEXT,
    uploaded_by BIGINT,
    created_at BIGINT NOT NULL,
    UNIQUE (asset_id, number)
);

-- A work shared with one account or one share group.
CREATE TABLE asset_grants (
    id {ID},
    asset_id TEXT NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    user_id BIGINT REFERENCES users (id) ON DELETE CASCADE,
    group_id BIGINT,
    allow_download INTEGER NOT NULL DEFAULT 0,
    granted_by BIGINT,
    created_at BIGINT NOT NULL
);
CREATE UNIQUE INDEX asset_grants_user ON asset_grants (asset_id, user_id) WHERE user_id IS NOT NULL;
CREATE UNIQUE INDEX asset_grants_group ON asset_grants (asset_id, group_id) WHERE group_id IS NOT NULL;
CREATE INDEX asset_grants_grantee ON asset_grants (user_id);

CREATE TABLE asset_ratings (
    asset_id TEXT NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    score INTEGER NOT NULL,
    rated_at BIGINT NOT NULL,
    PRIMARY KEY (asset_id, user_id)
);
-- Who fetched a work's preview: rating needs an actual preview first.
CREATE TABLE asset_previews (
    asset_id TEXT NOT NULL REFERENCES assets (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    previewed_at BIGINT NOT NULL,
    PRIMARY KEY (asset_id, user_id)
);
-- A work offered to the community, waiting for review ("pending", "approved", "rejected").
CREATE TABLE asset_contributions (
    asset_id TEXT PRIMARY KEY REFERENCES assets (id) ON DELETE CASCADE,
    user_id BIGINT NOT NULL,
    license_note TEXT NOT NULL,
    state TEXT NOT NULL,
    submitted_at BIGINT NOT NULL,
    reviewed_at BIGINT
);

-- The avatar an account chose: a preset, or an uploaded picture cropped by the derived-file work
-- of subject ("avatar", subject_id).
CREATE TABLE user_avatars (
    user_id BIGINT PRIMARY KEY REFERENCES users (id) ON DELETE CASCADE,
    preset TEXT,
    subject_id TEXT,
    source_sha256 TEXT,
    crop TEXT NOT NULL DEFAULT '{}',
    updated_at BIGINT NOT NULL
);
)sql"},
    };
}

// Lists, as "table.column", where this schema names a stored file by its SHA-256. A column added
// to the script for that purpose has to be added here as well.
std::vector<std::string_view> assetFileColumns()
{
    // A trashed work keeps its version rows, so its files stay named through the first column. The
    // second is NULL for an avatar without an uploaded picture.
    return {"asset_versions.sha256", "user_avatars.source_sha256"};
}

} // namespace orvane::server
