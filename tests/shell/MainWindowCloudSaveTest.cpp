// The main window's save when the workbench's cloud client is signed in: the save dialog comes
// first, and the cloud copy opens in the design workspace. Against the local test cloud service.

#include "cloud/ProjectSaveDialog.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "storage/ProjectFile.h"
#include "support/FakePrompter.h"
#include "support/NamedChild.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/CloudTransferData.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "support/cloud/ServerSeedsWorkspace.h"
#include "support/StatusLine.h"
#include "workbench/Workbench.h"

#include <QAction>
#include <QApplication>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTimer>

namespace orvane::test {
namespace {

// Gives each test a signed-in client, one board to upload to and a main window whose project has
// three lamps and is not yet saved. Saving opens a modal dialog that blocks the test, so the
// answer is armed with whenTheDialogOpens before the action is triggered.
class CloudSave : public CloudServiceTest {
protected:
    void SetUp() override
    {
        // Comes first because the client and the board below need the running service.
        CloudServiceTest::SetUp();
        // Makes QStandardPaths hand out test locations instead of the user's own before the window
        // is built.
        QStandardPaths::setTestModeEnabled(true);
        client_.reset(makeClient().release());
        signIn(*client_, {}, QJsonObject{{"can_upload", true}});
        addBoard(service().server(), board_, "工程", true);
        window_ = std::make_unique<MainWindow>(nullptr, client_);
        auto prompter = std::make_unique<FakePrompter>();
        // The window takes ownership two lines down, so the plain pointer for scripting answers is
        // taken now. It is valid as long as the window lives.
        prompter_ = prompter.get();
        window_->setPrompter(std::move(prompter));
        ASSERT_TRUE(window_->session().editDocument("lamps", [](ProjectDocument& document) -> std::optional<std::string> {
            document = documentWith({line(1, 1, 3)});
            return std::nullopt;
        }));
    }

    void TearDown() override
    {
        // The window uses the client, so it goes before the base class takes the service down.
        window_.reset();
        CloudServiceTest::TearDown();
    }

    // Runs `act` on the save dialog once it is shown modally; records that it was shown.
    void whenTheDialogOpens(std::function<void(ProjectSaveDialog&)> act)
    {
        // Parented to the window, so a timer whose dialog never appeared goes away with it. It
        // ticks inside the dialog's own event loop.
        auto* timer = new QTimer(window_.get());
        QObject::connect(timer, &QTimer::timeout, timer, [this, timer, act] {
            // Null both when no modal window is up and when it is a different one; the timer then
            // simply tries again.
            auto* dialog = qobject_cast<ProjectSaveDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            // Stopped before `act` runs, because `act` may turn the event loop itself, as the
            // cloud test does, and a further tick would run it a second time.
            timer->stop();
            timer->deleteLater();
            ++dialogsShown_;
            act(*dialog);
        });
        timer->start(5);
    }

    static void chooseLocal(ProjectSaveDialog& dialog)
    {
        // Submits without touching the radio buttons, so it relies on the local choice being the
        // one preselected.
        namedChild<QPushButton>(dialog, "projectSaveSubmit")->click();
    }

