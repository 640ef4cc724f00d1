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
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

constexpr qint64 kErrorTailBytes = 16'384;
// What the end of a run needs after its last tool: writing the manifest and the files it lists.
constexpr std::chrono::milliseconds kRunReserve{5000};
constexpr std::chrono::milliseconds kShortestToolRun{1000};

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
    for (const DerivedOutputFile& file : files)
        list.append(QJsonObject{{QStringLiteral("role"), file.role},
                                {QStringLiteral("file"), file.file},
                                {QStringLiteral("content_type"), file.contentType}});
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
