// The overview page and the presence of the members on screen.

#include "cloud/workspace/CloudWorkspaceDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudDashboardWidget.h"

#include <QLabel>

namespace orvane {

void CloudWorkspaceDialog::refreshOverview()
{
    overviewData_ = QJsonObject();
    overviewSelection_ = QJsonObject();
    if (!client_->isLoggedIn()) {
        dashboard_->showMessage(translateCloudTextUtf8("欢迎使用 Orvane 云工作台"),
                                translateCloudTextUtf8("登录后查看工作概览、空间用量和作品管理。也可以从左侧浏览公共资源。"));
        setStatus(translateCloudTextUtf8("点击右上角“登录账号”登录，或选择“公共资源”。"));
        updateActions();
        return;
    }
    dashboard_->showMessage(translateCloudTextUtf8("工作台概览"), translateCloudTextUtf8("正在读取云端统计…"));
}

void CloudWorkspaceDialog::refreshPresence() {}

} // namespace orvane
