#include "output/VideoExporter.h"

#include "generation/FfmpegTools.h"
#include "model/ProjectLimits.h"
#include "storage/DurableFile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>

namespace orvane {

namespace {

constexpr int kStartMs = 5000;
constexpr int kListingMs = 8000;
constexpr int kKillMs = 3000;
constexpr int kSliceMs = 200;
constexpr qint64 kStallMs = 30'000;
constexpr qint64 kFinishMs = 120'000;
constexpr qint64 kPipeBacklog = 1'048'576; // no more is queued while this much still waits
constexpr qint64 kWriteChunk = 65'536;
constexpr qint64 kCopyChunk = 1'048'576;
constexpr qint64 kMinEncodedBytes = 1024;
constexpr qsizetype kErrorTailBytes = 16'384;

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// 12 significant digits, shortest form: 25, 29.97, 12.
QString decimal(double value)
{
    return QString::number(value, 'g', 12);
}

bool matches(const QString& listing, const char* pattern)
{
    return QRegularExpression(QString::fromLatin1(pattern), QRegularExpression::MultilineOption)
        .match(listing)
        .hasMatch();
}

struct EncoderListing {
    bool started = false;
    bool finished = false; // within the time allowed; the child is stopped otherwise
    bool cleanExit = false;
    QString startError;
    QString text;
};

EncoderListing listEncoders(const QString& tool)
{
    EncoderListing listing;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(tool, {QStringLiteral("-hide_banner"), QStringLiteral("-encoders")}, QIODevice::ReadOnly);
    listing.started = process.waitForStarted(kStartMs);
    listing.finished = listing.started && process.waitForFinished(kListingMs);
    if (!listing.finished) {
        listing.startError = process.errorString();
        process.kill();
        process.waitForFinished(kKillMs);
        return listing;
    }
    listing.cleanExit = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    listing.text = QString::fromUtf8(process.readAllStandardOutput());
    return listing;
}

bool requestValid(quint64 frameCount, const VideoExportOptions& options, const VideoFrameSource& source)
{
    const auto side = [](std::int32_t value) {
        return value >= kMinVideoSide && value <= kMaxVideoSide && value % 2 == 0;
    };
    if (!source || frameCount < 1 || frameCount > kMaxVideoFrames || !side(options.width) || !side(options.height)
        || std::int64_t{options.width} * options.height > kMaxVideoPixels || !std::isfinite(options.fps)
        || options.fps < kMinVideoFps || options.fps > kMaxVideoFps)
        return false;
    const QFileInfo target(options.outputPath);
    return !options.outputPath.isEmpty() && target.absoluteDir().exists() && !target.isDir() && !target.isSymLink()
           && target.suffix().compare(QStringLiteral("mp4"), Qt::CaseInsensitive) == 0;
}

// One encode's child process, partial file and error tail; failures end through fail().
class EncodeRun {
public:
    EncodeRun(const VideoExportOptions& options, std::atomic<bool>* cancel, QString* error)
        : options_(options), cancel_(cancel), error_(error)
    {
    }

    bool run(quint64 frameCount, const VideoFrameSource& source, const VideoProgress& progress);

private:
    bool cancelled() const { return cancel_ && cancel_->load(); }
    void readErrors()
    {
        tail_ += process_.readAllStandardError();
        if (tail_.size() > kErrorTailBytes)
            tail_ = tail_.right(kErrorTailBytes);
    }
    bool fail(const QString& message);
    bool sendFrame(const QByteArray& frame, QElapsedTimer& stallClock, QString& failure);
    bool finish(QString& failure);
    bool commit(QString& failure);

    const VideoExportOptions& options_;
    std::atomic<bool>* cancel_;
    QString* error_;
    QProcess process_;
    QString partialPath_;
    QByteArray tail_;
};

bool EncodeRun::fail(const QString& message)
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(kKillMs);
    }
    readErrors();
    if (!partialPath_.isEmpty())
        QFile::remove(partialPath_);
    if (error_) {
        *error_ = message;
        if (!tail_.isEmpty())
            *error_ += QLatin1Char('\n') + QString::fromUtf8(tail_);
    }
    return false;
}

