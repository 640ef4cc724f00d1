// What the lists need to cost what they return: indexes in the orders they list by, totals kept
// as rows change, and an index of the words that searches look for.

#include "store/Schema.h"

namespace orvane::server {

namespace {

// The orders the works are listed in (pinned first, then the order asked for, then the id), on
// the works in use and on those in the trash; totals of works by board and by owner, split by
// public and trashed, so a list counts a few rows instead of every work; the lists' other totals.
constexpr std::string_view kShared = R"sql(
-- Public works are found through their boards; an index of the flag alone led the planner to
-- gather every public work and sort them instead of reading a page in order.
DROP INDEX assets_public;
CREATE INDEX assets_live_updated ON assets (is_pinned DESC, updated_at DESC, id) WHERE deleted_at IS NULL;
CREATE INDEX assets_live_newest ON assets (is_pinned DESC, created_at DESC, id) WHERE deleted_at IS NULL;
CREATE INDEX assets_live_oldest ON assets (is_pinned DESC, created_at, id) WHERE deleted_at IS NULL;
CREATE INDEX assets_live_popular ON assets (is_pinned DESC, view_count DESC, updated_at DESC, id) WHERE deleted_at IS NULL;
CREATE INDEX assets_live_title ON assets (is_pinned DESC, title, id) WHERE deleted_at IS NULL;
CREATE INDEX assets_board_updated ON assets (board_id, is_pinned DESC, updated_at DESC, id) WHERE deleted_at IS NULL;
CREATE INDEX assets_owner_updated ON assets (owner_id, is_pinned DESC, updated_at DESC, id) WHERE deleted_at IS NULL;
CREATE INDEX assets_trash_updated ON assets (is_pinned DESC, updated_at DESC, id) WHERE deleted_at IS NOT NULL;
CREATE INDEX assets_trash_owner ON assets (owner_id, is_pinned DESC, updated_at DESC, id) WHERE deleted_at IS NOT NULL;
CREATE INDEX asset_grants_group_grantee ON asset_grants (group_id) WHERE group_id IS NOT NULL;
CREATE INDEX users_role ON users (role);
CREATE INDEX users_admin ON users (is_admin);

-- "board" rows are keyed by the board's id ('' for none), "owner" rows by the owner's id.
CREATE TABLE asset_tallies (
    scope TEXT NOT NULL,
    tally_key TEXT NOT NULL,
    public_preview INTEGER NOT NULL,
    in_trash INTEGER NOT NULL,
    n BIGINT NOT NULL,
    PRIMARY KEY (scope, tally_key, public_preview, in_trash)
);
INSERT INTO asset_tallies (scope, tally_key, public_preview, in_trash, n)
    SELECT 'board', COALESCE(board_id, ''), public_preview, CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END, COUNT(*)
    FROM assets GROUP BY COALESCE(board_id, ''), public_preview, CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END;
INSERT INTO asset_tallies (scope, tally_key, public_preview, in_trash, n)
    SELECT 'owner', CAST(owner_id AS TEXT), public_preview, CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END, COUNT(*)
    FROM assets GROUP BY owner_id, public_preview, CASE WHEN deleted_at IS NULL THEN 0 ELSE 1 END;

-- Rows of whole tables that lists count unfiltered.
CREATE TABLE row_tallies (
    name TEXT PRIMARY KEY,
    n BIGINT NOT NULL
);
INSERT INTO row_tallies (name, n) SELECT 'users', COUNT(*) FROM users;
INSERT INTO row_tallies (name, n) SELECT 'audit_log', COUNT(*) FROM audit_log;
)sql";

// A work's rows in the tallies, on the embedded store's triggers: counted in, counted out.
constexpr std::string_view kTallyIn = R"sql(
    INSERT INTO asset_tallies (scope, tally_key, public_preview, in_trash, n)
        VALUES ('board', COALESCE(NEW.board_id, ''), NEW.public_preview, NEW.deleted_at IS NOT NULL, 1)
        ON CONFLICT (scope, tally_key, public_preview, in_trash) DO UPDATE SET n = n + 1;
    INSERT INTO asset_tallies (scope, tally_key, public_preview, in_trash, n)
        VALUES ('owner', CAST(NEW.owner_id AS TEXT), NEW.public_preview, NEW.deleted_at IS NOT NULL, 1)
        ON CONFLICT (scope, tally_key, public_preview, in_trash) DO UPDATE SET n = n + 1;
)sql";
constexpr std::string_view kTallyOut = R"sql(
    UPDATE asset_tallies SET n = n - 1 WHERE scope = 'board' AND tally_key = COALESCE(OLD.board_id, '')
        AND public_preview = OLD.public_preview AND in_trash = (OLD.deleted_at IS NOT NULL);
    UPDATE asset_tallies SET n = n - 1 WHERE scope = 'owner' AND tally_key = CAST(OLD.owner_id AS TEXT)
        AND public_preview = OLD.public_preview AND in_trash = (OLD.deleted_at IS NOT NULL);
)sql";

} // namespace

