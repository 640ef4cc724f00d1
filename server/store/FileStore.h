#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::server {

// A file on its way in: written to a temporary file of the store while its SHA-256 is counted,
// synced before it is kept. Dropped unkept, it leaves nothing behind.
class IncomingFile {
public:
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // Throws StoreError (Full when the disk is full).
    void write(const void* data, std::size_t size);
    // Syncs the bytes to the disk; the digest and size are final after this.
    void finish();

    std::int64_t size() const { return size_; }
    // Lower-case hex, after finish().
    const std::string& sha256() const { return sha256_; }
    const std::filesystem::path& path() const { return path_; }

private:
    friend class FileStore;
    IncomingFile(std::filesystem::path path, int fd);

    std::filesystem::path path_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::string sha256_;
    struct Digest;
    std::unique_ptr<Digest> digest_;
    bool kept_ = false;
};

// Files kept by their SHA-256 below one folder ("ab/cdef.../<digest>"). A kept file never changes;
// names from clients never reach this folder.
class FileStore {
public:
    explicit FileStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // A new temporary file below the store's own temporary folder.
    std::unique_ptr<IncomingFile> create();
    // Moves a finished file to its place (or drops it when the same bytes are kept already) and
    // syncs the folder, so the file is there after a crash. Returns the digest.
    std::string keep(IncomingFile& file);
    // Stores bytes held in memory (small derived files).
    std::string keepBytes(std::string_view bytes);

    // The path of a kept file, or nothing when it is not there.
    std::optional<std::filesystem::path> find(std::string_view sha256) const;
    std::filesystem::path pathOf(std::string_view sha256) const;
    void remove(std::string_view sha256);

    // Whether an upload could be kept now: a file written in the temporary folder, where its bytes
    // go first, and a folder made beside the kept files' folders, where it lands. Throws StoreError
    // (NotWritable, Full) saying what failed; leaves nothing behind.
    void checkWritable();

    // Removes what a process that died left in the temporary folder: everything, or, where other
    // processes share the folder, what nobody wrote to for `idle`.
    void clearTemporaries(std::chrono::seconds idle = std::chrono::seconds(0));

    static bool isDigest(std::string_view text);
    // Whether a folder of stored files holds any kept file (its temporary files aside).
    static bool holdsKeptFiles(const std::filesystem::path& root);

private:
    std::filesystem::path root_;
};

// Lower-case hex SHA-256 of bytes in memory.
std::string sha256Hex(std::string_view bytes);
// Syncs a folder's entries (after a rename or an unlink in it).
void syncFolder(const std::filesystem::path& folder);

} // namespace orvane::server
