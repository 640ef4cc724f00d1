#include "worker/Derivation.h"

#include "generation/FfmpegTools.h"
#include "model/PerformanceTrace.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <sys/prctl.h>
#include <zlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane {

namespace {

constexpr qint64 kErrorTailBytes = 16'384;
// What the end of a run needs after its last tool: writing the manifest and the files it lists.
constexpr std::chrono::milliseconds kRunReserve{5000};
constexpr std::chrono::milliseconds kShortestToolRun{1000};
constexpr qint64 kGzipPiece = 1 << 20;
constexpr unsigned kGzipThreads = 4;

// `from` gzipped into `to`; its size, or -1 when a file cannot be read or written.
qint64 gzipFile(const QString& from, const QString& to)
{
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return -1;
    z_stream stream{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return -1;
    const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, deflateEnd);
    QByteArray piece(kGzipPiece, Qt::Uninitialized);
    QByteArray packed(kGzipPiece, Qt::Uninitialized);
    for (bool last = false; !last;) {
        const qint64 got = in.read(piece.data(), piece.size());
        if (got < 0)
            return -1;
        last = got == 0 || in.atEnd();
        stream.next_in = reinterpret_cast<Bytef*>(piece.data());
        stream.avail_in = static_cast<uInt>(got);
        int result = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(packed.data());
            stream.avail_out = static_cast<uInt>(packed.size());
            result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR)
                return -1;
            const qint64 made = packed.size() - static_cast<qint64>(stream.avail_out);
            if (out.write(packed.constData(), made) != made)
                return -1;
        } while (stream.avail_out == 0);
        if (last && result != Z_STREAM_END)
            return -1;
    }
    return out.flush() ? out.size() : -1;
}

} // namespace

DerivationOutcome DerivationOutcome::failed(const QString& detail)
{
    DerivationOutcome outcome;
    outcome.status = QStringLiteral("failed");
    outcome.detail = detail;
    return outcome;
}

DerivationOutcome DerivationOutcome::unsupported(const QString& detail)
{
    DerivationOutcome outcome;
    outcome.status = QStringLiteral("unsupported");
    outcome.detail = detail;
    return outcome;
}

QByteArray DerivationOutcome::manifestLine() const
{
    QJsonArray list;
    for (const DerivedOutputFile& file : files) {
        QJsonObject entry{{QStringLiteral("role"), file.role},
                          {QStringLiteral("file"), file.file},
                          {QStringLiteral("content_type"), file.contentType}};
        if (const auto packed = gzipFiles.find(file.file); packed != gzipFiles.end())
            entry.insert(QStringLiteral("gzip_file"), packed->second);
        list.append(entry);
    }
    const QJsonObject manifest{{QStringLiteral("status"), status},
                               {QStringLiteral("detail"), detail},
                               {QStringLiteral("files"), list},
                               {QStringLiteral("metadata"), metadata}};
    return QJsonDocument(manifest).toJson(QJsonDocument::Compact) + '\n';
}

QString originalSuffix(const DerivationRequestFile& request)
{
    return QFileInfo(request.originalName).suffix().toLower();
}

