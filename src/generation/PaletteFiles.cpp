/*
 * Converts palettes to and from bytes and moves those bytes to and from disk. Reading goes from
 * readCliPaletteFile, which limits the size, to decodeCliPalette, which checks the content. For
 * writing, completePaletteFileName settles the suffix, encodePaletteFile picks the form by that
 * suffix, and writePaletteFile stores the result. Problems come back as values holding a title and
 * text to show, or as plain error text from the final write.
 */
#include "generation/PaletteFiles.h"

#include "model/ProjectLimits.h"
#include "model/UserFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>
#include <cstdint>

namespace orvane {

namespace {

constexpr qint64 kCliHeaderBytes = 4;
constexpr qint64 kCliBeatBytes = 4;
constexpr qint64 kMinCliBytes = kCliHeaderBytes + kCliBeatBytes;
constexpr qint64 kMaxCliBytes = kCliHeaderBytes + kCliBeatBytes * static_cast<qint64>(kMaxPaletteColors);
constexpr int kTextBeatsPerLine = 16;

PaletteFileRead refused(const char* text)
{
    PaletteFileRead read;
    read.problem = PaletteFileProblem{QStringLiteral("色板无效"), QString::fromUtf8(text)};
    return read;
}

PaletteFileBytes refusedBytes(const char* title, const char* text)
{
    PaletteFileBytes result;
    result.problem = PaletteFileProblem{QString::fromUtf8(title), QString::fromUtf8(text)};
    return result;
}

} // namespace

PaletteFileRead readCliPaletteFile(const QString& path, std::size_t existingBeats)
{
    QFile file;
    QString reason;
    if (!openUserFile(file, path, &reason)) {
        PaletteFileRead read;
        read.problem = PaletteFileProblem{QStringLiteral("打开失败"), reason};
        return read;
    }
    const qint64 size = file.size();
    if (size < kMinCliBytes || size > kMaxCliBytes)
        return refused(".cli 文件长度无效。");
    // One byte more than the largest file, so a file that grew since the size check is seen.
    const QByteArray bytes = file.read(kMaxCliBytes + 1);
    // Only the header has to be there at this point; decodeCliPalette compares the exact length
    // and so refuses a file that grew or shrank meanwhile.
    if (file.error() != QFileDevice::NoError || bytes.size() < kCliHeaderBytes)
        return refused("无法完整读取色板。");
    return decodeCliPalette(bytes, existingBeats);
}

PaletteFileRead decodeCliPalette(const QByteArray& bytes, std::size_t existingBeats)
{
    if (bytes.size() < kCliHeaderBytes)
        return refused("无法完整读取色板。");
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    // Each byte is widened before its shift, since a high top byte would not fit a signed int.
    // Bytes 0, 16, 0, 0 read as 16 × 256 = 4096.
    const std::uint32_t count = static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8)
                                | (static_cast<std::uint32_t>(data[2]) << 16)
                                | (static_cast<std::uint32_t>(data[3]) << 24);
    // The length must match the count exactly, so 2 beats need 12 bytes; this also keeps the loop
    // below inside the data. The existing beats count towards the limit.
    if (count == 0 || count > kMaxPaletteColors
        || bytes.size() != kCliHeaderBytes + kCliBeatBytes * static_cast<qint64>(count)
        || existingBeats + count > kMaxPaletteColors)
        return refused(".cli 的颜色数量或文件长度无效，或加入后超过4096节拍。");
    PaletteFileRead read;
    read.beats.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* beat = data + kCliHeaderBytes + kCliBeatBytes * i;
        // The fourth byte is white, not alpha; the file holds no alpha, so 255 is filled in.
        read.beats.push_back(Color{beat[0], beat[1], beat[2], 255, beat[3]});
    }
    return read;
}

QByteArray encodeCliPalette(const std::vector<Color>& beats)
{
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(kCliHeaderBytes + kCliBeatBytes * static_cast<qint64>(beats.size())));
    const auto count = static_cast<std::uint32_t>(beats.size());
    // Lowest byte first, as decodeCliPalette reads it. At least one beat is needed for a file that
    // can be read back, because a count of 0 is refused there.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(static_cast<char>((count >> shift) & 0xffu));
    for (const Color& beat : beats) {
        bytes.append(static_cast<char>(beat.r));
        bytes.append(static_cast<char>(beat.g));
        bytes.append(static_cast<char>(beat.b));
        bytes.append(static_cast<char>(beat.w));
    }
    return bytes;
}

QByteArray encodeRgbTextPalette(const std::vector<Color>& beats)
{
    QByteArray text;
    for (std::size_t i = 0; i < beats.size(); ++i) {
        const Color& beat = beats[i];
        text += QByteArray::number(beat.r) + ',' + QByteArray::number(beat.g) + ',' + QByteArray::number(beat.b) + ',';
        // 17 beats give one full line and a second with a single beat, which ends in a comma
        // without a line feed.
        if ((i + 1) % kTextBeatsPerLine == 0)
            text += '\n';
    }
    return text;
}

QString completePaletteFileName(const QString& chosen, const QString& selectedFilter)
{
    // Any suffix is kept, even an unknown one, which encodePaletteFile then refuses.
    if (!QFileInfo(chosen).suffix().isEmpty())
        return chosen;
    return chosen + (selectedFilter.contains(QStringLiteral("*.txt")) ? QStringLiteral(".txt") : QStringLiteral(".cli"));
}

PaletteFileBytes encodePaletteFile(const QString& path, const std::vector<Color>& beats)
{
    if (path.endsWith(QStringLiteral(".txt"), Qt::CaseInsensitive)) {
        // One beat with white is enough to refuse the whole palette, so that the white is not
        // dropped unnoticed.
        if (std::any_of(beats.begin(), beats.end(), [](const Color& beat) { return beat.w > 0; }))
            return refusedBytes("格式不支持 W", ".txt 仅保存 RGB；请使用 .cli 保存白光 W。");
        return PaletteFileBytes{encodeRgbTextPalette(beats), std::nullopt};
    }
    if (path.endsWith(QStringLiteral(".cli"), Qt::CaseInsensitive))
        return PaletteFileBytes{encodeCliPalette(beats), std::nullopt};
    return refusedBytes("扩展名无效", "请使用 .cli 或 .txt。");
}

std::optional<QString> writePaletteFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        // Taken before cancelWriting, so the text describes the failed write.
        const QString error = file.errorString();
        file.cancelWriting();
        return error;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace orvane
