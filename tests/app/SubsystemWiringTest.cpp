/*
 * Checks that a main window passed through wireSubsystems really reaches its dialogs, cloud pages
 * and prompter, by triggering its actions and looking at what comes up. One fixture wires a plain
 * window; the other wires a window whose client talks to a test cloud service and puts the global
 * hooks back afterwards. Message boxes are replaced by a fake prompter that records them. Modal
 * dialogs block the call that opens them, so a test must arm a timer first and let it act on the
 * dialog from inside the dialog's own event loop.
 */
#include "app/SubsystemWiring.h"

#include "cloud/CloudClient.h"
#include "cloud/social/CloudCommunityWidget.h"
#include "cloud/social/SocialIcons.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "cloud/workspace/CloudWorkspaceHooks.h"
#include "generation/DirectionalEffectDialog.h"
#include "generation/FrameGenerationDialog.h"
#include "output/PaletteVideoGeneration.h"

#include "model/AnimationModel.h"
#include "model/ControllerCatalog.h"
#include "shell/MainWindow.h"
#include "support/FakePrompter.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"
#include "support/cloud/TestCloudSeeds.h"
#include "support/cloud/TestCloudService.h"
#include "workbench/Workbench.h"
#include "workbench/WorkbenchHooks.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>

namespace orvane {
namespace {

// The window is built without a cloud client, gets the fake prompter and is then wired, so a test
// starts with a fully connected window and an empty project.
class WiredWindow : public ::testing::Test {
protected:
    WiredWindow()
    {
        // The window takes ownership of the fake, so its address is kept before the move; the
        // pointer stays usable for as long as the window holds this prompter.
        auto fake = std::make_unique<test::FakePrompter>();
        prompter = fake.get();
        window.setPrompter(std::move(fake));
        wireSubsystems(window);
    }

    // Replaces the whole project in one edit through the session, so the window sees the change as
    // it would see any other edit. The returned nullopt tells the session that the edit has no
    // error to report.
    void load(const ProjectDocument& document)
    {
        QString error;
        ASSERT_TRUE(window.session().editDocument(
            QStringLiteral("load"),
            [&](ProjectDocument& doc) -> std::optional<std::string> {
                doc = document;
                return std::nullopt;
            },
            &error))
            << error.toStdString();
    }

    void exportControllers() { window.findChild<QAction*>(QStringLiteral("actionExportController"))->trigger(); }

    MainWindow window;
    test::FakePrompter* prompter = nullptr;
};

TEST_F(WiredWindow, TheControllerExportAnswersThroughTheWindowsPrompter)
{
    // Nothing has been loaded yet, so the export meets a project without controllers and has to
    // answer with a message.
    exportControllers();
    EXPECT_EQ(prompter->shown(), QStringList{QStringLiteral("暂时无法输出: 工程没有控制器。")});

    // The stale-capture box follows the interface language.
    ProjectDocument captured = test::documentWith({test::line(1, 1, 2)});
    captured.effects.push_back(test::heldEffect(1, 1, 1, 2));
    AnimationComposition composition;
    composition.id = "c1";
    composition.name = "c1";
    captured.editableAnimationAuthoring().compositions = {composition};
    // The capture source names the composition "c1" by its id, which is why that composition is
    // put into the document first.
    captured.effects[0].animationSource = AnimationCaptureSource{"c1", std::string(64, '0'), 1, 0, 1'000'000, 25, false};
    load(captured);
    window.workbench()->setEnglish(true);
    // Drops the message of the first export, so the comparison below sees the answer to the second
    // one alone.
    prompter->messages.clear();
    exportControllers();
    EXPECT_EQ(prompter->shown(),
              QStringList{QStringLiteral(
                  "Orvane: Light positions or sampling bounds changed. Recapture the affected effect before exporting.")});
}

TEST_F(WiredWindow, TheMenuOpensTheDialogOverTheWindow)
{
    ProjectDocument document = test::documentWith({test::line(1, 1, 2)});
    ControllerRecord controller = ControllerCatalog::load(QString::fromLatin1(kControllerCatalogResource))
                                      .createController("nx-c8", "nx-c8/ws2811/legacy");
    controller.portRoutes[0] = {1, 2};
    document.editableControllers().push_back(controller);
    document.effects.push_back(test::heldEffect(1, 1, 1, 2));
    load(document);

    // Filled in while the dialog is open and compared after it has closed; it stays null, and the
    // test fails, if no dialog came up.
    QWidget* parent = nullptr;
    QTimer look;
    look.setSingleShot(true);
    QObject::connect(&look, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        parent = dialog->parentWidget();
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    });
    // Must be armed before the export: the modal dialog holds that call until it closes, and the
    // zero timer fires in the dialog's event loop. Clicking Cancel there is what lets the call
    // return.
    look.start(0);
    exportControllers();
    EXPECT_EQ(parent, &window);
    EXPECT_TRUE(prompter->messages.empty());
}

TEST_F(WiredWindow, APaletteVideoOfADesignStartsFromTheDesignsOwnRecipe)
{
    const ProjectDocument design = test::documentWith({test::line(1, 1, 12)});
    const PaletteVideoRecipe expected = createPaletteVideoRecipe(design);
    // The dialog is never shown; it is a temporary that lives just long enough for its recipe to
    // be copied out.
    const PaletteVideoRecipe recipe = DirectionalEffectDialog(design, -1, *prompter, nullptr, true).paletteVideoRecipe();
    EXPECT_EQ(recipe.frameSize, expected.frameSize);
    EXPECT_EQ(recipe.bounds.width, expected.bounds.width);
    EXPECT_EQ(recipe.bounds.height, expected.bounds.height);

    // Without lamps the dialog keeps the default recipe rather than failing.
    EXPECT_EQ(DirectionalEffectDialog(ProjectDocument{}, -1, *prompter, nullptr, true).paletteVideoRecipe().frameSize,
              PaletteVideoRecipe{}.frameSize);
}

// Runs `step` on the next modal dialog of type T once it is up; the step may open further modal
// dialogs of its own.
template <typename T>
void onModal(std::function<void(T&)> step)
{
    // Lives on the heap because onModal returns long before the dialog appears.
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        // The cast gives null while another kind of dialog is on top, so a step for an inner
        // dialog keeps polling every 10 ms until that one is the active modal.
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped before the step runs, since the step may spin nested event loops in which a
        // running timer would fire again and start the step a second time.
        timer->stop();
        timer->deleteLater();
        step(*dialog);
    });
    timer->start();
}

