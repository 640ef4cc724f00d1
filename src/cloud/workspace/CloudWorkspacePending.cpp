// Actions whose handlers are not there yet: each answers in the status line, naming the action in
// its tool tip, and sends nothing.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudText.h"
#include "model/ToolTipText.h"

#include <QLabel>
#include <QPushButton>

namespace orvane {

void CloudWorkspaceDialog::notYetAvailable(const QString& key)
{
    setStatus(translateCloudTextUtf8("此功能尚未完成迁移。"));
    if (const QPushButton* button = actionButtons_.value(key))
        statusLabel_->setToolTip(plainToolTip(button->text()));
}

void CloudWorkspaceDialog::shareContent()
{
    notYetAvailable(QStringLiteral("share"));
}

void CloudWorkspaceDialog::editMember()
{
    notYetAvailable(QStringLiteral("memberProfile"));
}

void CloudWorkspaceDialog::setMemberActive()
{
    notYetAvailable(QStringLiteral("memberState"));
}

void CloudWorkspaceDialog::deleteMember()
{
    notYetAvailable(QStringLiteral("memberDelete"));
}

void CloudWorkspaceDialog::review(bool approve)
{
    notYetAvailable(approve ? QStringLiteral("approve") : QStringLiteral("reject"));
}

void CloudWorkspaceDialog::assignUser()
{
    notYetAvailable(QStringLiteral("assign"));
}

void CloudWorkspaceDialog::assignBoards()
{
    notYetAvailable(QStringLiteral("boards"));
}

void CloudWorkspaceDialog::setBoardAllocationPermission()
{
    notYetAvailable(QStringLiteral("boardAllocation"));
}

void CloudWorkspaceDialog::createInvitation()
{
    notYetAvailable(QStringLiteral("invite"));
}

void CloudWorkspaceDialog::editGroup(bool create)
{
    notYetAvailable(create ? QStringLiteral("group") : QStringLiteral("edit"));
}

void CloudWorkspaceDialog::showDetails()
{
    notYetAvailable(QStringLiteral("details"));
}

void CloudWorkspaceDialog::showProfileCard()
{
    notYetAvailable(QStringLiteral("profileCard"));
}

} // namespace orvane
