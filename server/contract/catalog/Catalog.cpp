/*
 * Loads a JSON catalogue of file types, boards, announcements, releases and shop products into the
 * database, and reads the file types back. importCatalog hands the value under each top-level key
 * to an import function and gets back a CatalogWriter to run later. The import functions here read
 * their entries through Entry, which throws at the first bad field, and keep the checked data
 * inside the writer. Only when the whole document has passed do the writers run, inside one
 * transaction, each adding a line to the report. Their statements are upserts, so a catalogue can
 * be loaded again to update what it names.
 */
#include "contract/catalog/Catalog.h"

#include "contract/Listing.h"
#include "contract/Secrets.h"
#include "contract/Services.h"
#include "contract/accounts/Accounts.h"
#include "store/Store.h"
#include "store/TextForms.h"

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace orvane::server {

namespace fs = std::filesystem;

namespace {

// Failed checks end here as an exception that starts with the place, such as "file_types[2]: kind
// is missing". Callers rely on it not returning: the line after a check uses the value without
// testing it again.
[[noreturn]] void refuse(const std::string& where, const std::string& what)
{
    throw std::runtime_error(where + ": " + what);
}

// The result refers into the given value and lives only as long as that does. A key given as null
// is refused too, not taken as an empty list.
const json::array& arrayOf(const json::value& value, const std::string& key)
{
    if (!value.is_array())
        refuse(key, "must be an array of objects");
    return value.as_array();
}

// Reading one entry of the catalogue: every field checked, named in the error by its place.
class Entry {
public:
    // Keeps a pointer into the caller's JSON, so an Entry must not outlive the value it was made
    // from. Once the constructor has finished, object_ is never null, and the readers below use it
    // unchecked.
    Entry(const json::value& value, std::string where) : where_(std::move(where))
    {
        if (!value.is_object())
            refuse(where_, "must be an object");
        object_ = &value.as_object();
    }

    const std::string& where() const { return where_; }
    bool has(std::string_view key) const { return object_->contains(key); }

    // An absent or null field gives the fallback, which passes none of the checks below. A field
    // that is present but blank is trimmed to an empty text and returned as such: an audience of "
    // " comes back as "", not as "everyone".
    std::string text(std::string_view key, std::size_t longest, bool required, std::string fallback = {}) const
    {
        const json::value* value = object_->if_contains(key);
        if (!value || value->is_null()) {
            if (required)
                refuse(where_, std::string(key) + " is missing");
            return fallback;
        }
        if (!value->is_string())
            refuse(where_, std::string(key) + " must be a text");
        std::string text(trimBlanks(std::string_view(value->as_string())));
        if (required && text.empty())
            refuse(where_, std::string(key) + " is empty");
        // Measured after trimming, so blanks around the text do not count towards its length.
        if (!textFits(text, static_cast<std::int64_t>(longest)))
            refuse(where_, std::string(key) + " is longer than " + std::to_string(longest) + " characters");
        for (const char c : text) {
            // The cast matters where char is signed: bytes of UTF-8 letters from 0x80 up would be
            // negative there and be taken for control characters.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
                refuse(where_, std::string(key) + " holds control characters");
        }
        // Names and titles people read in lists: nothing that hides or turns the text around.
        if (key == "name" || key == "title" || key == "label") {
            if (const std::string hidden = hiddenCharacter(text, TypedText::Title); !hidden.empty())
                refuse(where_, std::string(key) + " holds an invisible or control character (" + hidden + ")");
        }
        return text;
    }

    // Unlike text(), this takes the fallback only when the key is absent; a null is refused as not
    // being true or false.
    bool flag(std::string_view key, bool fallback) const
    {
        const json::value* value = object_->if_contains(key);
        if (!value)
            return fallback;
        if (!value->is_bool())
            refuse(where_, std::string(key) + " must be true or false");
        return value->as_bool();
    }

    // The fallback is returned without a range check, so callers pass one that lies between low
    // and high or is acceptable as it stands.
    std::int64_t number(std::string_view key, std::int64_t fallback, std::int64_t low, std::int64_t high) const
    {
        if (!object_->contains(key))
            return fallback;
        const json::value& value = object_->at(key);
        std::int64_t number = 0;
        // Boost.JSON keeps a parsed integer as int64 when it fits and as uint64 above that. The
        // unsigned value is compared with high before the cast, so a huge one cannot turn
        // negative. A number written as 5.0 is a double and is refused.
        if (value.is_int64())
            number = value.as_int64();
        else if (value.is_uint64() && value.as_uint64() <= static_cast<std::uint64_t>(high))
            number = static_cast<std::int64_t>(value.as_uint64());
        else
            refuse(where_, std::string(key) + " must be a whole number");
        if (number < low || number > high)
            refuse(where_, std::string(key) + " must be from " + std::to_string(low) + " to " + std::to_string(high));
        return number;
    }

    // Milliseconds of an ISO 8601 time; nothing when absent or null.
    std::optional<std::int64_t> time(std::string_view key) const
    {
        // The local variable hides the method of the same name already in its own initialiser,
        // hence the this->.
        const std::string text = this->text(key, 40, false);
        if (text.empty())
            return std::nullopt;
        const std::optional<std::int64_t> ms = parseIsoTime(text);
        if (!ms)
            refuse(where_, std::string(key) + " must be a time like 2026-03-07T08:00:00Z");
        return ms;
    }

    // 36 characters is the length of a UUID with its hyphens. A blank one counts as absent, which
    // makes the importers look for an existing row by name or title instead.
    std::optional<std::string> uuid(std::string_view key) const
    {
        const std::string text = this->text(key, 36, false);
        if (text.empty())
            return std::nullopt;
        std::optional<std::string> id = canonicalUuid(text);
        if (!id)
            refuse(where_, std::string(key) + " must be a UUID");
        return id;
    }

    // Null only when the key is absent. A key given as null yields a pointer to a JSON null, which
    // callers meet in their own check of the type.
    const json::value* value(std::string_view key) const { return object_->if_contains(key); }

private:
    std::string where_;
    const json::object* object_ = nullptr;
};

// Letters, digits, ".", "_" and "-": names that go into paths and keys.
bool isPlainName(std::string_view text, std::size_t longest)
{
    if (text.empty() || text.size() > longest)
        return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
              || c == '-'))
            return false;
    }
    // Both consist of permitted characters, but in a path they would mean a folder.
    return text != "." && text != "..";
}

