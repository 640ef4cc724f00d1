// Action availability, dispatch, the theme and the thumbnails. The first bodies here keep the
// window usable while the actions themselves are not there yet.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudText.h"

#include <QPushButton>

namespace orvane {

void CloudWorkspaceDialog::updateActions()
{
    for (QPushButton* button : std::as_const(actionButtons_))
        button->setEnabled(!busy_);
}

void CloudWorkspaceDialog::handleAction(const QString&)
{
    setStatus(translateCloudTextUtf8("此功能尚未完成迁移。"));
}

void CloudWorkspaceDialog::editProfile()
{
    handleAction(QStringLiteral("profile"));
}

void CloudWorkspaceDialog::showActionMenu(const QPoint&) {}

void CloudWorkspaceDialog::activateItem() {}

void CloudWorkspaceDialog::applyTheme() {}

void CloudWorkspaceDialog::loadThumbnails() {}

} // namespace orvane
