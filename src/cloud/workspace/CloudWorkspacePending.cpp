// Actions whose handlers are not there yet: each answers in the status line, naming the action in
// its tool tip, and sends nothing.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudText.h"
#include "model/ToolTipText.h"

#include <QLabel>
#include <QPushButton>

namespace orvane {

// Sets the status text first and then looks the button up by key. The keys passed by the methods
// below are the ones tried against actionButtons_, so each must match the key its button is stored
// under.
void CloudWorkspaceDialog::notYetAvailable(const QString& key)
{
    setStatus(translateCloudTextUtf8("此功能尚未完成迁移。"));
    // QHash and QMap give a null pointer for a key they do not hold, so an action without a button
    // still gets its status text and only the tool tip is skipped.
    if (const QPushButton* button = actionButtons_.value(key))
        statusLabel_->setToolTip(plainToolTip(button->text()));
}

void CloudWorkspaceDialog::openCloudProject()
{
    notYetAvailable(QStringLiteral("open"));
}

void CloudWorkspaceDialog::downloadVersion(const QString&, const QJsonObject&, bool package)
{
    // One handler serves two buttons; the flag only picks which button's text ends up in the tool
    // tip.
    notYetAvailable(package ? QStringLiteral("package") : QStringLiteral("download"));
}

void CloudWorkspaceDialog::versionHistory()
{
    notYetAvailable(QStringLiteral("history"));
}

void CloudWorkspaceDialog::upload(bool newVersion)
{
    notYetAvailable(newVersion ? QStringLiteral("version") : QStringLiteral("upload"));
}

void CloudWorkspaceDialog::preview()
{
    notYetAvailable(QStringLiteral("preview"));
}

void CloudWorkspaceDialog::editContent()
{
    notYetAvailable(QStringLiteral("edit"));
}

void CloudWorkspaceDialog::deleteOrRestore(bool restore)
{
    notYetAvailable(restore ? QStringLiteral("restore") : QStringLiteral("delete"));
}

void CloudWorkspaceDialog::showProfileCard()
{
    notYetAvailable(QStringLiteral("profileCard"));
}

} // namespace orvane