// A file name a download may carry: no folder, no control character.
bool isFileName(std::string_view text)
{
    // The limit counts bytes, not characters. Letters outside ASCII pass, since their UTF-8 bytes
    // are all 0x80 or above.
    if (text.empty() || text.size() > 255 || text == "." || text == "..")
        return false;
    for (const char c : text) {
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// An absolute https address without user information.
bool isHttpsUrl(std::string_view url)
{
    constexpr std::string_view scheme = "https://";
    if (!url.starts_with(scheme) || url.size() == scheme.size() || url.size() > 2000)
        return false;
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return false;
    // The whole address is looked through, path and query included; a blank must be
    // percent-encoded there.
    for (const char c : url) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// Relative paths count from the base folder: "a/b.zip" with the base "/srv/cat" becomes
// "/srv/cat/a/b.zip". An absolute path stays as it is, and with an empty base a relative one
// depends on the working directory.
fs::path resolved(const fs::path& baseFolder, const std::string& path)
{
    const fs::path file(path);
    return file.is_absolute() || baseFolder.empty() ? file : baseFolder / file;
}

CatalogWriter importFileTypes(const json::value& value)
{
    struct FileType {
        std::string kind, label, extensions;
        bool active;
        std::int64_t maxBytes, order;
    };
    std::vector<FileType> types;
    std::set<std::string> kinds;
    for (const json::value& item : arrayOf(value, "file_types")) {
        // Each accepted entry adds one element to the list, so its size is the index of the entry
        // being read. The other importers number their entries in the same way.
        const Entry entry(item, "file_types[" + std::to_string(types.size()) + "]");
        FileType type;
        type.kind = lowerAscii(entry.text("kind", 32, true));
        // The kind was put into lower case first, so "Video" and "video" count as the same kind
        // and the second is refused. The kind is the conflict key of the upsert, where a double
        // would silently overwrite the first.
        if (!isPlainName(type.kind, 32) || !kinds.insert(type.kind).second)
            refuse(entry.where(), "kind must be a plain word, once");
        type.label = entry.text("label", 64, true);
        type.active = entry.flag("is_active", true);
        type.maxBytes = entry.number("max_bytes", 0, 0, std::int64_t{1} << 40);
        // Without a sort_order the entries keep their order in the file, as 0, 1, 2 and so on.
        type.order = entry.number("sort_order", static_cast<std::int64_t>(types.size()), -1'000'000, 1'000'000);
        json::array extensions;
        const json::value* list = entry.value("allowed_extensions");
        if (!list || !list->is_array())
            refuse(entry.where(), "allowed_extensions must be an array of suffixes");
        for (const json::value& suffix : list->as_array()) {
            // ".MP4" becomes "mp4". Only one leading dot is removed, so "tar.gz" and "..mp4" still
            // hold a dot and are refused. An element that is no string becomes an empty text,
            // which isPlainName turns down.
            std::string text = suffix.is_string() ? lowerAscii(std::string_view(suffix.as_string())) : std::string();
            if (text.starts_with('.'))
                text.erase(0, 1);
            if (!isPlainName(text, 16) || text.find('.') != std::string::npos)
                refuse(entry.where(), "allowed_extensions holds a suffix that is no plain word");
            extensions.push_back(json::string(text));
        }
        // The suffixes go into a single column as a JSON array; fileTypes parses it again.
        type.extensions = compactJson(extensions);
        types.push_back(std::move(type));
    }
    // The list is captured by copy because the writer runs after this function has returned. Kinds
    // that the catalogue does not name keep their rows.
    return [types](SqlConnection& connection) {
        for (const FileType& type : types)
            connection.exec("INSERT INTO file_types (kind, label, is_active, allowed_extensions, max_bytes, sort_order) "
                            "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (kind) DO UPDATE SET label = excluded.label, "
                            "is_active = excluded.is_active, allowed_extensions = excluded.allowed_extensions, "
                            "max_bytes = excluded.max_bytes, sort_order = excluded.sort_order",
                            {type.kind, type.label, std::int64_t{type.active ? 1 : 0}, type.extensions, type.maxBytes,
                             type.order});
        return "file_types: " + std::to_string(types.size()) + " loaded";
    };
}

// Only the form of the entries can be checked here. Whether a board already exists and whether its
// users are known needs the database, so the writer finds that out.
CatalogWriter importBoards(const json::value& value)
{
    struct Access {
        std::string username;
        bool view, edit, upload, download, deleteOwn;
    };
    struct Board {
        std::optional<std::string> id;
        std::string name, kindKey, description;
        bool active, publicView;
        std::int64_t order;
        std::vector<Access> access;
    };
    std::vector<Board> boards;
    for (const json::value& item : arrayOf(value, "resource_categories")) {
        const Entry entry(item, "resource_categories[" + std::to_string(boards.size()) + "]");
        Board board;
        board.id = entry.uuid("id");
        board.name = entry.text("name", 80, true);
        board.kindKey = entry.text("kind_key", 32, false);
        board.description = entry.text("description", 1000, false);
        board.active = entry.flag("is_active", true);
        board.publicView = entry.flag("public_view", true);
        board.order = entry.number("sort_order", static_cast<std::int64_t>(boards.size()), -1'000'000, 1'000'000);
        // Without "access" the grants already stored stay untouched. With it, the users named are
        // added or updated, and grants of other users remain.
        if (const json::value* access = entry.value("access")) {
            for (const json::value& grant : arrayOf(*access, entry.where() + ".access")) {
                const Entry row(grant, entry.where() + ".access[" + std::to_string(board.access.size()) + "]");
                // A grant that names only the user gives viewing and downloading; editing,
                // uploading and deleting own files have to be switched on.
                board.access.push_back(Access{row.text("username", 64, true), row.flag("view", true),
                                              row.flag("edit", false), row.flag("upload", false),
                                              row.flag("download", true), row.flag("delete_own", false)});
            }
        }
        boards.push_back(std::move(board));
    }
    return [boards](SqlConnection& connection) {
        for (const Board& board : boards) {
            std::string id = board.id.value_or("");
            if (id.empty()) {
                // Without an id a board is known by its name, so loading the file again updates it.
                const std::optional<SqlRow> known = connection.queryOne("SELECT id FROM boards WHERE name = ?", {board.name});
                // The lookup runs in the same transaction, so it also finds a board inserted a
                // moment ago: two entries of the same name without ids end up as one row, with the
                // values of the later one.
                id = known ? known->text(0) : newUuid();
            }
            // created_at is missing from the update list on purpose of the upsert: an existing
            // board keeps the time of its first insert.
            connection.exec("INSERT INTO boards (id, name, kind_key, description, is_active, public_view, sort_order, "
                            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                            "name = excluded.name, kind_key = excluded.kind_key, description = excluded.description, "
                            "is_active = excluded.is_active, public_view = excluded.public_view, "
                            "sort_order = excluded.sort_order",
                            {id, board.name, board.kindKey, board.description, std::int64_t{board.active ? 1 : 0},
                             std::int64_t{board.publicView ? 1 : 0}, board.order, nowMs()});
            for (const Access& access : board.access) {
                // An unknown user throws in the middle of the writing, so importCatalog does not
                // reach its commit.
                const std::optional<AccountRecord> account = findAccount(connection, access.username);
                if (!account)
                    refuse("resource_categories " + board.name, "no user named " + access.username);
                const auto bit = [](bool flag) { return std::int64_t{flag ? 1 : 0}; };
                connection.exec("INSERT INTO board_access (board_id, user_id, can_view, can_edit, can_upload, "
                                "can_download, can_delete_own) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (board_id, "
                                "user_id) DO UPDATE SET can_view = excluded.can_view, can_edit = excluded.can_edit, "
                                "can_upload = excluded.can_upload, can_download = excluded.can_download, "
                                "can_delete_own = excluded.can_delete_own",
                                {id, account->id, bit(access.view), bit(access.edit), bit(access.upload),
                                 bit(access.download), bit(access.deleteOwn)});
            }
        }
        return "resource_categories: " + std::to_string(boards.size()) + " loaded";
    };
}

// Without a given revision, the first 16 hex digits of a SHA-256 over title, body and url serve as
// one. A change to the audience, the times or is_active therefore leaves the revision as it was.
CatalogWriter importAnnouncements(const json::value& value)
{
    struct Announcement {
        std::optional<std::string> id;
        std::string revision, title, body, url, audience;
        bool active;
        std::optional<std::int64_t> startsAt, endsAt, publishedAt;
    };
    std::vector<Announcement> announcements;
    for (const json::value& item : arrayOf(value, "announcements")) {
        const Entry entry(item, "announcements[" + std::to_string(announcements.size()) + "]");
        Announcement announcement;
        announcement.id = entry.uuid("id");
        announcement.title = entry.text("title", 500, true);
        announcement.body = entry.text("body", 65536, false);
        announcement.url = entry.text("url", 2000, false);
        // The address is optional, so only one that is not empty has to pass.
        if (!announcement.url.empty() && !isHttpsUrl(announcement.url))
            refuse(entry.where(), "url must be an https address without user information");
        announcement.audience = entry.text("audience", 32, false, "everyone");
        if (announcement.audience != "everyone" && announcement.audience != "signed_in"
            && announcement.audience != "administrators")
            refuse(entry.where(), "audience must be everyone, signed_in or administrators");
        announcement.active = entry.flag("is_active", true);
        announcement.startsAt = entry.time("starts_at");
        announcement.endsAt = entry.time("ends_at");
        announcement.publishedAt = entry.time("published_at");
        // A changed text is a new revision, which the program shows as unread again.
        announcement.revision = entry.text("revision", 128, false,
                                           sha256Hex(announcement.title + "\n" + announcement.body + "\n"
                                                     + announcement.url)
                                               .substr(0, 16));
        announcements.push_back(std::move(announcement));
    }
    return [announcements](SqlConnection& connection) {
        for (const Announcement& item : announcements) {
            std::string id = item.id.value_or("");
            if (id.empty()) {
                // The title stands in for the missing id. An entry without an id whose title was
                // changed is therefore inserted as a new announcement.
                const std::optional<SqlRow> known =
                    connection.queryOne("SELECT id FROM announcements WHERE title = ?", {item.title});
                id = known ? known->text(0) : newUuid();
            }
            // A missing start or end is stored as SQL NULL, which keeps it apart from the time 0.
            const auto optional = [](const std::optional<std::int64_t>& ms) {
                return ms ? SqlValue(*ms) : SqlValue(nullptr);
            };
            // Without a published_at the current time is written, and the update takes it over as
            // well: loading such an entry again moves its publication time.
            connection.exec("INSERT INTO announcements (id, revision, title, body, url, audience, is_active, starts_at, "
                            "ends_at, published_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                            "revision = excluded.revision, title = excluded.title, body = excluded.body, "
                            "url = excluded.url, audience = excluded.audience, is_active = excluded.is_active, "
                            "starts_at = excluded.starts_at, ends_at = excluded.ends_at, "
                            "published_at = excluded.published_at",
                            {id, item.revision, item.title, item.body, item.url, item.audience,
                             std::int64_t{item.active ? 1 : 0}, optional(item.startsAt), optional(item.endsAt),
                             item.publishedAt.value_or(nowMs())});
        }
        return "announcements: " + std::to_string(announcements.size()) + " loaded";
    };
}

// Unlike the importers above, this one does lasting work while it checks: installers and archives
// go into the store at once. The writer holds only their names, digests and sizes, and does not
// touch the files again.
CatalogWriter importReleases(Services& services, const json::value& value, const fs::path& baseFolder)
{
    struct StoredFile {
        std::string name, sha256;
        std::int64_t size = 0;
    };
    struct Release {
        std::string product, platform, version, notes;
        StoredFile installer;
        std::vector<StoredFile> sources;
        bool active;
        std::optional<std::int64_t> publishedAt;
    };
    std::vector<Release> releases;
    for (const json::value& item : arrayOf(value, "releases")) {
        const Entry entry(item, "releases[" + std::to_string(releases.size()) + "]");
        Release release;
        release.product = entry.text("product", 64, true);
        release.platform = entry.text("platform", 64, true);
        release.version = entry.text("version", 32, true);
        // "sources" passes as a plain name but is reserved, so no platform may carry it.
        if (!isPlainName(release.product, 64) || !isPlainName(release.platform, 64) || release.platform == "sources")
            refuse(entry.where(), "product and platform must be plain words");
        if (!isReleaseVersion(release.version))
            refuse(entry.where(), "version must be one to four numbers joined by dots");
        release.notes = entry.text("release_notes", 20000, false);
        release.active = entry.flag("is_active", true);
        release.publishedAt = entry.time("published_at");
        const fs::path installer = resolved(baseFolder, entry.text("file", 4096, true));
        // Without a file_name the last part of the path is used. That fallback skips the checks in
        // text(), so isFileName below tests both cases.
        release.installer.name = entry.text("file_name", 255, false, installer.filename().string());
        if (!isFileName(release.installer.name))
            refuse(entry.where(), "file_name must be a plain file name");
        // keepFileAt compares the digests letter by letter, so one written in capitals is put into
        // lower case first. When none is given, the text is empty and the comparison is left out.
        const std::string expected = lowerAscii(entry.text("sha256", 64, false));
        release.installer.sha256 = keepFileAt(services.store, installer, &release.installer.size, expected);
        // The size is known only after keepFileAt has read the file, which is why this check comes
        // so late.
        if (release.installer.size < 1)
            refuse(entry.where(), "the installer is empty");
        if (const json::value* sources = entry.value("sources")) {
            if (!sources->is_array())
                refuse(entry.where(), "sources must be an array of file paths");
            for (const json::value& source : sources->as_array()) {
                if (!source.is_string())
                    refuse(entry.where(), "sources must be an array of file paths");
                const fs::path path = resolved(baseFolder, std::string(source.as_string()));
                StoredFile archive;
                archive.name = path.filename().string();
                if (!isFileName(archive.name))
                    refuse(entry.where(), "a source archive needs a plain file name");
                // The catalogue names no digest for an archive, so the file is taken as it is and
                // its own digest is recorded. An empty archive is accepted, unlike an empty
                // installer.
                archive.sha256 = keepFileAt(services.store, path, &archive.size);
                release.sources.push_back(std::move(archive));
            }
        }
        releases.push_back(std::move(release));
    }
    return [releases](SqlConnection& connection) {
        for (const Release& release : releases) {
            // Product, platform and version together identify a release. Loading the same three
            // again replaces the file, the notes and the publication time, which is the current
            // time if none was given.
            connection.exec("INSERT INTO software_releases (product, platform, version, file_name, installer_sha256, "
                            "byte_size, release_notes, is_active, published_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
                            "ON CONFLICT (product, platform, version) DO UPDATE SET file_name = excluded.file_name, "
                            "installer_sha256 = excluded.installer_sha256, byte_size = excluded.byte_size, "
                            "release_notes = excluded.release_notes, is_active = excluded.is_active, "
                            "published_at = excluded.published_at",
                            {release.product, release.platform, release.version, release.installer.name,
                             release.installer.sha256, release.installer.size, release.notes,
                             std::int64_t{release.active ? 1 : 0}, release.publishedAt.value_or(nowMs())});
            // The key has no platform: releases of one version for two platforms share their
            // archives, and for the same file name the one written last counts. Archives that are
            // no longer listed keep their rows.
            for (const StoredFile& archive : release.sources)
                connection.exec("INSERT INTO source_archives (product, version, file_name, sha256, byte_size) VALUES "
                                "(?, ?, ?, ?, ?) ON CONFLICT (product, version, file_name) DO UPDATE SET "
                                "sha256 = excluded.sha256, byte_size = excluded.byte_size",
                                {release.product, release.version, archive.name, archive.sha256, archive.size});
        }
        return "releases: " + std::to_string(releases.size()) + " loaded";
    };
}

} // namespace

// Accepts one to four parts of one to five digits each: "1.20.3" passes, while "", "1.", "1..2",
// "123456" and "1.2.3.4.5" do not. Leading zeros are allowed.
bool isReleaseVersion(std::string_view text)
{
    int parts = 0;
    std::size_t digits = 0;
    // Runs one step past the last character, so that the end of the text closes the last part just
    // as a dot would.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // parts is counted up only when the number of digits is right, and the fifth part ends
            // the check.
            if (digits < 1 || digits > 5 || ++parts > 4)
                return false;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    return parts >= 1;
}

// Missing parts count as 0, so "2.10" gives {2, 10, 0, 0}. Arrays compare element by element as
// numbers, which puts 2.10 after 2.9, where a comparison of the texts would not. The text is not
// validated: a piece that wholeNumberText gives no value for becomes 0, and anything after the
// fourth part is ignored.
std::array<std::int64_t, 4> versionNumbers(std::string_view text)
{
    std::array<std::int64_t, 4> numbers{0, 0, 0, 0};
    std::size_t part = 0;
    while (part < numbers.size()) {
        const std::size_t dot = text.find('.');
        // Without another dot, find returns npos and substr takes the whole rest.
        const std::string_view piece = text.substr(0, dot);
        numbers[part++] = wholeNumberText(piece).value_or(0);
        if (dot == std::string_view::npos)
            break;
        text.remove_prefix(dot + 1);
    }
    return numbers;
}

// Copies a file into the store piece by piece and returns what keepFile gives back, which
// importReleases records as the digest. A wrong digest throws before keepFile is reached. size may
// be null; otherwise it is set to the number of bytes.
std::string keepFileAt(Store& store, const fs::path& path, std::int64_t* size, const std::string& expectedSha256)
{
    std::ifstream in(path, std::ios::binary);
    // Opening a folder for reading can succeed on Linux and fail only at the first read, so
    // folders are ruled out by name.
    if (!in || fs::is_directory(path))
        throw std::runtime_error("cannot read " + path.string());
    std::unique_ptr<IncomingFile> file = store.files().create();
    std::vector<char> buffer(1 << 20);
    // The last read usually comes up short and sets the stream to failed, yet its bytes still
    // count. So gcount is looked at before the loop tests the stream again: 2.5 MiB arrive as 1, 1
    // and 0.5 MiB.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0)
            file->write(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end sets only eof and fail; bad means a real read error, after which the copy
    // would be incomplete.
    if (in.bad())
        throw std::runtime_error("cannot read " + path.string());
    // The digest and the size are asked for only after finish, once all bytes have been written.
    file->finish();
    if (!expectedSha256.empty() && file->sha256() != expectedSha256)
        throw std::runtime_error(path.string() + " does not have the SHA-256 the catalogue names");
    if (size)
        *size = file->size();
    return store.keepFile(*file);
}

// Returns the types in display order, with the kind deciding between equal sort_order values.
// Inactive types are included and carry their flag, so callers have to look at it.
std::vector<FileType> fileTypes(SqlConnection& connection)
{
    std::vector<FileType> types;
    for (const SqlRow& row : connection.query("SELECT kind, label, is_active, allowed_extensions, max_bytes FROM file_types "
                                              "ORDER BY sort_order, kind")) {
        FileType type{row.text(0), row.text(1), row.integer(2) != 0, {}, row.integer(4)};
        boost::system::error_code error;
        const json::value extensions = json::parse(row.text(3), error);
        // A column that does not parse as an array leaves the type in the list, only without
        // suffixes; elements that are no strings are passed over.
        if (!error && extensions.is_array()) {
            for (const json::value& suffix : extensions.as_array()) {
                if (suffix.is_string())
                    type.extensions.emplace_back(suffix.as_string());
            }
        }
        types.push_back(std::move(type));
    }
    // These defaults apply only while the table has no rows at all. A single loaded type replaces
    // the whole set, and a table of nothing but inactive types counts as filled.
    if (types.empty()) {
        types = {{"project", "Orvane 工程", true, {"vdx", "vd", "zkt"}, 0},
                 {"video", "视频", true, {"mp4", "mov", "avi", "webm", "mkv"}, 0},
                 {"image", "图片", true, {"jpg", "jpeg", "png", "bmp"}, 0},
                 {"controller", "控制器文件", true, {"bin", "zip"}, 0}};
    }
    return types;
}

// The keys are handled in the order in which the object holds them, and the report has one line
// for each. An unknown key throws before anything is written to the tables, so a misspelt section
// cannot be skipped unnoticed.
std::vector<std::string> importCatalog(Services& services, const json::object& catalog, const fs::path& baseFolder)
{
    // Checked and files kept first: the transaction below only writes rows.
    std::vector<CatalogWriter> writers;
    for (const auto& item : catalog) {
        const std::string key(item.key());
        if (key == "file_types")
            writers.push_back(importFileTypes(item.value()));
        else if (key == "resource_categories")
            writers.push_back(importBoards(item.value()));
        else if (key == "announcements")
            writers.push_back(importAnnouncements(item.value()));
        else if (key == "releases")
            writers.push_back(importReleases(services, item.value(), baseFolder));
        else if (key == "shop_products")
            writers.push_back(importShopProducts(services, item.value(), baseFolder));
        else
            throw std::runtime_error("unknown catalogue key \"" + key + "\"");
    }
    std::vector<std::string> report;
    // The connection is taken only after the checking pass, so it is not held during the copying
    // of large installers.
    Store::Lease lease = services.store.connection();
    SqlTransaction transaction(*lease);
    // An exception from a writer leaves the function before the commit, so the sections are
    // committed together or not at all.
    for (const CatalogWriter& writer : writers)
        report.push_back(writer(*lease));
    transaction.commit();
    return report;
}

} // namespace orvane::server