// Waits for the picker's list and picks its first video, or cancels; records what it offered.
struct VideoPick {
    // Set to false to close the picker without choosing; the offered kinds are recorded either
    // way.
    bool accept = true;
    QStringList offeredKinds;
    bool openEnabled = false;

    void operator()(CloudWorkspaceDialog& picker)
    {
        // The list arrives while the event loop runs, so an idle picker with no items yet is not
        // taken as ready.
        ASSERT_TRUE(test::waitFor([&] { return !picker.isBusy() && !picker.items().isEmpty(); }));
        int videoRow = -1;
        for (qsizetype row = 0; row < picker.items().size(); ++row) {
            // A missing key at any level yields an empty string here, which is recorded but never
            // taken for a video.
            const QString kind =
                picker.items().at(row).toObject().value("current_version").toObject().value("kind").toString();
            offeredKinds << kind;
            // Keeps the first match: for the kinds image, video, video the row stays 1. The same
            // index then selects the table row, so the table must list the items in the order of
            // items().
            if (kind == QLatin1String("video") && videoRow < 0)
                videoRow = static_cast<int>(row);
        }
        if (!accept) {
            picker.reject();
            return;
        }
        ASSERT_GE(videoRow, 0);
        picker.findChild<QTableWidget*>(QStringLiteral("cloudContentTable"))->selectRow(videoRow);
        auto* open = picker.findChild<QPushButton*>(QStringLiteral("Cloud_open"));
        // Read before the click, because clicking a disabled button does nothing and the click may
        // close the picker.
        openEnabled = open->isEnabled();
        open->click();
    }
};

// The program over the seeded test service, signed in as its user.
class WiredCloudWindow : public ::testing::Test {
protected:
    // The service is seeded before the client is made, and the window shares that client with the
    // test, so signIn also signs in the window. The hooks were already saved by the member
    // initialisers, before wireSubsystems changes them.
    WiredCloudWindow()
    {
        test::seedManualRunContent(service, {QStringLiteral("tester"), QStringLiteral("pw")});
        client = std::make_shared<CloudClient>(service.baseAddress(), nullptr);
        window = std::make_unique<MainWindow>(nullptr, client);
        auto fake = std::make_unique<test::FakePrompter>();
        prompter = fake.get();
        window->setPrompter(std::move(fake));
        wireSubsystems(*window);
    }
    // The hooks are global and would otherwise carry this wiring into later tests.
    ~WiredCloudWindow() override
    {
        cloudWorkspaceHooks() = savedHooks;
        workbenchHooks() = savedWorkbenchHooks;
    }

    void signIn() { ASSERT_TRUE(client->login(QStringLiteral("tester"), QStringLiteral("pw")).isSuccess()); }

    // Opens the video sampling dialog, runs `pick` on the cloud chooser and hands back the path
    // field and the bytes of the file it names while the dialog is still open.
    std::pair<QString, QByteArray> sampleCloudVideo(VideoPick& pick)
    {
        // A marker that is not empty, so a test expecting an empty path fails if the dialog step
        // never ran.
        QString path = QStringLiteral("<not run>");
        QByteArray bytes;
        onModal<FrameGenerationDialog>([&](FrameGenerationDialog& dialog) {
            // Armed before the button is clicked, as the click returns after the picker has
            // closed; by then the path field holds the outcome.
            onModal<CloudWorkspaceDialog>([&](CloudWorkspaceDialog& picker) { pick(picker); });
            dialog.findChild<QPushButton*>(QStringLiteral("cloudVideoButton"))->click();
            path = dialog.findChild<QLineEdit*>(QStringLiteral("mediaInputPath"))->text();
            // With an empty path the open fails and the bytes stay empty.
            QFile file(path);
            if (file.open(QIODevice::ReadOnly))
                bytes = file.readAll();
            dialog.reject();
        });
        window->findChild<QAction*>(QStringLiteral("actionGenerateMedia"))->trigger();
        return {path, bytes};
    }

