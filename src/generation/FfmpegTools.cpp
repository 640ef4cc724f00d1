/*
 * Finds the bundled ffmpeg tools, builds the raw decoding command line and runs a tool as a child
 * process whose standard output goes to a consumer chunk by chunk. The run is one polling loop on
 * the calling thread that also watches for cancellation and timeouts and keeps the end of the
 * error output for the failure text. Every failure of a run is thrown, and the child is stopped on
 * the way out.
 */
#include "generation/FfmpegTools.h"

#include "generation/GeneratedFrames.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

// Thirty minutes for one run, however steadily it produces output.
constexpr qint64 kTotalTimeoutMs = 1'800'000;
// Limits error reading per pass, so a tool that writes many messages cannot keep the loop from
// draining its standard output.
constexpr int kErrorChunksPerPass = 8;

QString programDirectory()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Without an application object the running executable still tells where it lives.
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
}

void throwIfCancelled(const GenerationControl& control)
{
    if (control.isCancelled())
        raiseRuntimeError(QStringLiteral("已取消"));
}

// Keeps the newest bytes. With a limit of 100, a tail of 90 and a chunk of 30 make 120, and the
// oldest 20 are dropped.
void appendErrorTail(QByteArray& tail, const QByteArray& chunk)
{
    tail.append(chunk);
    if (tail.size() > kToolErrorTailBytes)
        tail.remove(0, tail.size() - kToolErrorTailBytes);
}

} // namespace

// Does nothing after a normal end; it matters when an exception leaves the run while the child is
// still working.
ToolChildStopper::~ToolChildStopper()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(kToolStopWaitMs);
    }
}

// Returns an empty text when the tool is not found. For the base /opt/app, ffprobe is looked up as
// /opt/app/tools/ffmpeg/ffprobe, and a symbolic link in its place is not accepted.
QString resolveFfmpegTool(const QString& toolName, const QString& baseDirectory)
{
    const QString base = baseDirectory.isEmpty() ? programDirectory() : baseDirectory;
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        return {};
#ifdef Q_OS_WIN
    const QString fileName = toolName + QStringLiteral(".exe");
#else
    const QString fileName = toolName;
#endif
    const QStringList candidates{QDir(base).filePath(QStringLiteral("tools/ffmpeg"))};
    for (const QString& folder : candidates) {
        const QFileInfo info(QDir(folder).filePath(fileName));
        if (info.isFile() && !info.isSymLink() && info.isExecutable())
            return info.canonicalFilePath();
    }
    return {};
}

QString ffmpegToolPath(const QString& baseDirectory)
{
    return resolveFfmpegTool(QStringLiteral("ffmpeg"), baseDirectory);
}

QString ffprobeToolPath(const QString& baseDirectory)
{
    return resolveFfmpegTool(QStringLiteral("ffprobe"), baseDirectory);
}

// The message is stored as UTF-8, so whoever catches it must read what() back with
// QString::fromUtf8.
void raiseRuntimeError(const QString& text) { throw std::runtime_error(text.toUtf8().toStdString()); }

