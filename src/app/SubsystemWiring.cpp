#include "app/SubsystemWiring.h"

#include "cloud/social/CloudCommunityWidget.h"
#include "cloud/social/CloudFriendChatDialog.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "generation/DirectionalEffectDialog.h"
#include "output/ControllerExportDialog.h"
#include "output/PaletteVideoGeneration.h"
#include "shell/FrameGeneratorDialogs.h"
#include "shell/MainWindow.h"
#include "workbench/Workbench.h"
#include "workbench/WorkbenchIcons.h"

#include <QVBoxLayout>

namespace orvane {

namespace {

// The community widget in the shape the workspace hosts.
class CommunityPage final : public CloudCommunityPage {
public:
    CommunityPage(std::shared_ptr<CloudClient> client, QWidget* parent) : CloudCommunityPage(parent)
    {
        setObjectName(QStringLiteral("CloudCommunityPage"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        widget_ = new CloudCommunityWidget(std::move(client), this);
        widget_->busyChanged = [this](bool busy) {
            if (busyChanged)
                busyChanged(busy);
        };
        widget_->contentChanged = [this] {
            if (contentChanged)
                contentChanged();
        };
        layout->addWidget(widget_);
    }

    void reset() override { widget_->reset(); }
    void showSection(const QString& key) override { widget_->showSection(key); }
    void setPrompter(std::function<Prompter&()> prompter) override { widget_->prompter = std::move(prompter); }

private:
    CloudCommunityWidget* widget_ = nullptr;
};

} // namespace

void wireCloudWorkspace()
{
    CloudWorkspaceHooks& hooks = cloudWorkspaceHooks();
    hooks.paintNamedIcon = paintNamedIcon;
    CloudFriendChatDialog::setIconPainter(paintNamedIcon);
    hooks.makeCommunityPage = [](std::shared_ptr<CloudClient> client, QWidget* parent) -> CloudCommunityPage* {
        return new CommunityPage(std::move(client), parent);
    };
}

void wireSubsystems(MainWindow& window)
{
    window.setFrameGeneratorFactory(makeFrameGeneratorDialog);
    DirectionalEffectDialog::setPaletteVideoRecipeMaker(createPaletteVideoRecipe);
    window.setControllerExporter(
        [&window](QWidget* parent, const ProjectDocument& document, int effectIndex, Prompter& prompter) {
            ControllerExportEnvironment environment;
            environment.english = window.workbench() && window.workbench()->isEnglish();
            showControllerExportDialog(parent, document, effectIndex, prompter, environment);
        });
    // The main window asks only while its workbench has a client.
    window.setCloudVideoPicker([&window](QWidget* parent, const QString& folder) {
        return window.workbench()->pickCloudVideo(parent, folder);
    });
    wireCloudWorkspace();
}

} // namespace orvane
