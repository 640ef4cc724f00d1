// Copying and arraying lamps from the workbench, the batch controller mapping and the port
// capacity dialog. Modal dialogs are operated from a zero-delay timer while they run.

#include "workbench/Workbench.h"

#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "model/ProjectLimits.h"
#include "tools/ControllerLineAssignmentPage.h"
#include "WorkbenchWindow.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSemaphore>
#include <QSpinBox>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>
#include <memory>

namespace orvane {
namespace {

class CopyArray : public test::WorkbenchWindow {
protected:
    // Three lamps of line 1, selected, with automatic wiring off.
    void threeSelectedLamps()
    {
        load(test::documentWith({test::line(1, 1, 3)}));
        find<QCheckBox>(QStringLiteral("WorkbenchAutoWire"))->setChecked(false);
        window.form().canvasWidget->setSelectedPointIds({1, 2, 3}, false);
    }
    // 100 lines of 1,000 lamps (LampIds 1 to 100,000, line i at y = 2i): a project whose large
    // edits are made on a worker.
    void loadLargeProject(std::vector<ControllerRecord> controllers = {})
    {
        std::vector<LightGraph> lines;
        for (int i = 0; i < 100; ++i)
            lines.push_back(test::line(i + 1, 1 + static_cast<std::uint64_t>(i) * 1000, 1000, 0.0, i * 2.0));
        load(test::documentWith(std::move(lines), std::move(controllers)));
        ASSERT_GE(session().document().pointCount(), kLampsForBackgroundRefresh);
    }
    // The edit just asked for is being made on a worker under a busy cursor: waits for it, and
    // checks it came in as one more undo step after `steps`.
    void finishEditMadeOnAWorker(std::size_t steps)
    {
        EXPECT_TRUE(session().backgroundEditPending());
        ASSERT_NE(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QGuiApplication::overrideCursor()->shape(), Qt::BusyCursor);
        session().finishBackgroundEdit();
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_EQ(session().undoStack().size(), steps + 1);
    }
    // Runs `body` on the dialog once it is up (the event loop may run before the dialog's own).
    static void whenModal(std::function<void(QDialog*)> body, int attempts = 100)
    {
        QTimer::singleShot(0, [body = std::move(body), attempts]() mutable {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog && attempts > 0) {
                whenModal(std::move(body), attempts - 1);
                return;
            }
            ASSERT_NE(dialog, nullptr);
            body(dialog);
        });
    }
};

TEST_F(CopyArray, CommandLineCopiesAndArrays)
{
    threeSelectedLamps();
    type(QStringLiteral("COPY 10 0"));
    ASSERT_EQ(session().document().graphs->size(), 2u);
    EXPECT_EQ(session().document().graphs->back().name, "副本");
    EXPECT_EQ(status(), QStringLiteral("已复制3节点，位移X=10、Y=0；未自动接线，可撤销。"));
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("复制并移动节点"));

    window.form().canvasWidget->setSelectedPointIds({1, 2, 3}, false);
    type(QStringLiteral("AR 2 2 10 10"));
    EXPECT_EQ(status(), QStringLiteral("矩形阵列完成：12节点，新增9节点；未自动接线，可整体撤销。"));
    EXPECT_EQ(window.form().canvasWidget->selectedPointIds().size(), 12u);

    type(QStringLiteral("ARRAY X 2 2 10 10"));
    EXPECT_EQ(status(), QStringLiteral("ARRAY类型：RECTANGULAR、PATH或POLAR。"));
    type(QStringLiteral("COPY 1"));
    EXPECT_EQ(status(), QStringLiteral("用法：COPY x y；X、Y为副本相对源节点的位移。"));
    type(QStringLiteral("ARRAYPATH 1 6 7"));
    EXPECT_EQ(status(), QStringLiteral("请选择源节点以外的另一组作为路径。"));
    EXPECT_TRUE(prompter->messages.empty());
}

TEST_F(CopyArray, ArraysNeedASelectionBeforeAnyDialog)
{
    load(test::documentWith({test::line(1, 1, 3)}));
    bool dialogShown = false;
    QTimer::singleShot(0, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            dialogShown = true;
            modal->close();
        }
    });
    type(QStringLiteral("ARRAY"));
    EXPECT_EQ(status(), QStringLiteral("请先选择要阵列的灯点。"));
    QCoreApplication::processEvents();
    EXPECT_FALSE(dialogShown);
}

