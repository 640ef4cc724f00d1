/*
 * Turns failures of the system, of Qt file devices, of saves and of JSON parsing into sentences in
 * the interface's language. Error numbers are looked up in one table of common reasons. The
 * functions that start from a text first work back to a number and then use the same lookup, so
 * one cause reads the same whichever way it arrived. An error number without a row is logged in
 * the system's words, and the user sees only its code.
 */
#include "model/SystemErrorText.h"

#include "model/InterfaceLanguage.h"
#include "model/ShownText.h"

#include <QCoreApplication>
#include <QFileDevice>
#include <QJsonParseError>

#include <array>
#include <cerrno>
#include <cstring>

namespace orvane {

namespace {

// One errno value and its words. Where `qtText` is null, matching a text rests on the system's
// words alone.
struct Reason {
    int error;
    const char* chinese; // its English row is in the interface's text table
    const char* qtText;  // how Qt words the error itself, which its translation then may change; or null
};

// The first matching row wins when a text is searched, so order matters there; a lookup by number
// does not depend on it, as each code stands once. Related codes may share a sentence: ENOSPC and
// EDQUOT both read as a full disk. Keep the size equal to the number of rows: a larger one leaves
// zeroed entries, which error 0 would match with a null `chinese`.
constexpr std::array<Reason, 21> kReasons{{
    {ENOENT, "文件或文件夹不存在", "No such file or directory"},
    {EACCES, "没有访问权限", "Permission denied"},
    {EPERM, "没有访问权限", nullptr},
    {ENOSPC, "磁盘空间不足", "No space left on device"},
    {EDQUOT, "磁盘空间不足", nullptr},
    {EROFS, "文件系统为只读", nullptr},
    {EISDIR, "这是一个文件夹", nullptr},
    {ENOTDIR, "路径中的一部分不是文件夹", nullptr},
    {EFBIG, "文件过大", nullptr},
    {ENAMETOOLONG, "文件名过长", nullptr},
    {EAGAIN, "文件正被其他程序占用，请稍后再试", nullptr},
    {EBUSY, "文件正被其他程序占用，请稍后再试", nullptr},
    {ETXTBSY, "文件正被其他程序占用，请稍后再试", nullptr},
    {EMFILE, "打开的文件过多", "Too many open files"},
    {ENFILE, "打开的文件过多", nullptr},
    {EIO, "读写磁盘时出错", nullptr},
    {EEXIST, "文件已存在", nullptr},
    {ELOOP, "路径中的符号链接过多", nullptr},
    {ENXIO, "设备不存在或未连接", nullptr},
    {ENODEV, "设备不存在或未连接", nullptr},
    {ENOMEM, "内存不足", nullptr},
}};

// The result points into the constant table, so it stays valid and nobody frees it; null means
// that the error has no words of its own.
const Reason* reasonOf(int error)
{
    // EWOULDBLOCK is EAGAIN here.
    for (const Reason& reason : kReasons) {
        if (reason.error == error)
            return &reason;
    }
    return nullptr;
}

// The system's own words for `error`, which go to the log only.
QString systemWords(int error) { return QString::fromStdString(std::system_category().message(error)); }

// What a file device's error code means when its text names no error of the system.
QString fileDeviceErrorText(QFileDevice::FileError error)
{
    switch (error) {
    case QFileDevice::ReadError:
        return interfaceText("读取文件时出错");
    case QFileDevice::WriteError:
        return interfaceText("写入文件时出错");
    case QFileDevice::ResourceError:
        return interfaceText("系统资源不足（磁盘空间或内存）");
    case QFileDevice::OpenError:
        return interfaceText("无法打开文件");
    case QFileDevice::AbortError:
        return interfaceText("操作已中止");
    case QFileDevice::TimeOutError:
        return interfaceText("操作超时");
    case QFileDevice::RemoveError:
        return interfaceText("无法删除文件");
    case QFileDevice::RenameError:
        return interfaceText("无法重命名文件");
    case QFileDevice::PositionError:
        return interfaceText("无法定位到文件中的位置");
    case QFileDevice::ResizeError:
        return interfaceText("无法改变文件大小");
    case QFileDevice::PermissionsError:
        return interfaceText("无法更改文件权限");
    case QFileDevice::CopyError:
        return interfaceText("无法复制文件");
    case QFileDevice::FatalError:
    case QFileDevice::UnspecifiedError:
    case QFileDevice::NoError:
        // These three codes do not say which operation failed, so they share the general sentence
        // below, as would a value outside the enumeration.
        break;
    }
    return interfaceText("文件操作失败");
}

} // namespace

QString systemErrorText(int error)
{
    // ENOSPC finds its row and nothing is logged. EPIPE (32 on Linux) has none, so the log gets
    // the system's words and the user a sentence with code 32.
    if (const Reason* reason = reasonOf(error))
        return interfaceText(reason->chinese);
    qWarning("System error %d: %s", error, qUtf8Printable(systemWords(error)));
    return interfaceText("系统错误（代码 %1）").arg(error);
}

QString systemErrorText(const std::error_code& error)
{
    // On POSIX systems both categories carry errno values, so either number fits the table. A
    // number of another category may equal an errno by chance and must not be looked up.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return systemErrorText(error.value());
    qWarning("Error %s %d: %s", error.category().name(), error.value(), error.message().c_str());
    return interfaceText("内部错误（%1 代码 %2）").arg(QString::fromLatin1(error.category().name())).arg(error.value());
}

// Goes from the most exact match to the least: a row of the table, a text of the program's own,
// any other system error, and last the device's own coarse code.
QString fileErrorText(const QFileDevice& file)
{
    // The device keeps only a text: Qt's own wording for a few errors (translated when Qt's
    // translation is installed), the system's for the rest, or one of ours that a device of the
    // program set.
    const QString text = file.errorString();
    for (const Reason& reason : kReasons) {
        if (text == systemWords(reason.error))
            return systemErrorText(reason.error);
        // Qt's English wording is tried as well as its translation, since either may be what the
        // device holds.
        if (reason.qtText != nullptr
            && (text == QLatin1String(reason.qtText)
                || text == QCoreApplication::translate("QIODevice", reason.qtText)))
            return systemErrorText(reason.error);
    }
    // Such a text names no error number, so without this step it would be lost to the general
    // sentence at the end.
    if (hasTextRow(text))
        return shownText(text);
    // Linux error numbers lie below 256, and 0 means success. "Broken pipe" has no row above,
    // matches here at 32 and is then named by that code.
    for (int error = 1; error < 256; ++error) {
        if (text == systemWords(error))
            return systemErrorText(error);
    }
    qWarning("File error %d: %s", static_cast<int>(file.error()), qUtf8Printable(text));
    return fileDeviceErrorText(file.error());
}

QString systemReasonIn(const QString& message)
{
    // Looks for a part of the message, ignoring case, because a tool puts words of its own around
    // the reason. Table order decides, not the position in the message: one that holds both
    // "Permission denied" and "No such file or directory" gives the ENOENT sentence.
    for (const Reason& reason : kReasons) {
        if (message.contains(systemWords(reason.error), Qt::CaseInsensitive)
            || (reason.qtText != nullptr && message.contains(QLatin1String(reason.qtText), Qt::CaseInsensitive)))
            return systemErrorText(reason.error);
    }
    return QString();
}

QString saveFailureText(SaveStep step, const QString& path, const QString& reason)
{
    switch (step) {
    case SaveStep::Create:
        // Both places are filled in one call, so a path that itself contains "%2" stays as it is;
        // with two chained calls the reason would land inside the path.
        return interfaceText("无法创建 %1：%2").arg(path, reason);
    case SaveStep::Write:
        return interfaceText("无法写入 %1：%2").arg(path, reason);
    case SaveStep::Commit:
        break;
    }
    return interfaceText("无法完成保存 %1：%2").arg(path, reason);
}

QString notARegularFileText() { return interfaceText("不是普通文件"); }

QString jsonErrorText(const QJsonParseError& error)
{
    // The offset goes to the log only; the returned sentence names the kind of error but no
    // position.
    qWarning("JSON parse error at offset %d: %s", error.offset, qUtf8Printable(error.errorString()));
    switch (error.error) {
    case QJsonParseError::UnterminatedObject:
        return interfaceText("对象缺少结尾的右花括号");
    case QJsonParseError::MissingNameSeparator:
        return interfaceText("名称后缺少冒号");
    case QJsonParseError::UnterminatedArray:
        return interfaceText("数组缺少结尾的右方括号");
    case QJsonParseError::MissingValueSeparator:
        return interfaceText("两个值之间缺少逗号");
    case QJsonParseError::IllegalValue:
        return interfaceText("含有无法识别的值");
    case QJsonParseError::TerminationByNumber:
        return interfaceText("文本在数字中间结束");
    case QJsonParseError::IllegalNumber:
        return interfaceText("数字格式无效");
    case QJsonParseError::IllegalEscapeSequence:
        return interfaceText("字符串中的转义序列无效");
    case QJsonParseError::IllegalUTF8String:
        return interfaceText("字符串不是有效的 UTF-8 文本");
    case QJsonParseError::UnterminatedString:
        return interfaceText("字符串缺少结尾的引号");
    case QJsonParseError::MissingObject:
        return interfaceText("此处应为对象");
    case QJsonParseError::DeepNesting:
        return interfaceText("嵌套层数过多");
    case QJsonParseError::DocumentTooLarge:
        return interfaceText("文档过大");
    case QJsonParseError::GarbageAtEnd:
        return interfaceText("文档结束后还有多余内容");
    case QJsonParseError::NoError:
        break;
    }
    return interfaceText("无法解析");
}

} // namespace orvane
