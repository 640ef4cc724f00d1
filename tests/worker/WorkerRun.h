/*
 * Starts the worker program, waits for its end and parses its standard output as a JSON manifest,
 * through which tests reach the produced files by role. Further helpers unpack gzip and zip data
 * with zlib, so that tests can compare contents instead of packed bytes. The checks are EXPECT
 * ones: a failure marks the running test, but the helper carries on and returns what it has.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QString>

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <ostream>

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace orvane::test {

// The macro must be a string literal set by the build, as QStringLiteral takes nothing else.
inline QString workerProgram() { return QStringLiteral(ORVANE_WORKER_PROGRAM); }

// One run of orvane-worker as the service makes it.
struct WorkerRun {
    int exitCode = -1;
    QByteArray output; // stdout: the manifest line
    QByteArray errors;
    // Stays empty when the output is not a JSON object; status() and detail() then give empty
    // texts.
    QJsonObject manifest;
    QString folder;

    QString status() const { return manifest.value(QStringLiteral("status")).toString(); }
    QString detail() const { return manifest.value(QStringLiteral("detail")).toString(); }
    QJsonObject metadata() const { return manifest.value(QStringLiteral("metadata")).toObject(); }
    // The listed files: role -> {file, content type}.
    QMap<QString, QJsonObject> files() const
    {
        // Keyed by role, so if a role is listed twice the later entry replaces the earlier one.
        QMap<QString, QJsonObject> listed;
        for (const QJsonValue& entry : manifest.value(QStringLiteral("files")).toArray())
            listed.insert(entry.toObject().value(QStringLiteral("role")).toString(), entry.toObject());
        return listed;
    }
    QString pathOf(const QString& role) const
    {
        // An unlisted role has an empty file name, which resolves to the folder itself; bytesOf()
        // therefore checks the role as well.
        return QDir(folder).filePath(files().value(role).value(QStringLiteral("file")).toString());
    }
    QByteArray bytesOf(const QString& role) const
    {
        QFile file(pathOf(role));
        EXPECT_TRUE(files().contains(role) && file.open(QIODevice::ReadOnly)) << role.toStdString();
        return file.readAll();
    }
    QJsonObject jsonOf(const QString& role) const { return QJsonDocument::fromJson(bytesOf(role)).object(); }
};

inline WorkerRun runWorker(const QString& kind, const QString& input, const QString& name, const QString& output,
                           const QJsonObject& options = {}, const QString& program = workerProgram())
{
    QStringList arguments{QStringLiteral("derive"), QStringLiteral("--kind"), kind,  QStringLiteral("--input"),
                          input,                    QStringLiteral("--name"), name,  QStringLiteral("--output"),
                          output};
    // Without options the flag is left out altogether, rather than passed with an empty object.
    if (!options.isEmpty())
        arguments << QStringLiteral("--options") << QString::fromUtf8(QJsonDocument(options).toJson(QJsonDocument::Compact));
    QProcess process;
    process.start(program, arguments);
    EXPECT_TRUE(process.waitForFinished(240'000)) << "the worker did not end";
    WorkerRun run;
    // After a crash the exit code has no meaning, so -1 stands for it.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.output = process.readAllStandardOutput();
    run.errors = process.readAllStandardError();
    run.manifest = QJsonDocument::fromJson(run.output).object();
    run.folder = output;
    return run;
}

// Reads from the highest byte down: 34 12 (hex) with width 2 gives 0x12, then 0x1234. The cast
// stops bytes above 0x7f from being sign-extended. Width may be at most 4, and the caller keeps
// the range inside the data.
inline std::uint32_t littleEndianAt(const QByteArray& bytes, qsizetype at, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The bytes a gzip stream holds; a broken stream fails the test that reads it.
inline QByteArray gunzipped(const QByteArray& packed)
{
    QByteArray plain;
    z_stream stream{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    QByteArray input = packed;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    char piece[16384];
    int result = Z_OK;
    // Goes on while there is progress. A truncated stream ends the loop too, because inflate
    // returns Z_BUF_ERROR once it has neither input nor output left to give.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(piece);
        stream.avail_out = sizeof piece;
        result = inflate(&stream, Z_NO_FLUSH);
        // Only the filled part counts: with 6384 bytes still free, 10000 of the 16384 are
        // appended.
        plain.append(piece, static_cast<qsizetype>(sizeof piece - stream.avail_out));
    }
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip stream";
    inflateEnd(&stream);
    return plain;
}

// The entries of a zip by name, read through its central directory; a broken archive fails the
// test that reads it.
inline QMap<QString, QByteArray> zipEntries(const QByteArray& zip)
{
    QMap<QString, QByteArray> entries;
    // The end record comes after all entries, so the search runs from the back; the same four
    // bytes could also occur inside packed data.
    const qsizetype end = zip.lastIndexOf(QByteArray("PK\x05\x06", 4));
    EXPECT_GE(end, 0) << "no end of central directory";
    if (end < 0)
        return entries;
    const std::uint32_t count = littleEndianAt(zip, end + 10, 2);
    qsizetype at = littleEndianAt(zip, end + 16, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(zip.mid(at, 4), QByteArray("PK\x01\x02", 4));
        // Sizes and checksum are taken from the central directory, because a local header may
        // leave them zero when the archive was written as a stream.
        const std::uint32_t method = littleEndianAt(zip, at + 10, 2);
        const std::uint32_t crc = littleEndianAt(zip, at + 16, 4);
        const std::uint32_t packed = littleEndianAt(zip, at + 20, 4);
        const std::uint32_t size = littleEndianAt(zip, at + 24, 4);
        const std::uint32_t nameLength = littleEndianAt(zip, at + 28, 2);
        const std::uint32_t extra = littleEndianAt(zip, at + 30, 2) + littleEndianAt(zip, at + 32, 2);
        const qsizetype local = littleEndianAt(zip, at + 42, 4);
        const QString name = QString::fromUtf8(zip.mid(at + 46, nameLength));
        // A central record is 46 fixed bytes plus name, extra field and comment: a 5-letter name
        // with neither of the others moves on by 51.
        at += 46 + nameLength + extra;

        EXPECT_EQ(zip.mid(local, 4), QByteArray("PK\x03\x04", 4)) << name.toStdString();
        // The local header has its own name and extra lengths, and its extra field may differ from
        // the central one, so they are read again here.
        const qsizetype data = local + 30 + littleEndianAt(zip, local + 26, 2) + littleEndianAt(zip, local + 28, 2);
        QByteArray bytes(static_cast<qsizetype>(size), '\0');
        if (method == 0) {
            bytes = zip.mid(data, size);
        } else {
            EXPECT_EQ(method, 8u);
            z_stream stream{};
            // Negative window bits mean raw deflate, since zip entries carry no zlib header or
            // trailer.
            inflateInit2(&stream, -MAX_WBITS);
            QByteArray input = zip.mid(data, packed);
            stream.next_in = reinterpret_cast<Bytef*>(input.data());
            stream.avail_in = packed;
            stream.next_out = reinterpret_cast<Bytef*>(bytes.data());
            stream.avail_out = size;
            // The buffer has exactly the stated size, so one call must reach the end; a stream
            // that unpacks to more fails here.
            EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END) << name.toStdString();
            inflateEnd(&stream);
        }
        // The checksum covers the unpacked bytes, so it tests stored and deflated entries alike.
        EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()), size), crc) << name.toStdString();
        entries.insert(name, bytes);
    }
    return entries;
}

} // namespace orvane::test
