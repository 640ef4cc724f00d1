// What the lists need to cost what they return: indexes in the orders they list by, totals kept
// as rows change, and an index of the words that searches look for.

#include "store/Schema.h"

#include <initializer_list>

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
// Runs on OLD values and only updates, relying on the row made when the work was counted in or
// when the table was first filled. A tally that falls to 0 stays as a row. In an update this runs
// before kTallyIn: a work moved from board A to board B takes 1 from A's row and adds 1 to B's,
// while its owner's row loses and regains 1. A missing board is matched as '' because NULL equals
// nothing. The comparison with IS NOT NULL works since SQLite yields 0 or 1 there; PostgreSQL's
// function uses CASE instead.
constexpr std::string_view kTallyOut = R"sql(
    UPDATE asset_tallies SET n = n - 1 WHERE scope = 'board' AND tally_key = COALESCE(OLD.board_id, '')
        AND public_preview = OLD.public_preview AND in_trash = (OLD.deleted_at IS NOT NULL);
    UPDATE asset_tallies SET n = n - 1 WHERE scope = 'owner' AND tally_key = CAST(OLD.owner_id AS TEXT)
        AND public_preview = OLD.public_preview AND in_trash = (OLD.deleted_at IS NOT NULL);
)sql";

// The overview's figures, kept as rows change. Each statement names the row it counts as `R`
// (NEW or OLD) and counts it in with `S` "+" or out with "-"; the embedded store's triggers and
// PostgreSQL's trigger functions run the same statements.
constexpr std::string_view kAccountFigures = R"sql(
    INSERT INTO account_figures (figure, n) VALUES ('total', S 1), ('approval:' || R.approval, S 1),
        ('inactive', S CASE WHEN R.is_active = 0 THEN 1 ELSE 0 END),
        ('unverified', S CASE WHEN R.email_verified = 0 THEN 1 ELSE 0 END), ('role:' || R.role, S 1),
        ('quota_unset', S CASE WHEN R.quota_bytes IS NULL THEN 1 ELSE 0 END), ('quota_set', S COALESCE(R.quota_bytes, 0))
        ON CONFLICT (figure) DO UPDATE SET n = account_figures.n + excluded.n;
)sql";
// Integer division of a time in milliseconds gives the day: 172800500 / 86400000 is 2. Counting
// out inserts -1, which the conflict clause adds to the day's row, so 5 becomes 4.
constexpr std::string_view kDayFigures = R"sql(
    INSERT INTO asset_day_tallies (day, n) VALUES (R.created_at / 86400000, S 1)
        ON CONFLICT (day) DO UPDATE SET n = asset_day_tallies.n + excluded.n;
)sql";
// The versions and bytes of work R, by their owner and on the platform's row.
constexpr std::string_view kWorkFigures = R"sql(
    UPDATE owner_figures SET
        versions = versions S (SELECT COUNT(*) FROM asset_versions WHERE asset_id = R.id),
        original_bytes = original_bytes S (SELECT COALESCE(SUM(byte_size), 0) FROM asset_versions WHERE asset_id = R.id),
        derived_bytes = derived_bytes S (SELECT COALESCE(SUM(d.byte_size), 0) FROM derived_files d
            JOIN asset_versions v ON d.subject_kind = 'version' AND d.subject_id = v.id WHERE v.asset_id = R.id)
        WHERE owner_id = OWNER;
)sql";
// The subquery yields the owner of the work and 0, so one statement changes the owner's row and
// the platform's. A version of 500 bytes for owner 7 adds 1 and 500 to rows 7 and 0. When the work
// is already gone the subquery yields nothing and no row changes; that keeps versions deleted
// after their work from being taken out a second time, as assets_figures_delete has already done
// it.
constexpr std::string_view kVersionFigures = R"sql(
    UPDATE owner_figures SET versions = versions S 1, original_bytes = original_bytes S R.byte_size
        WHERE owner_id IN (SELECT owner_id FROM assets WHERE id = R.asset_id UNION ALL SELECT 0 FROM assets WHERE id = R.asset_id);
)sql";
// Finds the owner through the version and then the work, and changes that owner's row and row 0
// alike. A file of another subject kind changes nothing, and neither does one whose version or
// work no longer exists, so a derived file's bytes are counted out here only while both are still
// there.
constexpr std::string_view kDerivedFigures = R"sql(
    UPDATE owner_figures SET derived_bytes = derived_bytes S R.byte_size
        WHERE R.subject_kind = 'version' AND owner_id IN (
            SELECT a.owner_id FROM asset_versions v JOIN assets a ON a.id = v.asset_id WHERE v.id = R.subject_id
            UNION ALL SELECT 0 FROM asset_versions v JOIN assets a ON a.id = v.asset_id WHERE v.id = R.subject_id);
)sql";
// An owner's row exists before its figures change.
constexpr std::string_view kOwnerRow = R"sql(
    INSERT INTO owner_figures (owner_id) SELECT owner_id FROM assets WHERE id = R.asset_id
        ON CONFLICT (owner_id) DO NOTHING;
)sql";

