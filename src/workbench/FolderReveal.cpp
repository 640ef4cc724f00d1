/*
 * Shows a file in the desktop's file manager, first by a D-Bus request that can select the file,
 * then by opening its folder. The call blocks its thread while it waits for an answer.
 */
#include "workbench/FolderReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace orvane {

namespace {

constexpr int kFileManagerTimeoutMs = 3000;

bool askFileManager(const QString& absolutePath)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(absolutePath).toString()} << QString();
    // Waits at most three seconds. A timeout or a missing service comes back as an error message,
    // not a reply, and so leads to the fallback.
    const QDBusMessage reply = bus.call(call, QDBus::Block, kFileManagerTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

std::uint32_t revealFileInFolder(const QString& absolutePath)
{
    if (askFileManager(absolutePath))
        return 0;
    const QString folder = QFileInfo(absolutePath).absolutePath();
    return QDesktopServices::openUrl(QUrl::fromLocalFile(folder)) ? 0 : kRevealFailedCode;
}

} // namespace orvane
