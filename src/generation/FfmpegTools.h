#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace orvane {

struct GenerationControl;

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

// "num/den" as a rate; 0 for anything else or a result that is not finite and positive.
double parseFrameRate(const QString& text);

} // namespace orvane
