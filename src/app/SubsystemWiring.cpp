/*
 * Connects parts of the program that do not know each other, by handing the main window and the
 * shared hook objects functions that make the concrete dialogs and pages. Wiring builds no page or
 * dialog; that happens when a hook is called, so a hook has to be set before its product is asked
 * for. The two page classes are adapters around a widget: calls from the workspace go down to the
 * widget, while its notices, and those of the contacts dock, go up through callbacks that the
 * workspace sets on the page.
 */
#include "app/SubsystemWiring.h"

#include "cloud/social/CloudCommunicationsWidget.h"
#include "cloud/social/CloudCommunityWidget.h"
#include "cloud/social/CloudContactsDock.h"
#include "cloud/social/SocialIcons.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "generation/DirectionalEffectDialog.h"
#include "output/ControllerExportDialog.h"
#include "output/PaletteVideoGeneration.h"
#include "shell/FrameGeneratorDialogs.h"
#include "shell/MainWindow.h"
#include "workbench/Workbench.h"
#include "workbench/WorkbenchHooks.h"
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
        // The page's own callback is looked up when the notice comes, not now: nobody can have set
        // it while the constructor still runs. It may also stay unset, hence the test; the same
        // holds for the callbacks below.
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
    // Hands on the function and not a Prompter, so the widget gets its prompter at the time it
    // calls.
    void setPrompter(std::function<Prompter&()> prompter) override { widget_->prompter = std::move(prompter); }

private:
    CloudCommunityWidget* widget_ = nullptr;
};

// The communications page in the shape the workspace hosts: the dock's peer requests and badge
// count reach the workspace through it.
class CommunicationsPage final : public CloudCommunicationsPage {
public:
    CommunicationsPage(ContactsController* contacts, InterconnectController* interconnect, CloudContactsDock* dock,
                       CloudInterconnectDialog* interconnectDialog, QWidget* parent)
        : CloudCommunicationsPage(parent)
    {
        setObjectName(QStringLiteral("CloudCommunicationsPage"));
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The page is the widget's parent and deletes it; the dock and the controllers come from
        // the caller and are only passed on.
        widget_ = new CloudCommunicationsWidget(contacts, interconnect, dock, interconnectDialog, this);
        layout->addWidget(widget_);
        connect(widget_, &CloudCommunicationsWidget::sectionRequested, this, [this](const QString& scope) {
            if (sectionRequested)
                sectionRequested(scope);
        });
        // The dock's requests reach the page directly, not by way of the widget. The dock is made
        // elsewhere and may outlive the page; with `this` as context the connection ends when the
        // page does.
        connect(dock, &CloudContactsDock::openConversation, this, [this](const QString& endpointId, int tabIndex) {
            if (peerRequested)
                peerRequested(endpointId, tabIndex);
        });
        connect(dock, &CloudContactsDock::notificationCountChanged, this, [this](qint64 count) {
            if (notificationCountChanged)
                notificationCountChanged(count);
        });
    }

    void openSection(const QString& scope) override { widget_->openSection(scope); }
    // The way down, opposite to peerRequested: a request from the dock goes up to the workspace,
    // which can then open the conversation here.
    void openConversation(const QString& endpointId, int tabIndex) override
    {
        widget_->openConversation(endpointId, tabIndex);
    }
    void refresh() override { widget_->refresh(); }

private:
    CloudCommunicationsWidget* widget_ = nullptr;
};

} // namespace

void wireCloudWorkspace()
{
    CloudWorkspaceHooks& hooks = cloudWorkspaceHooks();
    hooks.paintNamedIcon = paintNamedIcon;
    setSocialIconPainter(paintNamedIcon);
    // The maker captures nothing, so it does not depend on a particular window being alive. The
    // page belongs to `parent` by Qt's ownership; with a null parent the caller has to delete it.
    hooks.makeCommunityPage = [](std::shared_ptr<CloudClient> client, QWidget* parent) -> CloudCommunityPage* {
        return new CommunityPage(std::move(client), parent);
    };
    workbenchHooks().makeCloudCommunications =
        [](ContactsController* contacts, InterconnectController* interconnect, CloudContactsDock* dock,
           CloudInterconnectDialog* interconnectDialog, QWidget* parent) -> CloudCommunicationsPage* {
        return new CommunicationsPage(contacts, interconnect, dock, interconnectDialog, parent);
    };
}

void wireSubsystems(MainWindow& window)
{
    window.setFrameGeneratorFactory(makeFrameGeneratorDialog);
    // Set on the class, not on an instance, so it needs no dialog to exist yet.
    DirectionalEffectDialog::setPaletteVideoRecipeMaker(createPaletteVideoRecipe);
    // The window is captured by reference, so the function must not be called once the window is
    // gone.
    window.setControllerExporter(
        [&window](QWidget* parent, const ProjectDocument& document, int effectIndex, Prompter& prompter) {
            ControllerExportEnvironment environment;
            // Read at each export, so a language changed since the last one is followed. Without a
            // workbench `english` is false.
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