void addOutputBytes(DerivationOutcome& outcome, const DerivationRequestFile& request, const QString& role,
                    const QString& name, const QString& contentType, const QByteArray& bytes)
{
    QFile file(QDir(request.outputFolder).filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error("派生文件写入失败。");
    outcome.files.push_back(DerivedOutputFile{role, name, contentType});
}

void addOutputPng(DerivationOutcome& outcome, const DerivationRequestFile& request, const QString& role,
                  const QString& name, const QImage& image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG"))
        throw std::runtime_error("图片编码失败。");
    addOutputBytes(outcome, request, role, name, QStringLiteral("image/png"), bytes);
}

void addPackageFile(DerivationOutcome& outcome, const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        throw std::runtime_error("派生文件读取失败。");
    outcome.metadata.insert(QStringLiteral("package_byte_size"), file.size());
    outcome.metadata.insert(QStringLiteral("package_sha256"), QString::fromLatin1(hash.result().toHex()));
    outcome.files.push_back(DerivedOutputFile{QStringLiteral("package"), QFileInfo(path).fileName(),
                                              QStringLiteral("application/zip")});
}

void compressServedFiles(DerivationOutcome& outcome, const QString& outputFolder)
{
    const QDir folder(outputFolder);
    std::vector<QString> plainNames;
    for (const DerivedOutputFile& file : outcome.files)
        if (file.contentType == QLatin1String("application/json"))
            plainNames.push_back(file.file);
    // A large preview has hundreds of frame pages: they are gzipped side by side.
    std::vector<char> kept(plainNames.size(), 0);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (std::size_t i = next++; i < plainNames.size() && !failed; i = next++) {
            const QString plain = folder.filePath(plainNames[i]);
            const QString packed = plain + QStringLiteral(".gz");
            const qint64 size = gzipFile(plain, packed);
            if (size < 0)
                failed = true;
            else if (size <= QFileInfo(plain).size() / 8 * 7)
                kept[i] = 1;
            else
                QFile::remove(packed);
        }
    };
    const std::size_t helpers =
        std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, kGzipThreads), plainNames.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < helpers; ++t) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break; // the files left are gzipped here
        }
    }
    work();
    for (std::thread& thread : threads)
        thread.join();
    if (failed)
        throw std::runtime_error("派生文件写入失败。");
    for (std::size_t i = 0; i < plainNames.size(); ++i)
        if (kept[i])
            outcome.gzipFiles[plainNames[i]] = plainNames[i] + QStringLiteral(".gz");
}

QImage fittedWithin(const QImage& image, int width, int height)
{
    if (image.width() <= width && image.height() <= height)
        return image;
    return image.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

std::optional<double> numberOption(const QJsonObject& options, const char* name)
{
    const QJsonValue value = options.value(QLatin1String(name));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

std::chrono::milliseconds toolTimeLimit(const QJsonObject& options, std::chrono::milliseconds fallback)
{
    std::chrono::milliseconds limit = fallback;
    const auto shorten = [&](std::optional<double> seconds, std::chrono::milliseconds spent) {
        if (seconds && *seconds > 0.0 && *seconds * 1000.0 < 1e12)
            limit = std::min(limit, std::chrono::milliseconds(static_cast<std::int64_t>(*seconds * 1000.0)) - spent);
    };
    shorten(numberOption(options, "tool_seconds"), {});
    shorten(numberOption(options, "seconds"), std::chrono::milliseconds(startupClock().elapsed()) + kRunReserve);
    return std::max(limit, kShortestToolRun);
}

ToolRun runFfmpeg(const QStringList& arguments, std::chrono::milliseconds limit, qint64 outputLimit)
{
    ToolRun run;
    const QString program = ffmpegToolPath();
    if (program.isEmpty()) {
        run.errorTail = "ffmpeg is missing beside the worker";
        return run;
    }
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    // Whatever ends this worker (the service's time limit kills it) ends its tool too.
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
    });
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(kToolStopWaitMs)) {
        run.errorTail = process.errorString().toUtf8();
        return run;
    }
    QElapsedTimer clock;
    clock.start();
    bool overflow = false;
    const auto drain = [&] {
        const QByteArray out = process.readAllStandardOutput();
        if (run.output.size() + out.size() > outputLimit)
            overflow = true;
        else
            run.output.append(out);
        run.errorTail.append(process.readAllStandardError());
        if (run.errorTail.size() > kErrorTailBytes)
            run.errorTail.remove(0, run.errorTail.size() - kErrorTailBytes);
    };
    while (process.state() != QProcess::NotRunning) {
        if (clock.elapsed() > limit.count() || overflow) {
            process.kill();
            process.waitForFinished(kToolStopWaitMs);
            run.errorTail.append(overflow ? "\noutput over its limit" : "\ntime limit reached");
            return run;
        }
        process.waitForReadyRead(kToolPollMs);
        drain();
    }
    drain();
    run.ok = !overflow && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return run;
}

} // namespace orvane
