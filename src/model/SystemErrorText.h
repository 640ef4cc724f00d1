#pragma once

#include <QString>

#include <system_error>

class QFileDevice;
struct QJsonParseError;

namespace orvane {

// Why a file operation failed, in the interface's language (Chinese or English) whatever the
// system's own language: the common reasons (no such file, permission denied, no space left,
// read-only file system, is a folder, not a folder, file too large, busy for now, ...) have words of
// their own; any other error is named by its code, and the system's words for it go to the log.
// Safe from any thread.
QString systemErrorText(int error);
// As above for an error of the system or generic category (a std::system_error's code); an error
// of another category is named by its category and code, its message logged.
QString systemErrorText(const std::error_code& error);
// As above for a failed QFile, QSaveFile or other file device, whose error text Qt made from the
// system's error; a text of the program's own (a device of ours set it) is shown as it is, and
// any other text of Qt's gives way to the words of the device's error code, the text logged.
QString fileErrorText(const QFileDevice& file);

// The words of a common reason that a tool's message names in the system's own words ("...:
// No space left on device"); empty when it names none of them.
QString systemReasonIn(const QString& message);

// The steps of a save, each with its words: "无法创建 %1：%2" (Cannot create %1: %2), "无法写入 %1：%2",
// "无法完成保存 %1：%2" (Cannot commit %1 atomically: %2).
enum class SaveStep { Create, Write, Commit };
// A failed step of a save of `path`, with the reason, in the interface's language.
QString saveFailureText(SaveStep step, const QString& path, const QString& reason);

// A folder, device, pipe, socket or kernel file where a file to read or write was expected.
QString notARegularFileText();

// What a JSON parser found wrong (its error code), in the interface's language; the parser's own
// text goes to the log.
QString jsonErrorText(const QJsonParseError& error);

} // namespace orvane
