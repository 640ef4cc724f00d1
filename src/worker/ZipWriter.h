#pragma once

#include <QFile>
#include <QString>

#include <cstdint>
#include <vector>

#include <functional>
#include <zlib.h>

namespace orvane {

// An entry's bytes deflated, and what its headers say of them.
struct DeflatedEntry {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
};

// Deflates an entry's bytes as they come, as the archive deflates its entries, handing the
// compressed bytes to `sink`. Throws std::runtime_error with a user-facing text when an entry
// passes the classic format's 4 GiB or its stream fails.
class ZipEntryDeflater {
public:
    using Sink = std::function<void(const char* data, qint64 size)>;
    explicit ZipEntryDeflater(Sink sink);
    ~ZipEntryDeflater();
    ZipEntryDeflater(const ZipEntryDeflater&) = delete;
    ZipEntryDeflater& operator=(const ZipEntryDeflater&) = delete;

    void add(const char* data, qint64 size);
    // Ends the stream; nothing may be added after.
    DeflatedEntry finish();

private:
    void deflateInput(int flush);

    Sink sink_;
    z_stream stream_{};
    QByteArray out_;
    DeflatedEntry done_;
};

// Writes a zip archive entry by entry, each deflated while it is read from its file, so a large
// package never sits in memory. Entries and offsets stay within the classic format's 32-bit
// fields: the archive refuses to grow past `sizeLimit` (at most 4 GiB) or 65,535 entries.
class ZipWriter {
public:
    ZipWriter(const QString& path, std::uint64_t sizeLimit);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds the file at `sourcePath` as `entryName` ("folder/name", UTF-8). Throws
    // std::runtime_error with a user-facing text when the archive would break a limit or a file
    // cannot be read or written.
    void addFile(const QString& entryName, const QString& sourcePath);
    // Adds an entry that a ZipEntryDeflater made into the file at `stagedPath`; throws as addFile
    // does.
    void addDeflated(const QString& entryName, const DeflatedEntry& deflated, const QString& stagedPath);
    // Writes the central directory and closes the file; the archive's size.
    std::uint64_t finish();

private:
    struct Entry {
        QByteArray name;
        std::uint32_t crc = 0;
        std::uint32_t compressedSize = 0;
        std::uint32_t size = 0;
        std::uint32_t offset = 0;
    };
    QByteArray localHeader(const Entry& entry) const;
    void write(const char* data, qint64 size);
    void checkLimit(std::uint64_t size) const;

    QFile file_;
    std::uint64_t sizeLimit_;
    std::uint16_t dosTime_ = 0;
    std::uint16_t dosDate_ = 0;
    std::vector<Entry> entries_;
};

} // namespace orvane
