#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "support/FakePrompter.h"
#include "support/TestDocuments.h"
#include "support/StatusLine.h"
#include "storage/ProjectFile.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QMenu>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace orvane {
namespace {

// An edit that leaves the project modified: one more line of four lamps.
bool addLine(ProjectSession& session)
{
    return session.editDocument(QStringLiteral("line"), [](ProjectDocument& doc) -> std::optional<std::string> {
        const auto lines = static_cast<std::int32_t>(doc.graphs->size());
        doc.editableGraphs().push_back(test::line(lines + 1, 100u * static_cast<std::uint64_t>(lines + 1), 4));
        return std::nullopt;
    });
}

std::vector<bool> toolChecks(const MainWindowUi& ui)
{
    return {ui.actionSelect->isChecked(), ui.actionPan->isChecked(), ui.actionBoxSelect->isChecked()};
}

TEST(MainWindow, StartsWithANewProjectAndItsStatus)
{
    MainWindow window;
    const MainWindowUi& ui = window.form();

    // The workbench's status line with its hint; the window's own status bar is hidden and
    // carries nothing.
    EXPECT_EQ(test::statusLine(window), QStringLiteral("中键平移；滚轮缩放"));
    for (const QStatusBar* bar : window.findChildren<QStatusBar*>()) {
        EXPECT_FALSE(bar->isVisibleTo(&window));
        EXPECT_TRUE(bar->currentMessage().isEmpty());
        EXPECT_TRUE(bar->findChildren<QLabel*>().isEmpty());
    }
    EXPECT_EQ(toolChecks(ui), (std::vector<bool>{true, false, false}));

    EXPECT_FALSE(window.session().isModified());
    EXPECT_GT(window.session().revision(), 0u); // the new project was announced
    EXPECT_EQ(ui.fileValue->text(), QStringLiteral("未保存"));
    EXPECT_FALSE(window.isWindowModified());

    // Tool buttons show the tool actions.
    EXPECT_EQ(ui.selectButton->defaultAction(), ui.actionSelect);
    EXPECT_EQ(ui.panButton->defaultAction(), ui.actionPan);
    EXPECT_EQ(ui.boxSelectButton->defaultAction(), ui.actionBoxSelect);
    EXPECT_EQ(ui.fitButton->defaultAction(), ui.actionFit);

    // View menu: the form's actions, a separator, the three dock toggles.
    const QList<QAction*> view = ui.viewMenu->actions();
    ASSERT_EQ(view.size(), 6);
    EXPECT_TRUE(view[2]->isSeparator());
    EXPECT_EQ(view[3], ui.toolDock->toggleViewAction());
    EXPECT_EQ(view[4], ui.propertiesDock->toggleViewAction());
    EXPECT_EQ(view[5], ui.timelineDock->toggleViewAction());
    // File menu: the legacy export follows Exit.
    const QList<QAction*> file = ui.fileMenu->actions();
    ASSERT_GE(file.size(), 2);
    EXPECT_EQ(file[file.size() - 2], ui.actionExit);
    EXPECT_EQ(file.back()->text(), QStringLiteral("导出旧版兼容工程 (.vd)…"));
}

TEST(MainWindow, ToolActionsAreExclusive)
{
    MainWindow window;
    const MainWindowUi& ui = window.form();
    const std::vector<std::pair<QAction*, std::vector<bool>>> cases = {
        {ui.actionPan, {false, true, false}},
        {ui.actionBoxSelect, {false, false, true}},
        {ui.actionPan, {false, true, false}},
        {ui.actionSelect, {true, false, false}},
        {ui.actionSelect, {true, false, false}}, // triggering the checked tool keeps it checked
    };
    for (const auto& [action, expected] : cases) {
        SCOPED_TRACE(action->objectName().toStdString());
        action->trigger();
        EXPECT_EQ(toolChecks(ui), expected);
    }
}

TEST(MainWindow, NewProjectAsksOnlyWhenModified)
{
    {
        MainWindow window;
        auto prompter = std::make_unique<test::FakePrompter>(PromptButton::Cancel);
        auto* asked = prompter.get();
        window.setPrompter(std::move(prompter));
        window.form().actionNew->trigger();
        EXPECT_TRUE(asked->messages.empty());
        EXPECT_EQ(test::statusLine(window), QStringLiteral("已创建新工程。"));
    }

    struct Case {
        PromptButton answer;
        bool replaced;
    };
    // Save keeps the project when saving does not succeed.
    for (const Case& c : {Case{PromptButton::Cancel, false}, Case{PromptButton::Save, false},
                          Case{PromptButton::Discard, true}}) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        MainWindow window;
        auto prompter = std::make_unique<test::FakePrompter>(c.answer);
        auto* asked = prompter.get();
        window.setPrompter(std::move(prompter));
        ASSERT_TRUE(addLine(window.session()));
        window.showStatusMessage(QStringLiteral("before"));

        window.form().actionNew->trigger();
        ASSERT_GE(asked->messages.size(), 1u);
        EXPECT_EQ(asked->messages[0].icon, PromptIcon::Warning);
        EXPECT_EQ(asked->messages[0].title, QStringLiteral("工程尚未保存"));
        EXPECT_EQ(asked->messages[0].text, QStringLiteral("当前工程有未保存的更改。"));
        EXPECT_EQ(asked->messages[0].buttons, PromptButton::Save | PromptButton::Discard | PromptButton::Cancel);
        EXPECT_EQ(asked->messages[0].defaultButton, PromptButton::Save);

        EXPECT_EQ(window.session().document().pointCount() == 0, c.replaced);
        EXPECT_EQ(window.session().isModified(), !c.replaced);
        EXPECT_EQ(test::statusLine(window),
                  c.replaced ? QStringLiteral("已创建新工程。") : QStringLiteral("before"));
    }
}

