/*
 * Builds a ZIP archive on disk in the classic format, whose sizes and offsets are 32 bits wide,
 * with each entry stored as raw deflate data. A ZipEntryDeflater compresses bytes as they arrive,
 * hands the output to a sink and keeps the checksum and both sizes. ZipWriter either runs one over
 * a source file or copies in data that was deflated beforehand, and remembers each entry's offset
 * and sizes. Its finish() must come last, because it turns those remembered entries into the
 * directory that readers look up. Failures are thrown as std::runtime_error.
 */
#include "worker/ZipWriter.h"

#include "storage/FrameBlockCodec.h"

#include <QDateTime>

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

namespace orvane {

namespace {

constexpr std::uint64_t kClassicLimit = std::numeric_limits<std::uint32_t>::max();
// The end record written by finish() holds the entry count in 16 bits.
constexpr std::size_t kMostEntries = 65'535;
constexpr qint64 kPieceBytes = 1 << 20;
constexpr qsizetype kOutBytes = 1 << 16;
constexpr std::uint16_t kVersion = 20;       // deflate
constexpr std::uint16_t kUtf8Names = 0x0800; // general purpose flag bit 11
constexpr std::uint16_t kDeflated = 8;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Low byte first, as ZIP requires, whatever the machine's own byte order: 0x0800 becomes 00 08.
void put16(QByteArray& out, std::uint32_t value)
{
    out.append(static_cast<char>(value & 0xff));
    out.append(static_cast<char>((value >> 8) & 0xff));
}

void put32(QByteArray& out, std::uint32_t value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// Deflates the file at `sourcePath` piece by piece into `sink`.
DeflatedEntry deflateFile(const QString& sourcePath, const ZipEntryDeflater::Sink& sink)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        fail("控制器包写入失败。");
    // Turns away an oversized source before any work; the deflater counts again over the bytes it
    // really receives.
    if (static_cast<std::uint64_t>(source.size()) > kClassicLimit)
        fail("控制器包超过 2 GiB，未生成。");
    ZipEntryDeflater deflater(sink);
    for (QByteArray piece = source.read(kPieceBytes); !piece.isEmpty(); piece = source.read(kPieceBytes))
        deflater.add(piece.constData(), piece.size());
    // read() returns an empty array both at the end and on an error, so only this check tells a
    // complete file from a broken read.
    if (source.error() != QFileDevice::NoError)
        fail("控制器包写入失败。");
    return deflater.finish();
}

} // namespace

ZipEntryDeflater::ZipEntryDeflater(Sink sink) : sink_(std::move(sink)), out_(kOutBytes, Qt::Uninitialized)
{
    // Negative window bits make zlib leave out its own header and trailer, since a ZIP entry holds
    // the bare deflate stream.
    if (deflateInit2(&stream_, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("控制器包写入失败。");
}

ZipEntryDeflater::~ZipEntryDeflater() { deflateEnd(&stream_); }

void ZipEntryDeflater::deflateInput(int flush)
{
    int status = Z_OK;
    do {
        stream_.next_out = reinterpret_cast<Bytef*>(out_.data());
        stream_.avail_out = static_cast<uInt>(out_.size());
        status = deflate(&stream_, flush);
        // Z_BUF_ERROR is let through: it only means that a call had nothing left to do, as when
        // the previous output ended exactly at the buffer's edge.
        if (status == Z_STREAM_ERROR)
            fail("控制器包写入失败。");
        const auto produced = static_cast<qint64>(out_.size() - stream_.avail_out);
        if (produced > 0)
            sink_(out_.constData(), produced);
        // A completely filled buffer may hide pending output, so the loop goes round again.
        // Without a flush, leaving with space to spare means that all input was consumed, so the
        // caller's data isn't needed after add() returns. Z_FINISH must go on to Z_STREAM_END, or
        // the entry would be cut short.
        done_.compressedSize += static_cast<std::uint64_t>(produced);
    } while (stream_.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    if (done_.compressedSize > kClassicLimit)
        fail("控制器包超过 2 GiB，未生成。");
}

void ZipEntryDeflater::add(const char* data, qint64 size)
{
    // zlib counts its input in 32 bits.
    for (qint64 at = 0; at < size; at += kPieceBytes) {
        const auto piece = static_cast<uInt>(std::min(kPieceBytes, size - at));
        const auto* bytes = reinterpret_cast<const Bytef*>(data + at);
        done_.size += piece;
        if (done_.size > kClassicLimit)
            fail("控制器包超过 2 GiB，未生成。");
        // Each piece's checksum is joined to the running one using the piece's length: 2.5 MiB
        // arrives as pieces of 1 MiB, 1 MiB and 512 KiB.
        done_.crc = crc32Combine(done_.crc, crc32(std::span(bytes, piece)), piece);
        stream_.next_in = const_cast<Bytef*>(bytes);
        stream_.avail_in = piece;
        deflateInput(Z_NO_FLUSH);
    }
}

// Ends the stream, so a later add() fails in zlib. Even an entry with no input gets a few
// compressed bytes here.
DeflatedEntry ZipEntryDeflater::finish()
{
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    deflateInput(Z_FINISH);
    return done_;
}

// Capping the limit at 32 bits is what lets the offsets and sizes below be cast without loss.
ZipWriter::ZipWriter(const QString& path, std::uint64_t sizeLimit)
    : file_(path), sizeLimit_(std::min(sizeLimit, kClassicLimit))
{
    if (!file_.open(QIODevice::ReadWrite | QIODevice::Truncate))
        fail("控制器包写入失败。");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDate date = now.date();
    const QTime time = now.time();
    // DOS format: years since 1980, month and day packed into 7, 4 and 5 bits. 5 March 2024 gives
    // (44 << 9) | (3 << 5) | 5 = 22629. Seconds are stored halved, and all entries share this one
    // UTC stamp.
    dosDate_ = static_cast<std::uint16_t>(((date.year() - 1980) << 9) | (date.month() << 5) | date.day());
    dosTime_ = static_cast<std::uint16_t>((time.hour() << 11) | (time.minute() << 5) | (time.second() / 2));
}

ZipWriter::~ZipWriter() = default;

void ZipWriter::checkLimit(std::uint64_t size) const
{
    if (size > sizeLimit_)
        fail("控制器包超过 2 GiB，未生成。");
}

void ZipWriter::write(const char* data, qint64 size)
{
    // Checked before writing, so a refused write adds nothing; reaching the limit exactly is
    // allowed.
    checkLimit(static_cast<std::uint64_t>(file_.pos() + size));
    if (file_.write(data, size) != size)
        fail("控制器包写入失败。");
}

// Fixed part of 30 bytes, then the name. The flags announce no trailing data descriptor, so the
// checksum and sizes must end up right in this header.
QByteArray ZipWriter::localHeader(const Entry& entry) const
{
    QByteArray header;
    put32(header, 0x04034b50);
    put16(header, kVersion);
    put16(header, kUtf8Names);
    put16(header, kDeflated);
    put16(header, dosTime_);
    put16(header, dosDate_);
    put32(header, entry.crc);
    put32(header, entry.compressedSize);
    put32(header, entry.size);
    put16(header, static_cast<std::uint32_t>(entry.name.size()));
    put16(header, 0);
    header.append(entry.name);
    return header;
}

void ZipWriter::addFile(const QString& entryName, const QString& sourcePath)
{
    if (entries_.size() >= kMostEntries)
        fail("控制器包文件过多，未生成。");
    Entry entry;
    entry.name = entryName.toUtf8();
    entry.offset = static_cast<std::uint32_t>(file_.pos());
    // Crc and sizes are filled in once the entry is written.
    const QByteArray header = localHeader(entry);
    write(header.constData(), header.size());
    const DeflatedEntry done = deflateFile(sourcePath, [this](const char* data, qint64 size) { write(data, size); });
    entry.crc = done.crc;
    entry.size = static_cast<std::uint32_t>(done.size);
    entry.compressedSize = static_cast<std::uint32_t>(done.compressedSize);

    // The checksum field starts at byte 14 of the header: a 4-byte signature and five 2-byte
    // fields. Seeking back to the end matters, because the next entry is written at the current
    // position.
    const qint64 end = file_.pos();
    QByteArray sizes;
    put32(sizes, entry.crc);
    put32(sizes, entry.compressedSize);
    put32(sizes, entry.size);
    if (!file_.seek(entry.offset + 14) || file_.write(sizes) != sizes.size() || !file_.seek(end))
        fail("控制器包写入失败。");
    // Recorded only once complete, so an entry that failed midway never reaches the directory.
    entries_.push_back(std::move(entry));
}

// Takes the result of a ZipEntryDeflater whose output was saved at `stagedPath`. Everything is
// known up front, so the header is final when written and needs no patching.
void ZipWriter::addDeflated(const QString& entryName, const DeflatedEntry& deflated, const QString& stagedPath)
{
    if (entries_.size() >= kMostEntries)
        fail("控制器包文件过多，未生成。");
    Entry entry;
    entry.name = entryName.toUtf8();
    entry.offset = static_cast<std::uint32_t>(file_.pos());
    entry.crc = deflated.crc;
    entry.size = static_cast<std::uint32_t>(deflated.size);
    entry.compressedSize = static_cast<std::uint32_t>(deflated.compressedSize);
    const QByteArray header = localHeader(entry);
    write(header.constData(), header.size());
    QFile staged(stagedPath);
    // The header already states this compressed size, so a staged file of another length would
    // make readers look for the next data in the wrong place.
    if (!staged.open(QIODevice::ReadOnly) || static_cast<std::uint64_t>(staged.size()) != deflated.compressedSize)
        fail("控制器包写入失败。");
    for (QByteArray piece = staged.read(kPieceBytes); !piece.isEmpty(); piece = staged.read(kPieceBytes))
        write(piece.constData(), piece.size());
    if (staged.error() != QFileDevice::NoError)
        fail("控制器包写入失败。");
    entries_.push_back(std::move(entry));
}

// Writes the directory behind the last entry, then the 22-byte end record that points back to it,
// and returns the size of the whole archive. One entry named a.txt with 10 compressed bytes takes
// 45 bytes, its directory record 51, so the archive has 118. The file is closed afterwards, so
// nothing more can be added.
std::uint64_t ZipWriter::finish()
{
    const auto directoryStart = static_cast<std::uint32_t>(file_.pos());
    QByteArray directory;
    for (const Entry& entry : entries_) {
        put32(directory, 0x02014b50);
        put16(directory, (3u << 8) | kVersion); // made on Unix, so the mode below counts
        put16(directory, kVersion);
        put16(directory, kUtf8Names);
        put16(directory, kDeflated);
        put16(directory, dosTime_);
        put16(directory, dosDate_);
        put32(directory, entry.crc);
        put32(directory, entry.compressedSize);
        put32(directory, entry.size);
        put16(directory, static_cast<std::uint32_t>(entry.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        // The upper 16 bits carry the Unix mode: a regular file, writable by its owner and
        // readable by everyone.
        put32(directory, 0100644u << 16);
        put32(directory, entry.offset);
        directory.append(entry.name);
    }
    QByteArray end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint32_t>(entries_.size()));
    put16(end, static_cast<std::uint32_t>(entries_.size()));
    put32(end, static_cast<std::uint32_t>(directory.size()));
    put32(end, directoryStart);
    put16(end, 0);
    write(directory.constData(), directory.size());
    write(end.constData(), end.size());
    // Buffered bytes may fail only when they reach the disk, so this is checked before success is
    // reported.
    if (!file_.flush())
        fail("控制器包写入失败。");
    const auto size = static_cast<std::uint64_t>(file_.size());
    file_.close();
    return size;
}

} // namespace orvane