// Adds no separators; the parts bring their own spaces and line ends.
std::string joined(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (const std::string_view part : parts)
        text.append(part);
    return text;
}

// Fills in a statement template by plain text replacement. The same sign serves as a unary one in
// a VALUES list and as a binary one in an UPDATE: for OLD and "-", "VALUES (R.created_at /
// 86400000, S 1)" becomes "VALUES (OLD.created_at / 86400000, - 1)", and "versions = versions S
// (...)" becomes "versions = versions - (...)". The match is by case, so R, S and OWNER must stay
// upper-case in the templates and "R." must not occur in them with another meaning.
std::string figures(std::string_view statement, std::string_view row, std::string_view sign, std::string_view owner = {})
{
    std::string text(statement);
    const auto replace = [&](std::string_view from, const std::string& to) {
        // The search goes on after the inserted text, so a replacement is not searched again.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    };
    replace("R.", joined({row, "."}));
    // The spaces on both sides keep the S of words such as SELECT from being taken for the sign.
    replace(" S ", joined({" ", sign, " "}));
    replace("(S ", joined({"(", sign, " "}));
    replace(", S ", joined({", ", sign, " "}));
    // Only kWorkFigures has an OWNER to fill in; without the argument the word would stay in the
    // SQL.
    if (!owner.empty())
        replace("OWNER", std::string(owner));
    return text;
}

// Each table is filled from the rows already there, so that the triggers added after this text
// need to follow changes only. An aggregate without GROUP BY gives a row even for an empty table:
// 'total' then starts at 0, and owner 0 gets its row, which the later statements depend on because
// they only update it. Its SUM would be NULL then, hence the COALESCE. An owner with versions of
// 100 and 50 bytes starts with 2 and 150. The last UPDATE sums every version's derived files for
// owner 0 and only their own for the others.
constexpr std::string_view kFiguresShared = R"sql(
CREATE INDEX assets_live_recent ON assets (updated_at DESC, id) WHERE deleted_at IS NULL;

CREATE TABLE account_figures (
    figure TEXT PRIMARY KEY,
    n BIGINT NOT NULL
);
INSERT INTO account_figures (figure, n) SELECT 'total', COUNT(*) FROM users;
INSERT INTO account_figures (figure, n) SELECT 'approval:' || approval, COUNT(*) FROM users GROUP BY approval;
INSERT INTO account_figures (figure, n) SELECT 'inactive', COUNT(*) FROM users WHERE is_active = 0;
INSERT INTO account_figures (figure, n) SELECT 'unverified', COUNT(*) FROM users WHERE email_verified = 0;
INSERT INTO account_figures (figure, n) SELECT 'role:' || role, COUNT(*) FROM users GROUP BY role;
INSERT INTO account_figures (figure, n) SELECT 'quota_unset', COUNT(*) FROM users WHERE quota_bytes IS NULL;
INSERT INTO account_figures (figure, n) SELECT 'quota_set', COALESCE(SUM(quota_bytes), 0) FROM users;

-- Works made by day (in UTC days since the epoch), the trashed ones too.
CREATE TABLE asset_day_tallies (
    day BIGINT PRIMARY KEY,
    n BIGINT NOT NULL
);
INSERT INTO asset_day_tallies (day, n) SELECT created_at / 86400000, COUNT(*) FROM assets GROUP BY created_at / 86400000;

-- Versions and their bytes by the owner of their work; owner 0 holds the platform's totals.
CREATE TABLE owner_figures (
    owner_id BIGINT PRIMARY KEY,
    versions BIGINT NOT NULL DEFAULT 0,
    original_bytes BIGINT NOT NULL DEFAULT 0,
    derived_bytes BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX owner_figures_used ON owner_figures ((original_bytes + derived_bytes) DESC, owner_id);
INSERT INTO owner_figures (owner_id, versions, original_bytes)
    SELECT a.owner_id, COUNT(*), SUM(v.byte_size) FROM asset_versions v JOIN assets a ON a.id = v.asset_id GROUP BY a.owner_id;
INSERT INTO owner_figures (owner_id, versions, original_bytes)
    SELECT 0, COUNT(*), COALESCE(SUM(v.byte_size), 0) FROM asset_versions v JOIN assets a ON a.id = v.asset_id;
UPDATE owner_figures SET derived_bytes = COALESCE((SELECT SUM(d.byte_size) FROM derived_files d
    JOIN asset_versions v ON d.subject_kind = 'version' AND d.subject_id = v.id JOIN assets a ON a.id = v.asset_id
    WHERE owner_figures.owner_id = 0 OR a.owner_id = owner_figures.owner_id), 0);
)sql";

// The statements of one trigger, on either store: the embedded store's trigger of `event` on
// `table`, or PostgreSQL's function and trigger.
std::string trigger(SqlDialect dialect, std::string_view name, std::string_view timing, std::string_view event,
                    std::string_view table, std::string_view when, const std::string& body)
{
    const std::string head = joined({"CREATE TRIGGER ", name, " ", timing, " ", event, " ON ", table});
    // SQLite keeps the statements in the trigger itself. An empty condition leaves out WHEN
    // altogether. The body must begin and end with a line break, since BEGIN and END are set
    // directly against it.
    if (dialect == SqlDialect::Sqlite)
        return joined({head, when.empty() ? "" : " WHEN ", when, " BEGIN", body, "END;\n"});
    // PostgreSQL's trigger can only call a function, so one is made under the same name and the
    // condition becomes an IF inside it. The returned value matters for BEFORE: NULL would cancel
    // the deletion, while OLD lets it go on. For AFTER it is ignored. Both BEFORE triggers in use
    // here are for DELETE; on an UPDATE, returning OLD would put the old values back.
    return joined({"CREATE FUNCTION ", name, "() RETURNS trigger LANGUAGE plpgsql AS $$\nBEGIN\n",
                   when.empty() ? "" : "IF ", when, when.empty() ? "" : " THEN\n", body,
                   when.empty() ? "" : "END IF;\n", "RETURN ", timing == "BEFORE" ? "OLD" : "NULL", ";\nEND $$;\n", head,
                   " FOR EACH ROW EXECUTE FUNCTION ", name, "();\n"});
}

// Puts the tables and their first figures before the triggers, then adds the triggers for users,
// works, versions and derived files in the given dialect. The rule throughout is that an insert
// counts NEW in, a delete counts OLD out, and an update does both, so figures that did not change
// cancel out. Each update trigger names the columns its figures depend on, so other updates of the
// row cost nothing here.
std::string figuresSql(SqlDialect dialect)
{
    std::string sql(kFiguresShared);
    const auto add = [&](std::string_view name, std::string_view timing, std::string_view event, std::string_view table,
                         std::string_view when, const std::string& body) {
        sql += trigger(dialect, name, timing, event, table, when, body);
    };
    add("users_figures_insert", "AFTER", "INSERT", "users", {}, figures(kAccountFigures, "NEW", "+"));
    add("users_figures_delete", "AFTER", "DELETE", "users", {}, figures(kAccountFigures, "OLD", "-"));
    // A quota going from NULL to 1000 first takes 1 from 'quota_unset' and 0 from 'quota_set',
    // then adds 0 and 1000; 'total' loses and regains 1. Out and in stay two statements: both
    // touch 'total', and PostgreSQL refuses an INSERT whose conflict clause would update the same
    // row twice.
    add("users_figures_update", "AFTER", "UPDATE OF approval, is_active, email_verified, role, quota_bytes", "users", {},
        figures(kAccountFigures, "OLD", "-") + figures(kAccountFigures, "NEW", "+"));
    add("assets_days_insert", "AFTER", "INSERT", "assets", {}, figures(kDayFigures, "NEW", "+"));
    // A changed time within the same day takes 1 out and puts it back; otherwise the work moves
    // from one day's row to the other's.
    add("assets_days_update", "AFTER", "UPDATE OF created_at", "assets", {},
        figures(kDayFigures, "OLD", "-") + figures(kDayFigures, "NEW", "+"));
    // Before the work goes: its versions and files go after it, when nothing names their owner.
    add("assets_figures_delete", "BEFORE", "DELETE", "assets", {},
        figures(kDayFigures, "OLD", "-") + figures(kWorkFigures, "OLD", "-", "OLD.owner_id")
            + figures(kWorkFigures, "OLD", "-", "0"));
    // The new owner's row is made first, because kWorkFigures only updates and would otherwise
    // lose the figures of an owner without a row. A work with 2 versions of 300 bytes in all,
    // passed from owner 4 to owner 9, takes these from row 4 and adds them to row 9. Row 0 is left
    // alone, as the platform's totals stay the same. The condition skips updates that write the
    // same owner again.
    add("assets_figures_owner", "AFTER", "UPDATE OF owner_id", "assets", "OLD.owner_id <> NEW.owner_id",
        joined({"\n    INSERT INTO owner_figures (owner_id) VALUES (NEW.owner_id) ON CONFLICT (owner_id) DO NOTHING;",
                figures(kWorkFigures, "OLD", "-", "OLD.owner_id"), figures(kWorkFigures, "NEW", "+", "NEW.owner_id")}));
    // The owner's row comes before the figures, so that an owner's first version finds a row to
    // add to. Deleting the last version leaves the row there with its figures reduced.
    add("asset_versions_figures_insert", "AFTER", "INSERT", "asset_versions", {},
        figures(kOwnerRow, "NEW", "+") + figures(kVersionFigures, "NEW", "+"));
    add("asset_versions_figures_delete", "AFTER", "DELETE", "asset_versions", {}, figures(kVersionFigures, "OLD", "-"));
    add("derived_files_figures_insert", "AFTER", "INSERT", "derived_files", {}, figures(kDerivedFigures, "NEW", "+"));
    add("derived_files_figures_delete", "AFTER", "DELETE", "derived_files", {}, figures(kDerivedFigures, "OLD", "-"));
    // A file that grows from 100 to 120 bytes takes out 100 and adds 120, a net 20 for the owner
    // and for row 0. A changed subject moves the bytes to the owner of the new version's work.
    add("derived_files_figures_update", "AFTER", "UPDATE OF byte_size, subject_kind, subject_id", "derived_files", {},
        figures(kDerivedFigures, "OLD", "-") + figures(kDerivedFigures, "NEW", "+"));
    return sql;
}

// Live works by the kind of their current version and the state of its derived-file work ('' for
// none yet), as the overview's types and states count them.
constexpr std::string_view kKindsShared = R"sql(
CREATE INDEX assets_current_version ON assets (current_version_id);
CREATE TABLE work_kind_tallies (
    kind TEXT NOT NULL,
    job_status TEXT NOT NULL,
    n BIGINT NOT NULL,
    PRIMARY KEY (kind, job_status)
);
INSERT INTO work_kind_tallies (kind, job_status, n)
    SELECT v.kind, COALESCE(j.status, ''), COUNT(*) FROM assets a JOIN asset_versions v ON v.id = a.current_version_id
    LEFT JOIN derivation_jobs j ON j.subject_kind = 'version' AND j.subject_id = v.id
    WHERE a.deleted_at IS NULL GROUP BY v.kind, COALESCE(j.status, '');
)sql";
// Work R counted in or out.
constexpr std::string_view kKindOfWork = R"sql(
    INSERT INTO work_kind_tallies (kind, job_status, n)
        SELECT v.kind, COALESCE(j.status, ''), S 1 FROM asset_versions v
        LEFT JOIN derivation_jobs j ON j.subject_kind = 'version' AND j.subject_id = v.id
        WHERE v.id = R.current_version_id AND R.deleted_at IS NULL
        ON CONFLICT (kind, job_status) DO UPDATE SET n = work_kind_tallies.n + excluded.n;
)sql";
// The live work whose current version job R is for, counted in or out with the job's state
// STATUS.
constexpr std::string_view kKindOfJob = R"sql(
    INSERT INTO work_kind_tallies (kind, job_status, n)
        SELECT v.kind, STATUS, S 1 FROM asset_versions v JOIN assets a ON a.current_version_id = v.id
        WHERE R.subject_kind = 'version' AND v.id = R.subject_id AND a.deleted_at IS NULL
        ON CONFLICT (kind, job_status) DO UPDATE SET n = work_kind_tallies.n + excluded.n;
)sql";