    std::shared_ptr<CloudClient> client_;
    std::unique_ptr<MainWindow> window_;
    FakePrompter* prompter_ = nullptr;
    QTemporaryDir folder_;
    int dialogsShown_ = 0;
    const QString board_ = newUuid();
};

TEST_F(CloudSave, TheLocalChoiceSavesLikeASignedOutSave)
{
    prompter_->files = {folder_.filePath("show")};
    whenTheDialogOpens(chooseLocal);
    window_->form().actionSave->trigger();
    EXPECT_EQ(dialogsShown_, 1);
    EXPECT_TRUE(QFile::exists(folder_.filePath("show.vdx")));
    EXPECT_FALSE(window_->session().isModified());
    EXPECT_EQ(test::statusLine(*window_), "工程已原子保存到 " + folder_.filePath("show.vdx"));

    // With a project path the local choice writes straight to it.
    ASSERT_TRUE(window_->session().editDocument("edit", [](ProjectDocument& document) -> std::optional<std::string> {
        document.editableGraphs().push_back(line(2, 10, 1, 0, 4));
        return std::nullopt;
    }));
    // A second local save must not ask for a file name, so the number of prompts has to stay where
    // it is now.
    const auto asked = prompter_->inputs.size();
    // Armed again for each save, since the timer stops after one dialog.
    whenTheDialogOpens(chooseLocal);
    window_->form().actionSave->trigger();
    EXPECT_EQ(dialogsShown_, 2);
    EXPECT_EQ(prompter_->inputs.size(), asked);
    EXPECT_FALSE(window_->session().isModified());

    // Closing the dialog saves nothing.
    ASSERT_TRUE(window_->session().editDocument("edit", [](ProjectDocument& document) -> std::optional<std::string> {
        document.editableGraphs().push_back(line(3, 20, 1, 0, 8));
        return std::nullopt;
    }));
    whenTheDialogOpens([](ProjectSaveDialog& dialog) { dialog.reject(); });
    // Save As passes through the same dialog, and rejecting it leaves the edit unsaved.
    window_->form().actionSaveAs->trigger();
    EXPECT_EQ(dialogsShown_, 3);
    EXPECT_TRUE(window_->session().isModified());
}

TEST_F(CloudSave, TheCloudChoiceUploadsAtTheWorkbenchRate)
{
    // The rate set here has to arrive at the server as the work's "fps" metadata.
    window_->findChild<QDoubleSpinBox*>("WorkbenchPlaybackFps")->setValue(30);
    whenTheDialogOpens([](ProjectSaveDialog& dialog) {
        namedChild<QRadioButton>(dialog, "projectSaveCloud")->setChecked(true);
        auto* save = namedChild<QPushButton>(dialog, "projectSaveSubmit");
        // click() does nothing on a disabled button, so the click has to wait until the dialog
        // allows a submit.
        ASSERT_TRUE(waitFor([&] { return save->isEnabled(); }));
        save->click();
    });
    window_->form().actionSave->trigger();
    // The upload may go on after the action returns; the session turning unmodified is the sign
    // that it was adopted.
    ASSERT_TRUE(waitFor([&] { return !window_->session().isModified(); }, 20'000));
    EXPECT_EQ(test::statusLine(*window_), "Orvane 工程已保存到云端，可在“我的内容”中查看。");
    EXPECT_FALSE(window_->session().cloudAssetId().isEmpty());
    const std::vector<KeptWork> kept = keptWorks(service().server());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].metadata(), (QJsonObject{{"fps", 30}}));
    EXPECT_EQ(kept[0].boardId, board_);
    // A cloud save records an asset id but no local path, so the project still has no file of its
    // own.
    EXPECT_TRUE(window_->session().projectPath().isEmpty());
}

TEST_F(CloudSave, ACloudCopyOpensInTheDesignWorkspace)
{
    const QString copy = folder_.filePath("copy.vdx");
    ASSERT_TRUE(saveProjectFile(copy, documentWith({line(1, 1, 5)}), {}).ok);
    // Starts in another workspace so that the return to mode 0 is visible.
    window_->workbench()->setWorkspaceMode(2);
    // Drops the fixture's unsaved edit, so the modified flag below comes from opening the copy.
    window_->session().newProject();
    ASSERT_TRUE(window_->workbench()->openProjectCopy(copy));
    EXPECT_EQ(window_->workbench()->workspaceMode(), 0);
    // The copy's path is not adopted and the project counts as modified, so a later save asks for
    // a place instead of writing over the copy.
    EXPECT_TRUE(window_->session().projectPath().isEmpty());
    EXPECT_TRUE(window_->session().isModified());
    EXPECT_EQ(test::statusLine(*window_), "已打开云端工程副本：5 个灯点。保存时请选择本地位置。");
}

} // namespace
} // namespace orvane::test
