#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

#include <gtest/gtest.h>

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

} // namespace orvane::test