// An edit of the window that runs on a worker, held there until `open` is set: one more line.
struct HeldEdit {
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(false);

    void start(ProjectSession& session) const
    {
        session.editDocumentInBackground(
            QStringLiteral("held"),
            [open = open](ProjectDocument& doc) -> std::optional<std::string> {
                for (int i = 0; i < 20'000 && !open->load(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                doc.editableGraphs().push_back(test::line(77, 7700, 4));
                return std::nullopt;
            },
            {});
    }
};

// Every way the window writes the project out, asked for while an edit is still being applied:
// each waits for it with the window answering and saying so, and writes the project with it; the
// question about unsaved changes counts it as one.
TEST(MainWindow, WhatTheWindowWritesHoldsTheEditStillBeingApplied)
{
    QTemporaryDir dir;
    struct Case {
        const char* what;
        std::function<void(MainWindow&, test::FakePrompter&)> ask;
        // The project written, read back; none when nothing is written.
        std::function<std::optional<ProjectDocument>()> written;
    };
    const QString saved = dir.filePath(QStringLiteral("saved.vdx"));
    const QString legacy = dir.filePath(QStringLiteral("legacy.vd"));
    const auto readBack = [](const QString& path) -> std::optional<ProjectDocument> {
        ProjectLoadResult loaded = loadProjectFile(path);
        return loaded.document ? std::move(loaded.document) : std::nullopt;
    };
    const Case cases[] = {
        {"save",
         [&](MainWindow& window, test::FakePrompter& prompter) {
             prompter.files.push_back(saved);
             window.form().actionSave->trigger();
         },
         [&] { return readBack(saved); }},
        {"legacy export",
         [&](MainWindow& window, test::FakePrompter& prompter) {
             prompter.files.push_back(legacy);
             window.form().fileMenu->actions().back()->trigger();
         },
         [&] { return readBack(legacy); }},
        {"new project, asked about the unsaved edit and cancelled",
         [&](MainWindow& window, test::FakePrompter&) { window.form().actionNew->trigger(); },
         [] { return std::nullopt; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MainWindow window;
        auto prompter = std::make_unique<test::FakePrompter>(PromptButton::Cancel);
        test::FakePrompter& asked = *prompter;
        window.setPrompter(std::move(prompter));
        ASSERT_FALSE(window.session().isModified());

        HeldEdit held;
        held.start(window.session());
        // The edit is let go once the waiting window has said what it waits for a few times
        // over: the event loop ran all along.
        int ticksShown = 0;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (const QWidget* modal = QApplication::activeModalWidget())
                for (const QLabel* label : modal->findChildren<QLabel*>())
                    if (label->isVisible() && label->text() == QStringLiteral("正在应用上一步编辑…"))
                        ++ticksShown;
            if (ticksShown >= 3)
                held.open->store(true);
        });
        poll.start(5);
        QTimer::singleShot(10'000, [&] { held.open->store(true); }); // a path that does not wait
        c.ask(window, asked);
        poll.stop();
        held.open->store(true);

        EXPECT_GE(ticksShown, 3);
        EXPECT_FALSE(window.session().backgroundEditPending());
        EXPECT_EQ(window.session().document().graphs->size(), 1u) << "the edit is the window's";
        if (const std::optional<ProjectDocument> written = c.written()) {
            ASSERT_EQ(written->graphs->size(), 1u);
            EXPECT_EQ(written->graphs->front().id, 77);
            EXPECT_TRUE(asked.messages.empty()) << asked.shown().join(u'|').toStdString();
        } else {
            ASSERT_EQ(asked.messages.size(), 1u);
            EXPECT_EQ(asked.messages[0].text, QStringLiteral("当前工程有未保存的更改。"));
        }
    }
}

TEST(MainWindow, ShowsProjectLabels)
{
    MainWindow window;
    ProjectSession& session = window.session();

    ASSERT_TRUE(addLine(session));
    EXPECT_TRUE(window.isWindowModified());
    EXPECT_EQ(window.form().fileValue->text(), QStringLiteral("未保存"));

    // A project that came from the cloud and has no local path shows the cloud name.
    session.setCloudLink(QStringLiteral("account"), QStringLiteral("asset"), QStringLiteral("展厅"));
    ASSERT_TRUE(addLine(session));
    EXPECT_EQ(window.form().fileValue->text(), QStringLiteral("展厅（云端）"));

    session.clearCloudLink();
    EXPECT_EQ(window.form().fileValue->text(), QStringLiteral("未保存"));
}

} // namespace
} // namespace orvane