std::vector<SchemaStep> listingSchema()
{
    static const std::string sqlite = std::string(kShared) + R"sql(
CREATE TRIGGER assets_tally_insert AFTER INSERT ON assets BEGIN
)sql" + std::string(kTallyIn) + R"sql(
END;
CREATE TRIGGER assets_tally_delete AFTER DELETE ON assets BEGIN
)sql" + std::string(kTallyOut) + R"sql(
END;
CREATE TRIGGER assets_tally_update AFTER UPDATE OF board_id, owner_id, public_preview, deleted_at ON assets BEGIN
)sql" + std::string(kTallyOut) + std::string(kTallyIn) + R"sql(
END;
CREATE TRIGGER users_tally_insert AFTER INSERT ON users BEGIN
    UPDATE row_tallies SET n = n + 1 WHERE name = 'users';
END;
CREATE TRIGGER users_tally_delete AFTER DELETE ON users BEGIN
    UPDATE row_tallies SET n = n - 1 WHERE name = 'users';
END;
CREATE TRIGGER audit_log_tally_insert AFTER INSERT ON audit_log BEGIN
    UPDATE row_tallies SET n = n + 1 WHERE name = 'audit_log';
END;
CREATE TRIGGER audit_log_tally_delete AFTER DELETE ON audit_log BEGIN
    UPDATE row_tallies SET n = n - 1 WHERE name = 'audit_log';
END;

-- The words of the works' titles and descriptions, by three characters at a time, so a search
-- for a part of a word finds its candidates without reading every work. Keyed by a number of its
-- own: the works' row numbers are not stable across a VACUUM.
CREATE TABLE asset_word_keys (
    id INTEGER PRIMARY KEY,
    asset_id TEXT NOT NULL UNIQUE
);
CREATE VIRTUAL TABLE asset_words USING fts5 (title, description, tokenize = 'trigram');
INSERT INTO asset_word_keys (asset_id) SELECT id FROM assets;
INSERT INTO asset_words (rowid, title, description)
    SELECT k.id, a.title, a.description FROM asset_word_keys k JOIN assets a ON a.id = k.asset_id;
CREATE TRIGGER assets_words_insert AFTER INSERT ON assets BEGIN
    INSERT INTO asset_word_keys (asset_id) VALUES (NEW.id);
    INSERT INTO asset_words (rowid, title, description)
        VALUES ((SELECT id FROM asset_word_keys WHERE asset_id = NEW.id), NEW.title, NEW.description);
END;
CREATE TRIGGER assets_words_update AFTER UPDATE OF title, description ON assets BEGIN
    DELETE FROM asset_words WHERE rowid = (SELECT id FROM asset_word_keys WHERE asset_id = OLD.id);
    INSERT INTO asset_words (rowid, title, description)
        VALUES ((SELECT id FROM asset_word_keys WHERE asset_id = NEW.id), NEW.title, NEW.description);
END;
CREATE TRIGGER assets_words_delete AFTER DELETE ON assets BEGIN
    DELETE FROM asset_words WHERE rowid = (SELECT id FROM asset_word_keys WHERE asset_id = OLD.id);
    DELETE FROM asset_word_keys WHERE asset_id = OLD.id;
END;
)sql";
    static const std::string postgres = std::string(kShared) + R"sql(
CREATE FUNCTION asset_tally_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP <> 'INSERT' THEN
        UPDATE asset_tallies SET n = n - 1 WHERE scope = 'board' AND tally_key = COALESCE(OLD.board_id, '')
            AND public_preview = OLD.public_preview AND in_trash = CASE WHEN OLD.deleted_at IS NULL THEN 0 ELSE 1 END;
        UPDATE asset_tallies SET n = n - 1 WHERE scope = 'owner' AND tally_key = CAST(OLD.owner_id AS TEXT)
            AND public_preview = OLD.public_preview AND in_trash = CASE WHEN OLD.deleted_at IS NULL THEN 0 ELSE 1 END;
    END IF;
    IF TG_OP <> 'DELETE' THEN
        INSERT INTO asset_tallies (scope, tally_key, public_preview, in_trash, n)
            VALUES ('board', COALESCE(NEW.board_id, ''), NEW.public_preview,
                    CASE WHEN NEW.deleted_at IS NULL THEN 0 ELSE 1 END, 1)
            ON CONFLICT (scope, tally_key, public_preview, in_trash) DO UPDATE SET n = asset_tallies.n + 1;
        INSERT INTO asset_tallies (scope, tally_key, public_preview, in_trash, n)
            VALUES ('owner', CAST(NEW.owner_id AS TEXT), NEW.public_preview,
                    CASE WHEN NEW.deleted_at IS NULL THEN 0 ELSE 1 END, 1)
            ON CONFLICT (scope, tally_key, public_preview, in_trash) DO UPDATE SET n = asset_tallies.n + 1;
    END IF;
    RETURN NULL;
END $$;
CREATE TRIGGER assets_tally AFTER INSERT OR DELETE OR UPDATE OF board_id, owner_id, public_preview, deleted_at
    ON assets FOR EACH ROW EXECUTE FUNCTION asset_tally_change();

CREATE FUNCTION row_tally_change() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    UPDATE row_tallies SET n = n + CASE WHEN TG_OP = 'INSERT' THEN 1 ELSE -1 END WHERE name = TG_TABLE_NAME;
    RETURN NULL;
END $$;
CREATE TRIGGER users_tally AFTER INSERT OR DELETE ON users FOR EACH ROW EXECUTE FUNCTION row_tally_change();
CREATE TRIGGER audit_log_tally AFTER INSERT OR DELETE ON audit_log FOR EACH ROW EXECUTE FUNCTION row_tally_change();

-- Searches match lower-cased text with LIKE; trigram indexes answer that without reading every
-- work. Where the database may not add the extension, searches stay right and read every work.
DO $$
BEGIN
    CREATE EXTENSION IF NOT EXISTS pg_trgm;
    CREATE INDEX assets_title_words ON assets USING gin (LOWER(title) gin_trgm_ops);
    CREATE INDEX assets_description_words ON assets USING gin (LOWER(description) gin_trgm_ops);
EXCEPTION WHEN insufficient_privilege OR undefined_file OR feature_not_supported THEN
    RAISE NOTICE 'pg_trgm is not available: searches of works read every work';
END $$;
)sql";
    return {{"listings", 1, sqlite, postgres}};
}

std::vector<std::string_view> listingFileColumns()
{
    return {};
}

} // namespace orvane::server