bool EncodeRun::sendFrame(const QByteArray& frame, QElapsedTimer& stallClock, QString& failure)
{
    qint64 sent = 0;
    while (sent < frame.size()) {
        if (cancelled()) {
            failure = text("已取消视频导出。");
            return false;
        }
        readErrors();
        if (process_.state() != QProcess::Running) {
            failure = text("视频编码器提前退出。");
            return false;
        }
        const qint64 waiting = process_.bytesToWrite();
        if (waiting >= kPipeBacklog) {
            process_.waitForBytesWritten(kSliceMs);
            readErrors();
            if (process_.bytesToWrite() < waiting)
                stallClock.restart();
        } else {
            const qint64 written = process_.write(frame.constData() + sent, std::min(kWriteChunk, frame.size() - sent));
            if (written < 0) {
                // A pipe closed by an encoder that has just exited reads as its exit.
                process_.waitForFinished(kSliceMs);
                readErrors();
                failure = process_.state() == QProcess::Running ? text("无法写入视频帧。")
                                                                : text("视频编码器提前退出。");
                return false;
            }
            if (written > 0) {
                sent += written;
                stallClock.restart();
            } else {
                process_.waitForBytesWritten(kSliceMs);
            }
        }
        if (stallClock.elapsed() > kStallMs) {
            failure = text("视频编码器连续30秒无进展。");
            return false;
        }
    }
    return true;
}

bool EncodeRun::finish(QString& failure)
{
    process_.closeWriteChannel();
    QElapsedTimer clock;
    clock.start();
    while (process_.state() != QProcess::NotRunning) {
        if (cancelled()) {
            failure = text("已取消视频导出。");
            return false;
        }
        process_.waitForFinished(kSliceMs);
        readErrors();
        if (process_.state() != QProcess::NotRunning && clock.elapsed() > kFinishMs) {
            failure = text("视频编码器结束超时。");
            return false;
        }
    }
    readErrors();
    // Frames still queued, or refused by a closed pipe, never reached an encoder that exited early.
    if (process_.bytesToWrite() > 0 || process_.error() == QProcess::WriteError) {
        failure = text("视频编码器提前退出。");
        return false;
    }
    if (process_.exitStatus() != QProcess::NormalExit || process_.exitCode() != 0) {
        failure = text("H.264/AAC 视频编码失败。");
        return false;
    }
    return true;
}

bool EncodeRun::commit(QString& failure)
{
    QFile partial(partialPath_);
    if (!partial.open(QIODevice::ReadOnly) || partial.size() < kMinEncodedBytes) {
        failure = text("编码结果无效或无法读取。");
        return false;
    }
    DurableFile target(options_.outputPath);
    if (!target.open(QIODevice::WriteOnly)) {
        failure = text("无法创建视频文件：%1").arg(target.errorString());
        return false;
    }
    // An uncommitted save file leaves the target as it was when it goes out of scope.
    for (;;) {
        if (cancelled()) {
            failure = QStringLiteral("Canceled video export.");
            return false;
        }
        const QByteArray chunk = partial.read(kCopyChunk);
        if (chunk.isEmpty()) {
            if (partial.error() != QFileDevice::NoError || !partial.atEnd()) {
                failure = text("读取编码结果失败。");
                return false;
            }
            break;
        }
        if (target.write(chunk) != chunk.size()) {
            failure = text("写入视频文件失败：%1").arg(target.errorString());
            return false;
        }
    }
    if (!target.commit()) {
        failure = text("保存视频文件失败：%1").arg(target.errorString());
        return false;
    }
    partial.close();
    QFile::remove(partialPath_);
    return true;
}

