#pragma once

#include <QFile>
#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace orvane {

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
    // Adds every (entry name, source path) of `files` in their order, deflating up to `threads`
    // of them at once; throws as addFile does.
    void addFiles(const std::vector<std::pair<QString, QString>>& files, unsigned threads);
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