    CloudWorkspaceHooks savedHooks = cloudWorkspaceHooks();
    WorkbenchHooks savedWorkbenchHooks = workbenchHooks();
    // Declared before the client and the window, so it is destroyed after both and outlives their
    // use of it.
    test::TestCloudService service;
    std::shared_ptr<CloudClient> client;
    std::unique_ptr<MainWindow> window;
    test::FakePrompter* prompter = nullptr;
};

TEST_F(WiredCloudWindow, TheVideoSamplingDialogPicksACloudVideoIntoItsCacheFolder)
{
    signIn();
    VideoPick pick;
    const auto [path, bytes] = sampleCloudVideo(pick);
    // Only videos are offered, and the chosen one lands as "<folder>/<version id>/<name>" in
    // the sampling dialog's cache folder.
    EXPECT_EQ(pick.offeredKinds, QStringList{QStringLiteral("video")});
    EXPECT_TRUE(pick.openEnabled);
    const QString versionId = QStringLiteral("b2c3d4e5-f6a7-4b8c-9d0e-1f2a3b4c5d6e");
    EXPECT_TRUE(path.endsWith(QLatin1Char('/') + versionId + QStringLiteral("/sample.mp4"))) << path.toStdString();
    EXPECT_TRUE(path.startsWith(QDir::tempPath() + QLatin1Char('/'))) << path.toStdString();
    EXPECT_EQ(bytes, QByteArray("ORVANE-SEED-VIDEO"));
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join('\n').toStdString();

    // Cancelled: the field stays empty and nothing is downloaded.
    VideoPick cancel;
    cancel.accept = false;
    // Forgets the requests of the first, completed pick, whose download would otherwise be found
    // by the loop below.
    service.clearRequests();
    const auto [none, nothing] = sampleCloudVideo(cancel);
    EXPECT_TRUE(none.isEmpty());
    for (const test::CloudServiceRequest& request : service.requests())
        EXPECT_FALSE(request.path.contains(QLatin1String("/files/"))) << request.path.toStdString();
    // The picker is gone once it has answered.
    EXPECT_TRUE(window->findChildren<CloudWorkspaceDialog*>().isEmpty());
}

TEST_F(WiredCloudWindow, WithoutAPickerTheButtonAnswersWithTheFallback)
{
    // An empty picker replaces the one that wireSubsystems installed, so no cloud chooser opens
    // and the step in pick is not run.
    window->setCloudVideoPicker({});
    VideoPick pick;
    const auto [path, bytes] = sampleCloudVideo(pick);
    EXPECT_TRUE(path.isEmpty());
    EXPECT_EQ(prompter->shown(), QStringList{QStringLiteral("Orvane: 此功能尚未完成迁移。")});
}

TEST_F(WiredCloudWindow, TheWorkspaceGetsTheProgramsIconsAndTheCommunityWidget)
{
    const CloudWorkspaceHooks& hooks = cloudWorkspaceHooks();
    // Asserted rather than expected, because the next line calls it.
    ASSERT_TRUE(hooks.paintNamedIcon);
    EXPECT_FALSE(hooks.paintNamedIcon(QStringLiteral("chat"), QColor(Qt::white)).isNull());
    // The social pages draw with the same painter; the workbench hands the workspace the real
    // communications page.
    EXPECT_FALSE(socialIcon(QStringLiteral("chat"), QColor(Qt::white)).isNull());
    EXPECT_TRUE(workbenchHooks().makeCloudCommunications);

    QWidget host;
    CloudCommunityPage* page = makeCommunityPage(client, &host);
    auto* community = page->findChild<CloudCommunityWidget*>();
    ASSERT_NE(community, nullptr);
    // The section is set on the page but read from the widget inside it, which shows that the page
    // passes the call on.
    page->showSection(QStringLiteral("ledger"));
    EXPECT_EQ(community->currentSection(), QStringLiteral("ledger"));
    // A reset forgets the account's data, not the section the host chose.
    page->reset();
    EXPECT_EQ(community->currentSection(), QStringLiteral("ledger"));

    // The widget's busy state and changed content reach whoever hosts the page.
    QList<bool> busy;
    int changed = 0;
    page->busyChanged = [&busy](bool on) { busy << on; };
    page->contentChanged = [&changed] { ++changed; };
    // Raised directly on the widget, so the forwarding is tested without any cloud request.
    community->busyChanged(true);
    community->busyChanged(false);
    community->contentChanged();
    EXPECT_EQ(busy, (QList<bool>{true, false}));
    EXPECT_EQ(changed, 1);

    // The workspace's prompter reaches the widget's questions.
    EXPECT_FALSE(community->prompter);
    page->setPrompter([this]() -> Prompter& { return *prompter; });
    ASSERT_TRUE(community->prompter);
    // Comparing addresses shows that the widget reaches this very prompter and not another one.
    EXPECT_EQ(&community->prompter(), prompter);
}

} // namespace
} // namespace orvane