bool EncodeRun::run(quint64 frameCount, const VideoFrameSource& source, const VideoProgress& progress)
{
    const auto direct = [this](const QString& message) {
        if (error_)
            *error_ = message;
        return false;
    };
    const QString tool = videoEncoderToolLocator() ? videoEncoderToolLocator()() : QString();
    const QFileInfo target(options_.outputPath);
    const QString partialPath = target.absoluteDir().filePath(
        QStringLiteral(".%1.%2.partial.mp4")
            .arg(target.completeBaseName(), QUuid::createUuid().toString(QUuid::WithoutBraces)));

    const EncoderListing listing = listEncoders(tool);
    if (!listing.finished)
        return direct(text("无法确认 H.264 编码器。"));
    const QString encoder = pickH264Encoder(listing.text);
    if (encoder.isEmpty())
        return direct(text("H.264 编码器不可用。"));

    try {
        partialPath_ = partialPath;
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(tool, buildEncoderArguments(options_, static_cast<int>(frameCount), encoder, partialPath_),
                       QIODevice::ReadWrite);
        if (!process_.waitForStarted(kStartMs))
            return fail(text("启动视频编码失败：%1").arg(process_.errorString()));

        const auto width = static_cast<qsizetype>(options_.width);
        const auto height = static_cast<qsizetype>(options_.height);
        const qsizetype rowBytes = width * 3;
        QByteArray frame(rowBytes * height, Qt::Uninitialized);
        QElapsedTimer stallClock;
        stallClock.start();
        QString failure;
        for (quint64 i = 0; i < frameCount; ++i) {
            if (cancelled())
                return fail(text("已取消视频导出。"));
            const QImage image = source(i).convertToFormat(QImage::Format_RGB888);
            if (image.isNull() || image.width() != options_.width || image.height() != options_.height)
                return fail(text("视频帧像素步长无效。"));
            // Image lines are padded to 4-byte multiples; the pipe takes them packed.
            for (int y = 0; y < options_.height; ++y)
                std::memcpy(frame.data() + rowBytes * y, image.constScanLine(y), static_cast<std::size_t>(rowBytes));
            if (!sendFrame(frame, stallClock, failure))
                return fail(failure);
            if (progress)
                progress(static_cast<int>(i + 1), static_cast<int>(frameCount));
        }
        if (!finish(failure) || !commit(failure))
            return fail(failure);
        return true;
    } catch (const std::exception& exception) {
        return fail(QString::fromUtf8(exception.what()));
    }
}

} // namespace

std::function<QString()>& videoEncoderToolLocator()
{
    static std::function<QString()> locator = [] { return ffmpegToolPath(); };
    return locator;
}

QString pickH264Encoder(const QString& listing)
{
    static const char* const kChoices[][2] = {
        {"(?m)^\\s*V\\S*\\s+libx264\\s", "libx264"},
        {"(?m)^\\s*V\\S*\\s+libopenh264\\s", "libopenh264"},
        {"(?m)^\\s*V\\S*\\s+h264_videotoolbox\\s", "h264_videotoolbox"},
    };
    for (const auto& choice : kChoices)
        if (matches(listing, choice[0]))
            return QString::fromLatin1(choice[1]);
    return QString();
}

QString probeVideoEncoders(bool requireAac)
{
    const QString tool = videoEncoderToolLocator() ? videoEncoderToolLocator()() : QString();
    if (tool.isEmpty())
        return text("未找到随程序提供的视频编码组件。");
    const EncoderListing listing = listEncoders(tool);
    if (!listing.started)
        return text("无法启动视频编码组件：%1").arg(listing.startError);
    if (!listing.finished)
        return text("查询视频编码器超时。");
    if (!listing.cleanExit)
        return text("无法查询视频编码器。");
    if (pickH264Encoder(listing.text).isEmpty())
        return text("当前视频组件不支持 H.264 编码。");
    if (requireAac && !matches(listing.text, "(?m)^\\s*A\\S*\\s+aac\\s"))
        return text("当前视频组件不支持 AAC 音频编码。");
    return QString();
}