TEST_F(CopyArray, ADialogOverAChangedProjectCommitsNothing)
{
    threeSelectedLamps();
    const std::size_t steps = session().undoStack().size();
    whenModal([this](QDialog* dialog) {
        ASSERT_EQ(dialog->objectName(), QStringLiteral("CopyPointsDialog"));
        // A change that arrives while the dialog is open, as a peer's edit would.
        session().editDocument(QStringLiteral("meanwhile"), [](ProjectDocument&) { return std::nullopt; });
        dialog->accept();
    });
    workbench().showCopyDialog(5, 5);
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("工程已改变，请重新打开复制窗口。"));
    EXPECT_EQ(session().undoStack().size(), steps + 1); // only the change made meanwhile
    EXPECT_EQ(session().document().graphs->size(), 1u);

    // Accepted over an unchanged project, the copy is made with the dialog's offsets.
    window.form().canvasWidget->setSelectedPointIds({1, 2, 3}, false);
    whenModal([](QDialog* dialog) { dialog->accept(); });
    workbench().showCopyDialog(5, 0);
    EXPECT_EQ(session().document().graphs->size(), 2u);
    EXPECT_EQ(status(), QStringLiteral("已复制3个灯点；未接线，可整体撤销。"));
}

TEST_F(CopyArray, MappingPreviewDiscardedWhenTheProjectChanged)
{
    load(test::documentWith({test::line(1, 1, 3)}));
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("WorkbenchControllerTree"));
    tree->expandAll();
    tree->topLevelItem(0)->setSelected(true); // the unassigned group: line 1
    const std::size_t steps = session().undoStack().size();
    whenModal([this](QDialog* dialog) {
        session().editDocument(QStringLiteral("meanwhile"), [](ProjectDocument&) { return std::nullopt; });
        auto* commit = dialog->findChild<QAbstractButton*>(QStringLiteral("AssignmentCommit"));
        ASSERT_NE(commit, nullptr);
        ASSERT_TRUE(commit->isEnabled());
        commit->click();
    });
    workbench().showControllerMapping(false);
    ASSERT_FALSE(prompter->messages.empty());
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("工程在预览期间发生变化，请重新预览后提交。"));
    EXPECT_EQ(session().undoStack().size(), steps + 1);
    EXPECT_TRUE(session().document().controllers->empty());

    // Committed over an unchanged project: one step that installs the planned controllers.
    whenModal([](QDialog* dialog) { dialog->findChild<QAbstractButton*>(QStringLiteral("AssignmentCommit"))->click(); });
    tree->topLevelItem(0)->setSelected(true);
    workbench().showControllerMapping(false);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("批量分配控制器"));
    ASSERT_EQ(session().document().controllers->size(), 1u);
    EXPECT_EQ(session().document().controllers->front().wiredLampCount(), 3u);
}

// 25 lines of 1,000 lamps: the assignment page plans them on its worker.
ProjectDocument linesForTheWorker()
{
    std::vector<LightGraph> lines;
    for (int i = 0; i < 25; ++i)
        lines.push_back(test::line(i + 1, 1 + static_cast<std::uint64_t>(i) * 1000, 1000));
    return test::documentWith(std::move(lines));
}

// Keeps every worker of the global pool waiting until released, so that a job started meanwhile
// is still planning whatever the machine's speed.
class HeldPool {
public:
    HeldPool() : count_(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < count_; ++i)
            QThreadPool::globalInstance()->start([this] { gate_.acquire(); });
    }
    ~HeldPool() { release(); }
    void release()
    {
        gate_.release(count_);
        count_ = 0;
    }

private:
    int count_ = 0;
    QSemaphore gate_;
};

// The open assignment page once its worker has returned.
ControllerLineAssignmentPage* settledAssignmentPage()
{
    ControllerLineAssignmentPage* page = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<ControllerLineAssignmentPage*>(widget); found && found->isVisible())
            page = found;
    if (!page)
        return nullptr;
    QElapsedTimer clock;
    clock.start();
    while (page->isPlanning() && clock.elapsed() < 60'000) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return page->isPlanning() ? nullptr : page;
}

