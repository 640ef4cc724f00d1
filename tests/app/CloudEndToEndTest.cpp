// The cloud workspace in the program, end to end against the local test cloud program: sign in
// through the cloud entry, upload a project from "mine" and open it as a cloud copy.

#include "app/SubsystemWiring.h"
#include "cloud/CloudClient.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "shell/MainWindow.h"
#include "storage/ProjectFile.h"
#include "support/FakePrompter.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"
#include "workbench/WorkbenchHooks.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QToolButton>

namespace orvane {
namespace {

// Starts the test cloud as a separate process for each test and takes it down again. The
// constructor does not wait for it, so a test calls baseAddress() first and builds its window with
// the result.
class CloudEndToEnd : public ::testing::Test {
protected:
    CloudEndToEnd()
    {
        // The password goes through the environment and the user name through the arguments; both
        // must match the login in the test's account hook.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ORVANE_TEST_CLOUD_PASSWORD"), QStringLiteral("pw"));
        cloud.setProcessEnvironment(environment);
        // The cloud program is expected in the same folder as the test executable.
        cloud.start(QCoreApplication::applicationDirPath() + QStringLiteral("/orvane_test_cloud"),
                    {QStringLiteral("--user"), QStringLiteral("tester")});
    }
    ~CloudEndToEnd() override
    {
        // The window goes first, while the service and the hooks it may use are still there. The
        // hooks are then restored, since the test's own one refers to a local variable that is
        // already gone.
        window.reset();
        workbenchHooks() = savedHooks;
        cloud.kill();
        cloud.waitForFinished(10'000);
    }

    // The address the program printed.
    QString baseAddress()
    {
        // Gives an empty string when the program does not start or prints no full line in time;
        // the caller's check of the prefix then fails. The line is consumed, so call this once per
        // test.
        if (!cloud.waitForStarted(10'000) || !test::waitFor([this] { return cloud.canReadLine(); }))
            return {};
        return QString::fromUtf8(cloud.readLine()).trimmed();
    }

    // A copy taken while the fixture is built, before a test body can replace a hook.
    WorkbenchHooks savedHooks = workbenchHooks();
    QProcess cloud;
    std::unique_ptr<MainWindow> window;
};

TEST_F(CloudEndToEnd, AProjectUploadedFromMineOpensAsACloudCopy)
{
    const QString base = baseAddress();
    ASSERT_TRUE(base.startsWith(QLatin1String("http://127.0.0.1:"))) << base.toStdString();
    QTemporaryDir folder;
    const QString project = folder.filePath(QStringLiteral("stage.vdx"));
    const ProjectDocument saved = test::documentWith({test::line(1, 1, 7)});
    ASSERT_TRUE(saveProjectFile(project, saved, {}).ok);

    // The account dialog signs in as the user the program seeded.
    int signIns = 0;
    // Stands in for the dialog and returns 1 or 0, the values of QDialog::Accepted and Rejected.
    // The counter shows that the sign-in was asked for exactly once.
    workbenchHooks().runAccountDialog = [&signIns](CloudClient& client, QWidget*, Prompter&) {
        ++signIns;
        return client.login(QStringLiteral("tester"), QStringLiteral("pw")).isSuccess() ? 1 : 0;
    };
    window = std::make_unique<MainWindow>(nullptr, std::make_shared<CloudClient>(base, nullptr));
    auto fake = std::make_unique<test::FakePrompter>();
    // Moving the pointer into the window does not move the object, so this reference stays usable
    // while the window keeps the prompter.
    test::FakePrompter& prompter = *fake;
    window->setPrompter(std::move(fake));
    wireSubsystems(*window);
    // The restoring of an earlier session must be over before the click, or the two could overlap.
    ASSERT_TRUE(test::waitFor([this] { return !window->workbench()->restoringCloudSession(); }));

    window->findChild<QToolButton*>(QStringLiteral("WorkbenchCloudWorkspace"))->click();
    EXPECT_EQ(signIns, 1);
    auto* workspace = window->findChild<CloudWorkspaceDialog*>(QStringLiteral("LightCloudWorkspace"));
    ASSERT_NE(workspace, nullptr);
    EXPECT_TRUE(workspace->isVisible());
    // Events are processed first so that work queued by a click can begin; otherwise isBusy()
    // might still be false and the wait would end too early.
    const auto settle = [workspace] {
        QCoreApplication::processEvents();
        return test::waitFor([workspace] { return !workspace->isBusy(); });
    };
    ASSERT_TRUE(settle());
    auto* scopes = workspace->findChild<QComboBox*>(QStringLiteral("cloudScope"));
    // Chosen by the item's data and not by its label, so the displayed text does not matter.
    scopes->setCurrentIndex(scopes->findData(QStringLiteral("mine")));
    ASSERT_TRUE(settle());
    // The count before the upload is the baseline, so the test does not depend on how many items
    // the service starts with.
    const qsizetype seeded = workspace->items().size();

    // Upload: the project type on the first board, then the file.
    prompter.dialogScripts.push_back([](QDialog& dialog) {
        auto* types = dialog.findChild<QComboBox*>(QStringLiteral("CloudUploadType"));
        for (int i = 0; i < types->count(); ++i) {
            // Each entry carries a JSON object, and its "kind" decides. If none matched, the
            // preselected type would stay.
            if (types->itemData(i).toJsonObject().value(QLatin1String("kind")).toString() == QLatin1String("project"))
                types->setCurrentIndex(i);
        }
        return int(QDialog::Accepted);
    });
    // The script and the file must be in place before the click, which sets off the dialogs that
    // use them.
    prompter.files = {project};
    workspace->findChild<QPushButton*>(QStringLiteral("Cloud_upload"))->click();
    ASSERT_TRUE(settle());
    // Waits for the list itself to grow by one, since being idle does not prove that it was
    // refreshed.
    ASSERT_TRUE(test::waitFor([&] { return workspace->items().size() == seeded + 1; }));
    EXPECT_EQ(workspace->currentPage(), QStringLiteral("mine"));
    // The upload is expected at the top of the list, and row 0 of the table is opened below on the
    // same assumption.
    const QJsonObject uploaded = workspace->items().first().toObject();
    EXPECT_EQ(uploaded.value(QLatin1String("current_version")).toObject().value(QLatin1String("original_name")),
              QStringLiteral("stage.vdx"));

    // Open it: the window holds a copy without a file of its own, and the workspace steps aside.
    workspace->findChild<QTableWidget*>(QStringLiteral("cloudContentTable"))->selectRow(0);
    auto* open = workspace->findChild<QPushButton*>(QStringLiteral("Cloud_open"));
    // A click on a disabled button does nothing, so without this check the wait below would merely
    // time out.
    ASSERT_TRUE(open->isEnabled());
    open->click();
    ASSERT_TRUE(test::waitFor([&] { return !workspace->isVisible(); }));
    EXPECT_TRUE(window->session().projectPath().isEmpty());
    // Compared with the document saved at the start, so the content has survived both the upload
    // and the opening.
    EXPECT_EQ(window->session().document().pointCount(), saved.pointCount());
    EXPECT_TRUE(prompter.messages.empty()) << prompter.shown().join('\n').toStdString();
}

} // namespace
} // namespace orvane
