/*
 * Gives the workspace its replaceable parts through one process-wide set of hooks and supplies
 * what happens when a hook is unset. For the community page the hook is asked first; if it is
 * unset or returns null, a page holding a single label takes its place, so callers get an object
 * they can reset and switch either way. Preview URLs take the same route, with the desktop
 * services as the fallback.
 */
#include "cloud/workspace/CloudWorkspaceHooks.h"

#include "cloud/CloudText.h"

#include <QDesktopServices>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

namespace orvane {

namespace {

class CommunityStandIn final : public CloudCommunityPage {
public:
    explicit CommunityStandIn(QWidget* parent) : CloudCommunityPage(parent)
    {
        setObjectName(QStringLiteral("cloudCommunityStandIn"));
        auto* layout = new QVBoxLayout(this);
        auto* label = new QLabel(translateCloudTextUtf8("此功能尚未完成迁移。"), this);
        label->setObjectName(QStringLiteral("CloudMuted"));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    }

    void reset() override {}
    void showSection(const QString&) override {}
};

} // namespace

CloudCommunityPage::CloudCommunityPage(QWidget* parent) : QWidget(parent) {}

CloudCommunityPage::~CloudCommunityPage() = default;

void CloudCommunityPage::setPrompter(std::function<Prompter&()>) {}

CloudCommunicationsPage::CloudCommunicationsPage(QWidget* parent) : QWidget(parent) {}

CloudCommunicationsPage::~CloudCommunicationsPage() = default;

CloudWorkspaceHooks& cloudWorkspaceHooks()
{
    // Built on the first call and shared from then on; the reference lets callers assign hooks in
    // place.
    static CloudWorkspaceHooks hooks;
    return hooks;
}

CloudCommunityPage* makeCommunityPage(std::shared_ptr<CloudClient> client, QWidget* parent)
{
    if (const auto& make = cloudWorkspaceHooks().makeCommunityPage) {
        if (CloudCommunityPage* page = make(std::move(client), parent))
            return page;
    }
    return new CommunityStandIn(parent);
}

bool openCloudPreviewUrl(const QUrl& url)
{
    if (const auto& open = cloudWorkspaceHooks().openUrl)
        return open(url);
    return QDesktopServices::openUrl(url);
}

} // namespace orvane