// The plan of a project as large as the canvas builds apart is checked and applied on a worker,
// under a busy cursor, as one step: the window does not wait on checking its wiring.
TEST_F(CopyArray, APlanOfALargeProjectIsAppliedOffTheGuiThread)
{
    loadLargeProject();
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("WorkbenchControllerTree"));
    tree->clearSelection();
    tree->topLevelItem(tree->topLevelItemCount() - 1)->setSelected(true); // the unassigned lines
    const std::size_t steps = session().undoStack().size();
    std::size_t planned = 0;
    std::uint64_t plannedLamps = 0;
    whenModal([&](QDialog*) {
        ControllerLineAssignmentPage* page = settledAssignmentPage();
        ASSERT_NE(page, nullptr);
        planned = page->plan().controllers.size();
        for (const ControllerRecord& controller : page->plan().controllers)
            plannedLamps += controller.wiredLampCount();
        auto* commit = page->findChild<QAbstractButton*>(QStringLiteral("AssignmentCommit"));
        ASSERT_TRUE(commit->isEnabled());
        commit->click();
    });
    workbench().showControllerMapping(false);
    ASSERT_GT(planned, 0u);
    finishEditMadeOnAWorker(steps);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("批量分配控制器"));
    ASSERT_EQ(session().document().controllers->size(), planned);
    std::uint64_t wired = 0;
    for (const ControllerRecord& controller : *session().document().controllers)
        wired += controller.wiredLampCount();
    EXPECT_EQ(wired, plannedLamps);
    EXPECT_GT(wired, 0u);

    ASSERT_TRUE(session().undo());
    EXPECT_TRUE(session().document().controllers->empty());
}

// "顺序接线" and "端口反向" of a large project: each edit runs on a worker under a busy cursor and
// is one undo step.
TEST_F(CopyArray, WiringALargeProjectRunsOffTheGuiThread)
{
    ControllerRecord controller = test::controller("c", 2, 1024);
    controller.portRoutes[1] = test::lampIds(1, 1000); // line 1; port 0, the current one, is free
    loadLargeProject({controller});
    const auto click = [this](int code) {
        for (QToolButton* button : find<QWidget>(QStringLiteral("WorkbenchToolStack"))->findChildren<QToolButton*>())
            if (button->property("actionCode").toInt() == code) {
                button->click();
                return;
            }
        FAIL() << "no button " << code;
    };
    const std::vector<std::uint64_t> line2 = test::lampIds(1001, 1000);
    // The canvas takes a selection once its scene of the project is in place.
    ASSERT_TRUE(test::waitFor([this] { return !window.form().canvasWidget->rebuildingScene(); }));
    window.form().canvasWidget->setSelectedPointIds(line2, false);
    ASSERT_EQ(window.form().canvasWidget->selectedPointIds().size(), line2.size());
    const std::size_t steps = session().undoStack().size();

    click(18); // 顺序接线
    finishEditMadeOnAWorker(steps);
    EXPECT_EQ((*session().document().controllers)[0].portRoutes[0], line2);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("编辑接线"));

    click(19); // 端口反向
    session().finishBackgroundEdit();
    EXPECT_EQ((*session().document().controllers)[0].portRoutes[0],
              std::vector<std::uint64_t>(line2.rbegin(), line2.rend()));
    EXPECT_EQ((*session().document().controllers)[0].portRoutes[1], test::lampIds(1, 1000));
    EXPECT_EQ(session().undoStack().size(), steps + 2);
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(QStringLiteral(" | ")).toStdString();

    ASSERT_TRUE(session().undo());
    EXPECT_EQ((*session().document().controllers)[0].portRoutes[0], line2);
}

// Moving (by command or by a drag) or deleting a few lamps of a large project checks all of it
// again: the edit runs on a worker under a busy cursor, as one of many lamps does, and is one undo
// step.
TEST_F(CopyArray, MovingOrDeletingAFewLampsOfALargeProjectRunsOffTheGuiThread)
{
    loadLargeProject();
    ASSERT_TRUE(test::waitFor([this] { return !window.form().canvasWidget->rebuildingScene(); }));
    const std::size_t lamps = session().document().pointCount();
    const double x = session().document().graphs->front().points[0].x;
    const double y = session().document().graphs->front().points[0].y;
    window.form().canvasWidget->setSelectedPointIds({1, 2, 3}, false);
    const std::size_t steps = session().undoStack().size();

    type(QStringLiteral("MOVE 10 0"));
    finishEditMadeOnAWorker(steps);
    EXPECT_DOUBLE_EQ(session().document().graphs->front().points[0].x, x + 10.0);

    // A drag of the selection on the canvas likewise; the dragged lamps stay selected.
    Q_EMIT window.form().canvasWidget->moveSelectedRequested({1, 2, 3}, 0.0, 5.0);
    finishEditMadeOnAWorker(steps + 1);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("拖动灯 / 组"));
    EXPECT_DOUBLE_EQ(session().document().graphs->front().points[0].y, y + 5.0);
    EXPECT_EQ(window.form().canvasWidget->selectedPointIds().size(), 3u);

    window.form().canvasWidget->setSelectedPointIds({4, 5}, false);
    type(QStringLiteral("DEL"));
    finishEditMadeOnAWorker(steps + 2);
    EXPECT_EQ(session().document().pointCount(), lamps - 2);
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(QStringLiteral(" | ")).toStdString();

    ASSERT_TRUE(session().undo());
    EXPECT_EQ(session().document().pointCount(), lamps);
}

