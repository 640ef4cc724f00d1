#pragma once

#include "storage/FrameBlockCodec.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <csignal>
#include <cstdint>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace orvane::test {

inline QByteArray readAll(const QString& path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

inline void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The unsigned little-endian number of `width` bytes at `at`.
inline std::uint64_t littleEndian(const QByteArray& bytes, qsizetype at, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A project container's index text, where its trailer places it.
inline QByteArray containerIndex(const QByteArray& file)
{
    return file.mid(static_cast<qsizetype>(littleEndian(file, file.size() - 16, 8)),
                    static_cast<qsizetype>(littleEndian(file, file.size() - 8, 4)));
}

// A project container's header and frame region: all before its index.
inline QByteArray containerFrames(const QByteArray& file)
{
    return file.first(static_cast<qsizetype>(littleEndian(file, file.size() - 16, 8)));
}

// A project container of `frames` (header and frame region) and `index`, with a matching trailer.
inline QByteArray containerAround(const QByteArray& frames, const QByteArray& index)
{
    QByteArray out = frames + index + QByteArray("OVIDX01\n");
    auto put = [&out](std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(static_cast<std::uint64_t>(frames.size()), 8);
    put(static_cast<std::uint64_t>(index.size()), 4);
    put(crc32(index), 4);
    return out;
}

// Holds a write lease on a file while it lives: any other open of the file waits until the lease
// is given up (the kernel breaks it itself only after fs.lease-break-time, 45 s by default).
class FileLease {
public:
    explicit FileLease(const QString& path)
    {
        formerSignal_ = std::signal(SIGIO, SIG_IGN); // the kernel tells the holder with SIGIO
        fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
        if (fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLease()
    {
        release();
        std::signal(SIGIO, formerSignal_);
    }
    FileLease(const FileLease&) = delete;
    FileLease& operator=(const FileLease&) = delete;

    // False when the file system grants no lease.
    bool held() const { return fd_ >= 0; }
    void release()
    {
        if (fd_ >= 0) {
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    void (*formerSignal_)(int) = SIG_DFL;
};

} // namespace orvane::test