// The live work whose current version is version R, once that version is written.
constexpr std::string_view kKindOfVersion = R"sql(
    INSERT INTO work_kind_tallies (kind, job_status, n)
        SELECT R.kind, COALESCE(j.status, ''), S 1 FROM assets a
        LEFT JOIN derivation_jobs j ON j.subject_kind = 'version' AND j.subject_id = R.id
        WHERE a.current_version_id = R.id AND a.deleted_at IS NULL
        ON CONFLICT (kind, job_status) DO UPDATE SET n = work_kind_tallies.n + excluded.n;
)sql";

// Keeps one count per kind and job state, with a live work in exactly the row its current version
// and job give. This needs at most one job per version: the LEFT JOIN gives a work one row for
// each job and would count it as often. Trashing a work counts OLD out, and NEW then selects
// nothing because it has a deletion time; restoring does the reverse. The SELECTs in front of ON
// CONFLICT end in a WHERE, which SQLite needs to tell that ON from a join's.
std::string kindsSql(SqlDialect dialect)
{
    // The state is filled in after figures() and only once, as the template holds a single STATUS;
    // 6 is the length of that word. It takes SQL text, so a literal comes with its quotes, as "''"
    // does.
    const auto job = [](std::string_view row, std::string_view sign, std::string_view status) {
        std::string text = figures(kKindOfJob, row, sign);
        text.replace(text.find("STATUS"), 6, status);
        return text;
    };
    // Of a work and its current version, whichever is written second does the counting: the first
    // finds no partner and selects nothing. A work that gets its version named later is counted by
    // the update trigger. A new job moves its work from the '' row to the row of the job's state,
    // and deleting the job moves it back. A work is counted out before its deletion, while its
    // version can still be joined to learn the kind.
    return std::string(kKindsShared)
        + trigger(dialect, "assets_kinds_update", "AFTER", "UPDATE OF current_version_id, deleted_at", "assets", {},
                  figures(kKindOfWork, "OLD", "-") + figures(kKindOfWork, "NEW", "+"))
        + trigger(dialect, "assets_kinds_delete", "BEFORE", "DELETE", "assets", {}, figures(kKindOfWork, "OLD", "-"))
        // A work written with its current version named, before or after the version itself.
        + trigger(dialect, "assets_kinds_insert", "AFTER", "INSERT", "assets", {}, figures(kKindOfWork, "NEW", "+"))
        + trigger(dialect, "asset_versions_kinds_insert", "AFTER", "INSERT", "asset_versions", {},
                  figures(kKindOfVersion, "NEW", "+"))
        + trigger(dialect, "derivation_jobs_kinds_insert", "AFTER", "INSERT", "derivation_jobs", {},
                  job("NEW", "-", "''") + job("NEW", "+", "NEW.status"))
        + trigger(dialect, "derivation_jobs_kinds_update", "AFTER", "UPDATE OF status", "derivation_jobs", {},
                  job("OLD", "-", "OLD.status") + job("NEW", "+", "NEW.status"))
        + trigger(dialect, "derivation_jobs_kinds_delete", "AFTER", "DELETE", "derivation_jobs", {},
                  job("OLD", "-", "OLD.status") + job("OLD", "+", "''"));
}

} // namespace