// Returns normally if the tool exits with code 0 and leaves nothing but white space on its error
// output. The consumer runs on the calling thread, and an exception from it ends the run.
void runToolProcess(const QString& program, const QStringList& arguments, GenerationControl& control,
                    const ToolOutputConsumer& consumer)
{
    throwIfCancelled(control);

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setReadChannel(QProcess::StandardOutput);
    // A read-only open still leaves the child a stdin pipe; give it nothing to wait on.
    process.setStandardInputFile(QProcess::nullDevice());
    // Declared after the process and therefore destroyed before it, so the child is killed and
    // waited for while the QProcess still exists.
    ToolChildStopper stopper(process);
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(kToolStartTimeoutMs))
        raiseRuntimeError(QStringLiteral("内置视频组件启动失败，请重新安装完整Orvane。\n%1").arg(process.errorString()));

    QElapsedTimer idle;
    QElapsedTimer total;
    idle.start();
    total.start();
    QByteArray errorTail;

    // bytesAvailable and read follow the current read channel, so the channel is switched for the
    // loop and set back for the output code. The unbounded form is used once the child has ended
    // and can add nothing more.
    const auto readErrors = [&](bool bounded) {
        process.setReadChannel(QProcess::StandardError);
        for (int chunk = 0; (!bounded || chunk < kErrorChunksPerPass) && process.bytesAvailable() > 0; ++chunk) {
            if (bounded)
                throwIfCancelled(control);
            appendErrorTail(errorTail, process.read(kToolErrorChunkBytes));
        }
        process.setReadChannel(QProcess::StandardOutput);
    };

    for (;;) {
        throwIfCancelled(control);
        // The idle clock restarts with each chunk of standard output; error output does not count
        // as progress.
        if (idle.elapsed() > kToolIdleTimeoutMs || total.elapsed() > kTotalTimeoutMs)
            raiseRuntimeError(QStringLiteral("视频处理超时；没有写入任何动画帧。"));

        readErrors(true);
        while (process.bytesAvailable() > 0) {
            throwIfCancelled(control);
            const QByteArray chunk = process.read(kToolOutputChunkBytes);
            if (chunk.isEmpty())
                break;
            idle.restart();
            consumer(chunk);
        }

        if (process.state() != QProcess::NotRunning) {
            // Sleeps until output arrives or the poll time is over, so cancellation and timeouts
            // are looked at again even if the tool stays silent.
            process.waitForReadyRead(kToolPollMs);
            continue;
        }

        // Ended: deliver whatever output is still buffered before judging the run.
        readErrors(false);
        if (process.bytesAvailable() > 0)
            continue;

        throwIfCancelled(control);
        const QByteArray errorText = errorTail.trimmed();
        // Error text counts as failure even with exit code 0, which fits tools told to log errors
        // alone.
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0 || !errorText.isEmpty())
            raiseRuntimeError(QStringLiteral("视频解析／解码失败：%1").arg(QString::fromUtf8(errorText).trimmed()));
        return;
    }
}

// Position matters to ffmpeg: options before -i apply to the input, those after it to the output,
// which is why the caller's options come in three lists.
QStringList rawRgbaDecodeArguments(const QString& videoPath, const QStringList& inputOptions,
                                   const QStringList& filterOptions, const QStringList& outputOptions)
{
    // Passthrough keeps ffmpeg from duplicating or dropping frames to even out the rate, so the
    // output can be counted against the source frames. With noautorotate, frames arrive in their
    // stored orientation and the caller has to apply the rotation.
    return QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                       QStringLiteral("-xerror"), QStringLiteral("-nostdin"), QStringLiteral("-protocol_whitelist"),
                       QStringLiteral("file,pipe"), QStringLiteral("-noautorotate"), QStringLiteral("-threads"),
                       QStringLiteral("2")}
           + inputOptions + QStringList{QStringLiteral("-i"), videoPath} + filterOptions
           + QStringList{QStringLiteral("-map"), QStringLiteral("0:V:0"), QStringLiteral("-an"), QStringLiteral("-sn"),
                         QStringLiteral("-dn"), QStringLiteral("-fps_mode"), QStringLiteral("passthrough"),
                         QStringLiteral("-threads"), QStringLiteral("2")}
           + outputOptions
           + QStringList{QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                         QStringLiteral("rgba"), QStringLiteral("pipe:1")};
}

// Reads a fraction such as 30000/1001, about 29.97. Everything unusable gives 0: "25" has no
// slash, and "0/0" has a zero denominator.
double parseFrameRate(const QString& text)
{
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return 0.0;
    bool numeratorOk = false;
    bool denominatorOk = false;
    const double numerator = parts[0].trimmed().toDouble(&numeratorOk);
    const double denominator = parts[1].trimmed().toDouble(&denominatorOk);
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (!numeratorOk || !denominatorOk || !(denominator > 0.0))
        return 0.0;
    const double rate = numerator / denominator;
    return std::isfinite(rate) && rate > 0.0 ? rate : 0.0;
}

} // namespace orvane
