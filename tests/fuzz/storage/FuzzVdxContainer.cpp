// The project container reader on arbitrary files, frames included. Most mutations would break
// the index checksum and stop at the first check, so every other input gets a matching one.
#include "FuzzSupport.h"

#include "storage/FrameBlockCodec.h"
#include "storage/VdxRepository.h"

namespace {

std::uint64_t littleEndian(const QByteArray& bytes, qsizetype at, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Rewrites the trailer's index checksum when the trailer's range lies inside the file.
void matchIndexChecksum(QByteArray& bytes)
{
    if (bytes.size() < 40)
        return;
    const qsizetype trailer = bytes.size() - 24;
    const std::uint64_t offset = littleEndian(bytes, trailer + 8, 8);
    const std::uint64_t length = littleEndian(bytes, trailer + 16, 4);
    if (offset > static_cast<std::uint64_t>(trailer) || length > static_cast<std::uint64_t>(trailer) - offset)
        return;
    const std::uint32_t crc = orvane::crc32(bytes.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(length)));
    for (int i = 0; i < 4; ++i)
        bytes[trailer + 20 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    if (size % 2 == 0)
        matchIndexChecksum(bytes);
    const QString path = orvane::fuzz::writeInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                  static_cast<std::size_t>(bytes.size()), QStringLiteral("input.vdx"));
    const orvane::ProjectLoadResult result = orvane::VdxRepository{}.load(path);
    if (result.document)
        orvane::fuzz::exercise(*result.document);
    return 0;
}
