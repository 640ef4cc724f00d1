#include "worker/ZipWriter.h"

#include <QDateTime>
#include <QDir>
#include <QTemporaryDir>

#include <zlib.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>

namespace orvane {

namespace {

constexpr std::uint64_t kClassicLimit = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kMostEntries = 65'535;
constexpr qint64 kPieceBytes = 1 << 20;
constexpr std::uint16_t kVersion = 20;       // deflate
constexpr std::uint16_t kUtf8Names = 0x0800; // general purpose flag bit 11
constexpr std::uint16_t kDeflated = 8;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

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

struct Deflated {
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t compressedSize = 0;
};

// Deflates the file at `sourcePath` piece by piece into `sink`.
Deflated deflateFile(const QString& sourcePath, const std::function<void(const char*, qint64)>& sink)
{
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly))
        fail("控制器包写入失败。");
    if (static_cast<std::uint64_t>(source.size()) > kClassicLimit)
        fail("控制器包超过 2 GiB，未生成。");
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        fail("控制器包写入失败。");
    struct Ender {
        z_stream* stream;
        ~Ender() { deflateEnd(stream); }
    } ender{&stream};
    uLong crc = crc32(0, nullptr, 0);
    Deflated done;
    std::array<char, 1 << 16> out{};
    QByteArray piece;
    bool last = false;
    while (!last) {
        piece = source.read(kPieceBytes);
        if (piece.isEmpty() && source.error() != QFileDevice::NoError)
            fail("控制器包写入失败。");
        last = source.atEnd() || piece.isEmpty();
        done.size += static_cast<std::uint64_t>(piece.size());
        crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.constData()), static_cast<uInt>(piece.size()));
        stream.next_in = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_in = static_cast<uInt>(piece.size());
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(out.data());
            stream.avail_out = static_cast<uInt>(out.size());
            status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR)
                fail("控制器包写入失败。");
            const auto produced = static_cast<qint64>(out.size() - stream.avail_out);
            sink(out.data(), produced);
            done.compressedSize += static_cast<std::uint64_t>(produced);
        } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
    }
    if (done.size > kClassicLimit || done.compressedSize > kClassicLimit)
        fail("控制器包超过 2 GiB，未生成。");
    done.crc = static_cast<std::uint32_t>(crc);
    return done;
}

} // namespace

ZipWriter::ZipWriter(const QString& path, std::uint64_t sizeLimit)
    : file_(path), sizeLimit_(std::min(sizeLimit, kClassicLimit))
{
    if (!file_.open(QIODevice::ReadWrite | QIODevice::Truncate))
        fail("控制器包写入失败。");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDate date = now.date();
    const QTime time = now.time();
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
    checkLimit(static_cast<std::uint64_t>(file_.pos() + size));
    if (file_.write(data, size) != size)
        fail("控制器包写入失败。");
}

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
    const Deflated done = deflateFile(sourcePath, [this](const char* data, qint64 size) { write(data, size); });
    entry.crc = done.crc;
    entry.size = static_cast<std::uint32_t>(done.size);
    entry.compressedSize = static_cast<std::uint32_t>(done.compressedSize);

    const qint64 end = file_.pos();
    QByteArray sizes;
    put32(sizes, entry.crc);
    put32(sizes, entry.compressedSize);
    put32(sizes, entry.size);
    if (!file_.seek(entry.offset + 14) || file_.write(sizes) != sizes.size() || !file_.seek(end))
        fail("控制器包写入失败。");
    entries_.push_back(std::move(entry));
}

void ZipWriter::addFiles(const std::vector<std::pair<QString, QString>>& files, unsigned threads)
{
    if (entries_.size() + files.size() > kMostEntries)
        fail("控制器包文件过多，未生成。");
    // Each file is deflated on a thread of its own into a staging file; the archive takes them in
    // order. At most `threads` are deflated at once, so the staging holds a few files at a time.
    QTemporaryDir staging;
    if (!staging.isValid())
        fail("控制器包写入失败。");
    std::deque<std::future<Deflated>> running;
    std::size_t started = 0;
    const auto startNext = [&] {
        const QString staged = QDir(staging.path()).filePath(QString::number(started));
        const QString source = files[started].second;
        running.push_back(std::async(std::launch::async, [source, staged] {
            QFile out(staged);
            if (!out.open(QIODevice::WriteOnly))
                fail("控制器包写入失败。");
            const Deflated done = deflateFile(source, [&out](const char* data, qint64 size) {
                if (out.write(data, size) != size)
                    fail("控制器包写入失败。");
            });
            if (!out.flush())
                fail("控制器包写入失败。");
            return done;
        }));
        ++started;
    };
    try {
        for (std::size_t next = 0; next < files.size(); ++next) {
            while (started < files.size() && running.size() < std::max(threads, 1u))
                startNext();
            const Deflated done = running.front().get();
            running.pop_front();
            Entry entry;
            entry.name = files[next].first.toUtf8();
            entry.offset = static_cast<std::uint32_t>(file_.pos());
            entry.crc = done.crc;
            entry.size = static_cast<std::uint32_t>(done.size);
            entry.compressedSize = static_cast<std::uint32_t>(done.compressedSize);
            const QByteArray header = localHeader(entry);
            write(header.constData(), header.size());
            const QString stagedPath = QDir(staging.path()).filePath(QString::number(next));
            QFile staged(stagedPath);
            if (!staged.open(QIODevice::ReadOnly))
                fail("控制器包写入失败。");
            for (QByteArray piece = staged.read(kPieceBytes); !piece.isEmpty(); piece = staged.read(kPieceBytes))
                write(piece.constData(), piece.size());
            if (staged.error() != QFileDevice::NoError)
                fail("控制器包写入失败。");
            staged.remove();
            entries_.push_back(std::move(entry));
        }
    } catch (...) {
        for (std::future<Deflated>& job : running)
            job.wait(); // no thread outlives the staging folder
        throw;
    }
}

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
    if (!file_.flush())
        fail("控制器包写入失败。");
    const auto size = static_cast<std::uint64_t>(file_.size());
    file_.close();
    return size;
}

} // namespace orvane