// An array or a copy in a large project is made on a worker; once it is in, the new lamps are
// selected and the status says what was made, as for a small one. A refusal comes as a warning.
TEST_F(CopyArray, ArraysAndCopiesOfALargeProjectAreMadeOffTheGuiThread)
{
    loadLargeProject();
    find<QCheckBox>(QStringLiteral("WorkbenchAutoWire"))->setChecked(false);
    ASSERT_TRUE(test::waitFor([this] { return !window.form().canvasWidget->rebuildingScene(); }));
    window.form().canvasWidget->setSelectedPointIds({1, 2, 3}, false);
    const std::size_t steps = session().undoStack().size();

    type(QStringLiteral("AR 2 2 10 10"));
    finishEditMadeOnAWorker(steps);
    EXPECT_EQ(session().document().graphs->size(), 103u);
    EXPECT_EQ(status(), QStringLiteral("矩形阵列完成：12节点，新增9节点；未自动接线，可整体撤销。"));
    // The copies are selected once the canvas holds them, and count as selected until then.
    EXPECT_EQ(window.form().canvasWidget->selectedPointIds().size(), 12u);
    ASSERT_TRUE(test::waitFor([this] { return !window.form().canvasWidget->rebuildingScene(); }));
    EXPECT_EQ(window.form().canvasWidget->selectedPointIds().size(), 12u);
    EXPECT_TRUE(prompter->messages.empty()) << prompter->shown().join(QStringLiteral(" | ")).toStdString();

    // So is a copy; once it is in, its new lamps are the selection.
    window.form().canvasWidget->setSelectedPointIds({4, 5}, false);
    type(QStringLiteral("COPY 0 500"));
    EXPECT_TRUE(session().backgroundEditPending());
    session().finishBackgroundEdit();
    EXPECT_EQ(session().undoStack().size(), steps + 2);
    EXPECT_EQ(status(), QStringLiteral("已复制2节点，位移X=0、Y=500；未自动接线，可撤销。"));
    ASSERT_TRUE(test::waitFor([this] { return !window.form().canvasWidget->rebuildingScene(); }));
    const std::vector<std::uint64_t> copied = window.form().canvasWidget->selectedPointIds();
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_GT(copied[0], 100'000u) << "the new lamps, not the originals";

    // Through the copy dialog: its status and offsets once the copy is in.
    window.form().canvasWidget->setSelectedPointIds({6, 7, 8}, false);
    whenModal([](QDialog* dialog) { dialog->accept(); });
    workbench().showCopyDialog(0, 700);
    session().finishBackgroundEdit();
    EXPECT_EQ(session().undoStack().size(), steps + 3);
    EXPECT_EQ(status(), QStringLiteral("已复制3个灯点；未接线，可整体撤销。"));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("WorkbenchTransformY"))->text(), QStringLiteral("700"));

    // More new lamps than one array may make: refused on the worker, shown as a warning.
    window.form().canvasWidget->setSelectedPointIds(test::lampIds(1, 1000), false);
    type(QStringLiteral("AR 20 20 10 10"));
    session().finishBackgroundEdit();
    EXPECT_EQ(session().undoStack().size(), steps + 3);
    EXPECT_EQ(prompter->shown().join(QStringLiteral(" | ")).toStdString(), "Orvane: 单次阵列新增灯数不能超过300000，请减少份数。");
}