QStringList buildEncoderArguments(const VideoExportOptions& options, int frameCount, const QString& encoder,
                                  const QString& partialPath)
{
    const bool music = !options.musicFile.isEmpty();
    const double duration = frameCount / options.fps;
    QStringList arguments{QStringLiteral("-hide_banner"),
                          QStringLiteral("-loglevel"),
                          QStringLiteral("error"),
                          QStringLiteral("-f"),
                          QStringLiteral("rawvideo"),
                          QStringLiteral("-pix_fmt"),
                          QStringLiteral("rgb24"),
                          QStringLiteral("-s:v"),
                          QStringLiteral("%1x%2").arg(options.width).arg(options.height),
                          QStringLiteral("-r"),
                          decimal(options.fps),
                          QStringLiteral("-i"),
                          QStringLiteral("pipe:0")};
    if (music) {
        if (options.loopMusic)
            arguments << QStringLiteral("-stream_loop") << QStringLiteral("-1");
        // Absolute and marked as a plain file, so no part of a file name is read as a protocol.
        arguments << QStringLiteral("-i") << QStringLiteral("file:") + QFileInfo(options.musicFile).absoluteFilePath();
    }
    arguments << QStringLiteral("-map") << QStringLiteral("0:v:0");
    if (music)
        arguments << QStringLiteral("-map") << QStringLiteral("1:a:0");
    arguments << QStringLiteral("-c:v") << encoder;
    if (encoder == QLatin1String("libx264")) {
        arguments << QStringLiteral("-preset") << QStringLiteral("medium") << QStringLiteral("-crf")
                  << (options.highQuality ? QStringLiteral("20") : QStringLiteral("26"));
    } else {
        const double base = std::max(double(options.width) * options.height * options.fps * 0.06, 500000.0);
        arguments << QStringLiteral("-b:v") << QString::number(std::llround(options.highQuality ? base * 2 : base));
        if (encoder == QLatin1String("h264_videotoolbox"))
            arguments << QStringLiteral("-allow_sw") << QStringLiteral("1") << QStringLiteral("-realtime")
                      << QStringLiteral("0");
        else
            arguments << QStringLiteral("-allow_skip_frames") << QStringLiteral("0");
        arguments << QStringLiteral("-g") << QString::number(std::max<long long>(1, std::llround(2 * options.fps)));
    }
    if (!music) {
        arguments << QStringLiteral("-an");
    } else {
        const QString filter = QStringLiteral("volume=%1,adelay=%2:all=1,apad,atrim=duration=%3,asetpts=N/SR/TB")
                                   .arg(decimal(options.musicVolume))
                                   .arg(std::llround(options.musicDelaySeconds * 1000))
                                   .arg(decimal(duration));
        arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-profile:a")
                  << QStringLiteral("aac_low") << QStringLiteral("-b:a") << QStringLiteral("128k")
                  << QStringLiteral("-ar") << QString::number(options.audioSampleRate) << QStringLiteral("-ac")
                  << QStringLiteral("2") << QStringLiteral("-af") << filter << QStringLiteral("-t")
                  << decimal(duration);
    }
    arguments << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p");
    if (!music)
        arguments << QStringLiteral("-frames:v") << QString::number(frameCount);
    arguments << QStringLiteral("-movflags") << QStringLiteral("+faststart") << QStringLiteral("-y") << partialPath;
    return arguments;
}

bool VideoExporter::encodeMp4(quint64 frameCount, const VideoExportOptions& options, const VideoFrameSource& source,
                              std::atomic<bool>* cancel, const VideoProgress& progress, QString* error)
{
    if (!requestValid(frameCount, options, source)) {
        if (error)
            *error = QStringLiteral("Invalid video frame count, dimensions, FPS or output path.");
        return false;
    }
    if (options.audioSampleRate != 44100 && options.audioSampleRate != 48000) {
        if (error)
            *error = QStringLiteral("Audio sample rate must be 44100 or 48000 Hz.");
        return false;
    }
    if (const QString problem = probeVideoEncoders(!options.musicFile.isEmpty()); !problem.isEmpty()) {
        if (error)
            *error = problem;
        return false;
    }
    EncodeRun run(options, cancel, error);
    return run.run(frameCount, source, progress);
}

} // namespace orvane
