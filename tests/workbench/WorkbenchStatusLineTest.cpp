// The one status line the user sees: every message of the window reaches it, a condition that
// lasts until its cause ends stays beside later messages, and nothing goes to the hidden bar.

#include "WorkbenchWindow.h"

#include "storage/ProjectFile.h"
#include "support/StatusLine.h"
#include "support/TestDocuments.h"

#include <QAction>
#include <QStatusBar>
#include <QTemporaryDir>

namespace orvane::test {
namespace {

class WorkbenchStatusLine : public WorkbenchWindow {
protected:
    QStringList rows() const { return statusRows(window); }
    // Nothing was ever written where the user cannot see it.
    void expectHiddenBarUnused() const
    {
        for (const QStatusBar* bar : window.findChildren<QStatusBar*>()) {
            EXPECT_FALSE(bar->isVisibleTo(&window));
            EXPECT_TRUE(bar->currentMessage().isEmpty()) << bar->currentMessage().toStdString();
        }
    }

    QTemporaryDir folder;
};

TEST_F(WorkbenchStatusLine, TheWindowsCommandsSayTheirMessagesThereInTheInterfacesLanguage)
{
    const QString saved = folder.filePath(QStringLiteral("show.vdx"));
    ASSERT_TRUE(saveProjectFile(saved, documentWith({line(1, 100, 3), line(2, 200, 3)}), QJsonObject()).ok);
    const struct {
        const char* what;
        bool english;
        std::function<void()> act;
        QString said;
    } cases[] = {
        {"new project", false, [&] { ui().actionNew->trigger(); }, QStringLiteral("已创建新工程。")},
        {"open", false, [&] { window.openProjectFile(saved, false); }, QStringLiteral("工程加载完成：6个灯点")},
        {"save", false,
         [&] {
             prompter->files.push_back(folder.filePath(QStringLiteral("again.vdx")));
             ui().actionSaveAs->trigger();
         },
         QStringLiteral("工程已原子保存到 ") + folder.filePath(QStringLiteral("again.vdx"))},
        {"new project in English", true, [&] { ui().actionNew->trigger(); }, QStringLiteral("New project created.")},
        {"open in English", true, [&] { window.openProjectFile(saved, false); }, QStringLiteral("Project loaded: 6 lamps")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        workbench().setEnglish(c.english);
        c.act();
        EXPECT_EQ(statusLine(window).toStdString(), c.said.toStdString());
    }
    workbench().setEnglish(false);
    expectHiddenBarUnused();
}

// A recovery copy that cannot be written is said until one is written again: an action's message
// after it takes the row above it, and a change of the project takes back that message alone.
TEST_F(WorkbenchStatusLine, ARecoveryCopyFailureStaysBesideLaterMessagesUntilACopyIsWritten)
{
    const QString failing = QStringLiteral("恢复副本未能写入：文件系统为只读。稍后会自动重试。");
    prompter->setDefaultAnswer(PromptButton::Discard);
    window.showRecoveryCopyFailure(QStringLiteral("文件系统为只读"));
    EXPECT_EQ(rows(), QStringList{failing});

    type(QStringLiteral("LINE 0 0 100 0"));
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("绘图命令完成；可撤销。"), failing}));
    ui().actionNew->trigger(); // asks; the fake prompter discards
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("已创建新工程。"), failing}));
    type(QStringLiteral("LINE 0 0 100 0"));
    type(QStringLiteral("UNDO"));
    EXPECT_FALSE(rows().contains(QStringLiteral("绘图命令完成；可撤销。")));
    EXPECT_EQ(rows().back(), failing);

    // Said again with another reason: one row, the newer reason.
    const QString full = QStringLiteral("恢复副本未能写入：设备上没有空间。稍后会自动重试。");
    window.showRecoveryCopyFailure(QStringLiteral("设备上没有空间"));
    EXPECT_EQ(rows().filter(QStringLiteral("恢复副本未能写入")), QStringList{full});

    window.clearRecoveryCopyFailure();
    EXPECT_FALSE(statusLine(window).contains(QStringLiteral("恢复副本未能写入")));
    // Ended, it leaves the message it stood beside.
    type(QStringLiteral("LINE 0 0 100 0"));
    window.showRecoveryCopyFailure(QStringLiteral("文件系统为只读"));
    window.clearRecoveryCopyFailure();
    EXPECT_EQ(statusLine(window), QStringLiteral("绘图命令完成；可撤销。"));
    expectHiddenBarUnused();
}

// The history is trimmed while an edit is committed: said beside the edit's own message, until the
// project changes again.
TEST_F(WorkbenchStatusLine, AnUndoHistoryTrimIsSaidBesideTheEditThatTrimmedIt)
{
    int steps = 0;
    QObject::connect(&session(), &ProjectSession::historyTrimmed, &window, [&](int entries) { steps = entries; });
    type(QStringLiteral("LINE 0 0 100 0"));
    QCoreApplication::processEvents();
    EXPECT_EQ(rows(), QStringList{QStringLiteral("绘图命令完成；可撤销。")});

    session().setHistoryBudget(1);
    type(QStringLiteral("LINE 0 50 100 50"));
    QCoreApplication::processEvents();
    ASSERT_GT(steps, 0);
    const QString trimmed =
        QStringLiteral("撤销历史达到额外帧数据 10 GiB 上限，已清理最旧的 %1 步。").arg(steps);
    EXPECT_EQ(rows(), (QStringList{QStringLiteral("绘图命令完成；可撤销。"), trimmed}));

    // The next change that trims nothing takes it back.
    session().setHistoryBudget(ProjectSession::kDefaultHistoryBudget);
    steps = 0;
    type(QStringLiteral("LINE 0 90 100 90"));
    QCoreApplication::processEvents();
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(rows(), QStringList{QStringLiteral("绘图命令完成；可撤销。")});
    expectHiddenBarUnused();
}

} // namespace
} // namespace orvane::test