TEST_F(CopyArray, ALargeMappingIsPlannedOnAWorkerAndAppliedAsOneStep)
{
    load(linesForTheWorker());
    auto* tree = window.findChild<QTreeWidget*>(QStringLiteral("WorkbenchControllerTree"));
    const auto selectUnassigned = [tree] {
        tree->clearSelection();
        tree->topLevelItem(tree->topLevelItemCount() - 1)->setSelected(true);
    };
    selectUnassigned();
    const std::size_t steps = session().undoStack().size();

    // A change made while the page is open: its plan is refused.
    whenModal([this](QDialog*) {
        ControllerLineAssignmentPage* page = settledAssignmentPage();
        ASSERT_NE(page, nullptr);
        session().editDocument(QStringLiteral("meanwhile"), [](ProjectDocument&) { return std::nullopt; });
        page->findChild<QAbstractButton*>(QStringLiteral("AssignmentCommit"))->click();
    });
    workbench().showControllerMapping(false);
    ASSERT_FALSE(prompter->messages.empty());
    EXPECT_EQ(prompter->messages.back().text, QStringLiteral("工程在预览期间发生变化，请重新预览后提交。"));
    EXPECT_EQ(session().undoStack().size(), steps + 1);
    EXPECT_TRUE(session().document().controllers->empty());

    // Cancelled while it plans, then closed: nothing changes and nothing is said.
    const std::size_t messages = prompter->messages.size();
    selectUnassigned();
    HeldPool held;
    whenModal([&held](QDialog*) {
        QWidget* progress = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* page = qobject_cast<ControllerLineAssignmentPage*>(widget); page && page->isPlanning())
                progress = page->findChild<QWidget*>(QStringLiteral("AssignmentProgress"));
        ASSERT_NE(progress, nullptr);
        EXPECT_TRUE(progress->isVisible());
        progress->findChild<QPushButton*>(QStringLiteral("AssignmentProgressCancel"))->click();
        held.release();
        ControllerLineAssignmentPage* page = settledAssignmentPage();
        ASSERT_NE(page, nullptr);
        EXPECT_FALSE(page->findChild<QAbstractButton*>(QStringLiteral("AssignmentCommit"))->isEnabled());
        page->reject();
    });
    workbench().showControllerMapping(false);
    EXPECT_EQ(prompter->messages.size(), messages);
    EXPECT_EQ(session().undoStack().size(), steps + 1);
    EXPECT_TRUE(session().document().controllers->empty());

    // Confirmed over an unchanged project: one step installs every line, and one undo takes it back.
    selectUnassigned();
    whenModal([](QDialog*) {
        ControllerLineAssignmentPage* page = settledAssignmentPage();
        ASSERT_NE(page, nullptr);
        page->findChild<QAbstractButton*>(QStringLiteral("AssignmentCommit"))->click();
    });
    workbench().showControllerMapping(false);
    EXPECT_EQ(session().undoStack().size(), steps + 2);
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("批量分配控制器"));
    std::uint64_t wired = 0;
    for (const ControllerRecord& controller : *session().document().controllers)
        wired += controller.wiredLampCount();
    EXPECT_EQ(wired, 25'000u);
    EXPECT_EQ(session().document().controllers->size(), 4u);
    ASSERT_TRUE(session().undo());
    EXPECT_TRUE(session().document().controllers->empty());
}

TEST_F(CopyArray, PortLimitsBelowTheWiredLampsKeepTheDialogOpen)
{
    ControllerRecord controller = test::controller("c-1", 16, 1024);
    controller.portRoutes[0] = test::lampIds(1, 5);
    load(test::documentWith({test::line(1, 1, 5)}, {controller}));
    const std::size_t steps = session().undoStack().size();
    bool stillOpen = false;
    whenModal([&](QDialog* dialog) {
        EXPECT_EQ(dialog->objectName(), QStringLiteral("PortCapacityDialog"));
        EXPECT_EQ(dialog->height(), 640);
        EXPECT_EQ(dialog->findChild<QScrollArea*>()->minimumHeight(), 420);
        dialog->findChild<QSpinBox*>(QStringLiteral("PortLampLimit0"))->setValue(4);
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        stillOpen = dialog->isVisible();
        dialog->reject();
    });
    workbench().showPortCapacityDialog();
    EXPECT_TRUE(stillOpen);
    ASSERT_EQ(prompter->messages.size(), 1u);
    EXPECT_EQ(prompter->messages[0].text, QStringLiteral("P1 已有 5 灯，上限不能小于已接灯数。"));
    EXPECT_EQ(session().undoStack().size(), steps);

    whenModal([](QDialog* dialog) {
        dialog->findChild<QSpinBox*>(QStringLiteral("AllPortLampLimit"))->setValue(10);
        dialog->findChild<QPushButton*>(QStringLiteral("ApplyAllPortLampLimits"))->click();
        dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    workbench().showPortCapacityDialog();
    EXPECT_EQ(session().undoStack().back().label, QStringLiteral("端口灯数上限"));
    EXPECT_EQ(session().document().controllers->front().portLampLimits, std::vector<std::int32_t>(16, 10));
}

} // namespace
} // namespace orvane
