#include "model/SystemErrorText.h"

#include "model/InterfaceLanguage.h"

#include <QCoreApplication>
#include <QFileDevice>

#include <array>
#include <cerrno>
#include <cstring>

namespace orvane {

namespace {

struct Reason {
    int error;
    const char* chinese;
    const char* english;
    const char* qtText; // how Qt words the error itself, which its translation then may change; or null
};

constexpr std::array<Reason, 13> kReasons{{
    {ENOENT, "文件或文件夹不存在", "No such file or folder", "No such file or directory"},
    {EACCES, "没有访问权限", "Permission denied", "Permission denied"},
    {EPERM, "没有访问权限", "Permission denied", nullptr},
    {ENOSPC, "磁盘空间不足", "No space left on the disk", "No space left on device"},
    {EDQUOT, "磁盘空间不足", "No space left on the disk", nullptr},
    {EROFS, "文件系统为只读", "Read-only file system", nullptr},
    {EISDIR, "这是一个文件夹", "It is a folder", nullptr},
    {ENOTDIR, "路径中的一部分不是文件夹", "A part of the path is not a folder", nullptr},
    {EFBIG, "文件过大", "File too large", nullptr},
    {ENAMETOOLONG, "文件名过长", "File name too long", nullptr},
    {EAGAIN, "文件正被其他程序占用，请稍后再试", "The file is in use by another program; try again later", nullptr},
    {EBUSY, "文件正被其他程序占用，请稍后再试", "The file is in use by another program; try again later", nullptr},
    {EMFILE, "打开的文件过多", "Too many open files", "Too many open files"},
}};

const Reason* reasonOf(int error)
{
    // EWOULDBLOCK is EAGAIN here.
    for (const Reason& reason : kReasons) {
        if (reason.error == error)
            return &reason;
    }
    return nullptr;
}

} // namespace

QString systemErrorText(int error)
{
    if (const Reason* reason = reasonOf(error))
        return interfaceText(reason->chinese, reason->english);
    return QString::fromStdString(std::system_category().message(error));
}

QString systemErrorText(const std::error_code& error)
{
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return systemErrorText(error.value());
    return QString::fromStdString(error.message());
}

QString fileErrorText(const QFileDevice& file)
{
    // The device keeps only a text: Qt's own wording for a few errors (translated when Qt's
    // translation is installed), the system's for the rest.
    const QString text = file.errorString();
    for (const Reason& reason : kReasons) {
        if (text == QString::fromStdString(std::system_category().message(reason.error)))
            return systemErrorText(reason.error);
        if (reason.qtText != nullptr
            && (text == QLatin1String(reason.qtText)
                || text == QCoreApplication::translate("QIODevice", reason.qtText)))
            return systemErrorText(reason.error);
    }
    return text;
}

QString systemReasonIn(const QString& message)
{
    for (const Reason& reason : kReasons) {
        const QString system = QString::fromStdString(std::system_category().message(reason.error));
        if (message.contains(system, Qt::CaseInsensitive)
            || (reason.qtText != nullptr && message.contains(QLatin1String(reason.qtText), Qt::CaseInsensitive)))
            return systemErrorText(reason.error);
    }
    return QString();
}

QString saveFailureText(SaveStep step, const QString& path, const QString& reason)
{
    switch (step) {
    case SaveStep::Create:
        return interfaceText("无法创建 %1：%2", "Cannot create %1: %2").arg(path, reason);
    case SaveStep::Write:
        return interfaceText("无法写入 %1：%2", "Cannot write %1: %2").arg(path, reason);
    case SaveStep::Commit:
        break;
    }
    return interfaceText("无法完成保存 %1：%2", "Cannot commit %1 atomically: %2").arg(path, reason);
}

QString notARegularFileText() { return interfaceText("不是普通文件", "Not a regular file"); }

} // namespace orvane
