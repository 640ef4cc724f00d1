#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class QProcess;

namespace orvane {

struct GenerationControl;

// Kills a tool child that is still running when a run leaves early, whatever the reason, and waits
// up to kToolStopWaitMs for it.
class ToolChildStopper {
public:
    explicit ToolChildStopper(QProcess& process) : process_(process) {}
    ~ToolChildStopper();
    ToolChildStopper(const ToolChildStopper&) = delete;
    ToolChildStopper& operator=(const ToolChildStopper&) = delete;

private:
    QProcess& process_;
};

// The canonical path of `toolName` ("ffmpeg" or "ffprobe") in "tools/ffmpeg" under
// `baseDirectory` (empty: the program's own folder); empty when the tool is missing, a link, not
// executable, or the base directory is relative. Looks at the file system on every call.
QString resolveFfmpegTool(const QString& toolName, const QString& baseDirectory = QString());
QString ffmpegToolPath(const QString& baseDirectory = QString());
QString ffprobeToolPath(const QString& baseDirectory = QString());

// Throws std::runtime_error carrying the UTF-8 bytes of `text`.
[[noreturn]] void raiseRuntimeError(const QString& text);

using ToolOutputConsumer = std::function<void(const QByteArray& chunk)>;

// Runs one tool to its end, handing every chunk of its standard output to `consumer` in order.
// Returns only when the tool exited with 0 and wrote nothing to standard error; otherwise, and on
// cancel or a time-out, throws through raiseRuntimeError after stopping the child. Exceptions
// from `consumer` pass through unchanged. The arguments are never logged: they may name a
// private file or hold an address.
void runToolProcess(const QString& program, const QStringList& arguments, GenerationControl& control,
                    const ToolOutputConsumer& consumer);

// Limits every ffmpeg child of the program shares.
inline constexpr int kToolStartTimeoutMs = 5'000;
inline constexpr int kToolStopWaitMs = 3'000;
inline constexpr qint64 kToolIdleTimeoutMs = 30'000;
inline constexpr int kToolPollMs = 25;
inline constexpr qsizetype kToolErrorTailBytes = 32'768;
inline constexpr qint64 kToolErrorChunkBytes = 16'384;
inline constexpr qint64 kToolOutputChunkBytes = 65'536;

// ffmpeg's arguments that decode the first video stream of `videoPath`, unturned, into raw RGBA
// frames on standard output. `inputOptions` come before the input, `filterOptions` right after
// it, `outputOptions` just before the raw format.
QStringList rawRgbaDecodeArguments(const QString& videoPath, const QStringList& inputOptions = {},
                                   const QStringList& filterOptions = {}, const QStringList& outputOptions = {});

// "num/den" as a rate; 0 for anything else or a result that is not finite and positive.
double parseFrameRate(const QString& text);

} // namespace orvane
