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
#include <exception>
#include <functional>
#include <mutex>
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

// Whether a gzipped copy of `plainSize` bytes in `packedSize` is worth keeping beside it.
bool gzipPays(qint64 packedSize, qint64 plainSize) { return packedSize <= plainSize / 8 * 7; }

// `plain` gzipped in one call: at the default level, the same bytes as gzipFile makes of it.
QByteArray gzipBytes(const QByteArray& plain, int level = Z_DEFAULT_COMPRESSION)
{
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("派生文件写入失败。");
    const std::unique_ptr<z_stream, int (*)(z_stream*)> ending(&stream, deflateEnd);
    QByteArray packed(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(plain.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.constData()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(packed.data());
    stream.avail_out = static_cast<uInt>(packed.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("派生文件写入失败。");
    packed.truncate(static_cast<qsizetype>(stream.total_out));
    return packed;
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

void writeOutputFile(const DerivationRequestFile& request, const QString& name, const QByteArray& bytes)
{
    QFile file(QDir(request.outputFolder).filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error("派生文件写入失败。");
}

bool writeServedJson(const DerivationRequestFile& request, const QString& name, const QByteArray& bytes)
{
    writeOutputFile(request, name, bytes);
    const QByteArray packed = gzipBytes(bytes);
    if (!gzipPays(packed.size(), bytes.size()))
        return false;
    writeOutputFile(request, name + QStringLiteral(".gz"), packed);
    return true;
}

bool writeServedPacked(const DerivationRequestFile& request, const QString& name, const QByteArray& bytes)
{
    writeOutputFile(request, name, bytes);
    // Written once and sent to every viewer many times over: the smallest copy zlib makes.
    const QByteArray packed = gzipBytes(bytes, Z_BEST_COMPRESSION);
    if (packed.size() >= bytes.size())
        return false;
    writeOutputFile(request, name + QStringLiteral(".gz"), packed);
    return true;
}

void addOutputBytes(DerivationOutcome& outcome, const DerivationRequestFile& request, const QString& role,
                    const QString& name, const QString& contentType, const QByteArray& bytes)
{
    writeOutputFile(request, name, bytes);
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

bool writeGzippedCopy(const QString& outputFolder, const QString& name)
{
    const QString plain = QDir(outputFolder).filePath(name);
    const QString packed = plain + QStringLiteral(".gz");
    const qint64 size = gzipFile(plain, packed);
    if (size < 0)
        throw std::runtime_error("派生文件写入失败。");
    if (gzipPays(size, QFileInfo(plain).size()))
        return true;
    QFile::remove(packed);
    return false;
}

void compressServedFiles(DerivationOutcome& outcome, const QString& outputFolder)
{
    std::vector<QString> plainNames;
    for (const DerivedOutputFile& file : outcome.files)
        if (file.contentType == QLatin1String("application/json") && !outcome.gzipWeighed.count(file.file))
            plainNames.push_back(file.file);
    // A large preview has hundreds of frame pages: they are gzipped side by side.
    std::vector<char> kept(plainNames.size(), 0);
    runSideBySide(plainNames.size(), kGzipThreads,
                  [&](std::size_t i) { kept[i] = writeGzippedCopy(outputFolder, plainNames[i]) ? 1 : 0; });
    for (std::size_t i = 0; i < plainNames.size(); ++i)
        if (kept[i])
            outcome.gzipFiles[plainNames[i]] = plainNames[i] + QStringLiteral(".gz");
}

void runSideBySide(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work)
{
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::exception_ptr failure;
    const auto take = [&] {
        for (std::size_t i = next++; i < count; i = next++) {
            try {
                work(i);
            } catch (...) {
                const std::lock_guard lock(mutex);
                if (!failure)
                    failure = std::current_exception();
                next = count;
            }
        }
    };
    const std::size_t helpers = std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, threads), count);
    std::vector<std::thread> running;
    for (std::size_t t = 1; t < helpers; ++t) {
        try {
            running.emplace_back(take);
        } catch (const std::system_error&) {
            break; // the rest is done here
        }
    }
    take();
    for (std::thread& thread : running)
        thread.join();
    if (failure)
        std::rethrow_exception(failure);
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
