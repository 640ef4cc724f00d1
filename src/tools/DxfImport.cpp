#include "tools/DxfImport.h"

#include "model/UserFiles.h"
#include "tools/DxfGeometrySampling.h"
#include "tools/DxfImportError.h"
#include "tools/DxfPortTracing.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <new>
#include <optional>
#include <string>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace orvane {
namespace {

DxfImportResult failure(std::string_view message)
{
    DxfImportResult result;
    result.error = message;
    return result;
}

bool positiveFinite(double value) { return std::isfinite(value) && value > 0.0; }

// Reads up to one byte past the size limit, so a file that grew after its size was taken
// is still caught by the length check.
QByteArray readCapped(QFile& file, bool& ok)
{
    constexpr qint64 cap = static_cast<qint64>(kDxfMaxFileBytes) + 1;
    QByteArray bytes(std::min(std::max<qint64>(file.size(), 0) + 1, cap), Qt::Uninitialized);
    adviseLargeBuffer(bytes.data(), static_cast<std::size_t>(bytes.size()));
    qint64 filled = 0;
    ok = true;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled >= cap)
                break;
            bytes.resize(std::min(filled * 2 + 4096, cap));
        }
        const qint64 got = file.read(bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            ok = false;
            return {};
        }
        if (got == 0)
            break;
        filled += got;
    }
    bytes.truncate(filled);
    return bytes;
}

// The refusal of options that no drawing can satisfy, or nothing.
std::optional<std::string_view> optionsRefusal(const DxfImportOptions& options)
{
    if (options.mode == DxfImportMode::GeometrySampling
        && (!positiveFinite(options.spacing) || !positiveFinite(options.pointRadius)))
        return "DXF spacing and point radius must be finite and positive.";
    if (options.maxPoints == 0 || options.maxPoints > kDxfMaxPointBudget)
        return "DXF maximum point count is outside the supported safety range.";
    return std::nullopt;
}

QString readFailure(const QString& path, const QFile& file)
{
    return QStringLiteral("Cannot read %1: %2").arg(path, file.errorString());
}

// Runs `walk` on the file's pairs from where the file stands. The answer is the one the whole text
// would give: a read failure first, then the size limit, then the walk's own.
template <typename Walk>
DxfImportResult walkFile(const QString& path, QFile& file, Walk walk)
{
    DxfPairFeed feed(
        [&file](char* into, std::size_t bytes) {
            return static_cast<std::int64_t>(file.read(into, static_cast<qint64>(bytes)));
        },
        kDxfMaxFileBytes + 1);
    DxfImportResult result;
    try {
        result = walk(feed);
    } catch (const std::bad_alloc&) {
        result = failure(kDxfOutOfMemoryMessage);
    }
    feed.readToEnd();
    if (feed.readFailed())
        return failure(readFailure(path, file).toStdString());
    if (feed.reachedLimit())
        return failure(kDxfFileTooLargeMessage);
    return result;
}

// The file's last bytes, enough for its closing pairs, into `tail` (empty when they cannot be
// read); false when the file cannot be put back at its start.
bool readTail(QFile& file, std::string& tail)
{
    constexpr qint64 kTailBytes = 256;
    if (file.seek(std::max<qint64>(file.size() - kTailBytes, 0))) {
        const QByteArray bytes = file.read(kTailBytes);
        tail.assign(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    return file.seek(0);
}

// Geometry sampling of a drawing larger than a chunk on all cores, reading the file at offsets on
// each thread (which leaves the file's position alone). Nothing when that cannot tell the result.
std::optional<DxfImportResult> importGeometryFileInChunks(QFile& file, std::uint64_t bytes,
                                                          const DxfImportOptions& options)
{
#if defined(__unix__)
    const DxfChunking chunking;
    const int fd = file.handle();
    if (fd < 0 || bytes <= chunking.chunkBytes)
        return std::nullopt;
    const DxfReadAt read = [fd](char* into, std::size_t size, std::uint64_t offset) -> std::int64_t {
        for (;;) {
            const ssize_t got = ::pread(fd, into, size, static_cast<off_t>(offset));
            if (got >= 0 || errno != EINTR)
                return got;
        }
    };
    return importGeometryDxfInChunks(read, bytes, options, chunking);
#else
    (void)file;
    (void)bytes;
    (void)options;
    return std::nullopt;
#endif
}

// Geometry sampling straight from a regular file, piece by piece: the file is never held whole.
// A file that does not end with ENDSEC and EOF is read through once first, so that a drawing
// that did not end is refused before any lamp is made.
DxfImportResult importGeometryFile(const QString& path, QFile& file, const DxfImportOptions& options)
{
    const QByteArray head = file.peek(32); // more than the binary sentinel
    if (isBinaryDxf(std::string_view(head.constData(), static_cast<std::size_t>(head.size()))))
        return failure(kDxfBinaryMessage);
    std::string tail;
    if (!readTail(file, tail))
        return failure(readFailure(path, file).toStdString());
    if (!endsWithClosingPairs(tail)) {
        DxfImportResult walked
            = walkFile(path, file, [](DxfPairFeed& feed) { return failure(geometryDxfRefusal(feed)); });
        if (!walked.error.empty())
            return walked;
        if (!file.seek(0))
            return failure(readFailure(path, file).toStdString());
    }
    const auto bytes = static_cast<std::uint64_t>(std::max<qint64>(file.size(), 0));
    if (std::optional<DxfImportResult> chunked = importGeometryFileInChunks(file, bytes, options))
        return std::move(*chunked);
    return walkFile(path, file, [&](DxfPairFeed& feed) { return importGeometryDxf(feed, bytes, options); });
}

} // namespace

DxfImportResult importDxfEntities(std::string_view text, const DxfImportOptions& options)
{
    if (text.size() > kDxfMaxFileBytes)
        return failure(kDxfFileTooLargeMessage);
    if (const auto refusal = optionsRefusal(options))
        return failure(*refusal);
    if (isBinaryDxf(text))
        return failure(kDxfBinaryMessage);
    switch (options.mode) {
    case DxfImportMode::Lamps:
        return importLampDxf(text, options);
    case DxfImportMode::GeometrySampling:
        try {
            return importGeometryDxf(text, options);
        } catch (const std::bad_alloc&) {
            return failure(kDxfOutOfMemoryMessage);
        }
    }
    return failure("Unsupported DXF import mode.");
}

DxfImportResult importDxfFile(const QString& path, DxfImportOptions options)
{
    try {
        QFile file;
        QString reason;
        if (!openUserFile(file, path, &reason))
            return failure(QStringLiteral("Cannot open %1: %2").arg(path, reason).toStdString());
        if (file.size() > static_cast<qint64>(kDxfMaxFileBytes))
            return failure(kDxfFileTooLargeMessage);
        // A pipe or other stream cannot be read twice: it is read whole, like a lamp drawing.
        if (options.mode == DxfImportMode::GeometrySampling && !optionsRefusal(options) && !file.isSequential())
            return importGeometryFile(path, file, options);
        bool ok = false;
        const QByteArray bytes = readCapped(file, ok);
        if (!ok)
            return failure(readFailure(path, file).toStdString());
        return importDxfEntities(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                                 options);
    } catch (const std::bad_alloc&) {
        return failure(kDxfOutOfMemoryMessage);
    }
}

} // namespace orvane