// Gives each step a text for SQLite and one for PostgreSQL, in that order. The texts are static,
// so they are put together once, on the first call, for both stores whichever is in use. The two
// differ in their triggers and word search, while the tables and the first filling come from the
// same shared parts.
std::vector<SchemaStep> listingSchema()
{
    // The update trigger counts OLD out and then NEW in, and fires only for the columns that make
    // up a tally's key, so a new view count leaves the tallies alone. A row in asset_words has the
    // number that asset_word_keys gave its work. That sets the order: on insert the key comes
    // first, on delete the words go first, since their row is found through the key. A changed
    // title replaces the words under the same number. The trigram index cannot help with a search
    // shorter than three characters.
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
    // One function serves all three events: an INSERT skips the counting out, a DELETE skips the
    // counting in, and an UPDATE does both in that order. The conflict clause writes
    // asset_tallies.n because a bare n could also mean the proposed row's and PostgreSQL rejects
    // it as ambiguous. The row counter finds its row by the table's name, so the names stored in
    // row_tallies must equal the table names. In the last block an exception undoes everything
    // done in it, so a failure at the second index also takes back the first.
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
    static const std::string figuresSqlite = figuresSql(SqlDialect::Sqlite);
    static const std::string figuresPostgres = figuresSql(SqlDialect::Postgres);
    static const std::string kindsSqlite = kindsSql(SqlDialect::Sqlite);
    static const std::string kindsPostgres = kindsSql(SqlDialect::Postgres);
    // Each step makes its own tables and the triggers that keep them, so the tallies, the figures
    // and the kinds can be followed one by one. Only the first step drops something, the index on
    // public works.
    return {{"listings", 1, sqlite, postgres},
            {"listings", 2, figuresSqlite, figuresPostgres},
            {"listings", 3, kindsSqlite, kindsPostgres}};
}

// Names no column of the listing tables. As the elements are views, an entry must point at text
// that outlives the call.
std::vector<std::string_view> listingFileColumns()
{
    return {};
}

} // namespace orvane::server
