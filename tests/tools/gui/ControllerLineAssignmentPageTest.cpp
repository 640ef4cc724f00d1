/*
 * Exercises the page that gives each selected line a device and a port, from the automatic
 * proposal through manual choices to the confirmed plan. The short projects are planned before the
 * constructor or a box change returns, so their cases assert at once. The projects of 25 and 300
 * lines are planned on a worker, and their cases must call settle() before they read rows or the
 * plan. Boxes in the rows are looked up through the tree, other widgets by object name. The last
 * case runs the modal function and checks that the document's wiring stays as it was.
 */
#include "tools/ControllerLineAssignmentPage.h"

#include "tools/ControllerAssignmentDialog.h"
#include "tools/ControllerAssignmentPreview.h"

#include "tools/gui/AssignmentTestCatalog.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <functional>
#include <memory>

namespace orvane {
namespace {

using test::assignmentCatalog;
using test::catalogController;
using test::child;
using test::columnTexts;
using test::documentWith;
using test::lampIds;

LightGraph namedLine(std::int32_t id, std::uint64_t firstLamp, int lamps, std::string name = {})
{
    LightGraph graph = test::line(id, firstLamp, lamps);
    graph.name = name.empty() ? "L" + std::to_string(id) : std::move(name);
    return graph;
}

// Lines 1, 2 and 3 of 3 lamps each.
ProjectDocument threeShortLines(std::vector<ControllerRecord> controllers = {})
{
    return documentWith({namedLine(1, 1, 3), namedLine(2, 4, 3), namedLine(3, 7, 3)}, std::move(controllers));
}

// Owns a page over the test catalogue. The device and port helpers build an object name from the
// line id and search one column: 2 for devices, 3 for ports.
struct Page {
    explicit Page(const ProjectDocument& document, std::vector<std::int32_t> lines = {1, 2, 3},
                  const std::string& modelId = "c8", bool english = false)
        : page(nullptr, document, assignmentCatalog(), std::move(lines), modelId, english)
    {
    }
    QTreeWidget* lines() { return child<QTreeWidget>(page, "AssignmentPreview"); }
    QTreeWidget* devices() { return child<QTreeWidget>(page, "AssignmentDevices"); }
    QLabel* summary() { return child<QLabel>(page, "AssignmentSummary"); }
    QPushButton* commit() { return child<QPushButton>(page, "AssignmentCommit"); }
    // Through the tree: the boxes of replaced rows linger until their deferred deletion.
    QComboBox* box(const QString& name, int column)
    {
        // A row without a box yields null from itemWidget() and is passed over, so a box is found
        // only while its row holds one.
        for (int row = 0; row < lines()->topLevelItemCount(); ++row) {
            auto* found = qobject_cast<QComboBox*>(lines()->itemWidget(lines()->topLevelItem(row), column));
            if (found && found->objectName() == name)
                return found;
        }
        // Names the box that was not found, which a null pointer alone would not tell.
        ADD_FAILURE() << name.toStdString();
        return nullptr;
    }
    QComboBox* deviceBox(std::int32_t line) { return box(QStringLiteral("AssignmentDevice_%1").arg(line), 2); }
    QComboBox* portBox(std::int32_t line) { return box(QStringLiteral("AssignmentPort_%1").arg(line), 3); }

    ControllerLineAssignmentPage page;
};

TEST(ControllerLineAssignmentPage, ThreeShortLinesGoToOneNewDevice)
{
    Page page(threeShortLines());
    EXPECT_TRUE(test::hasLabel(page.page, QStringLiteral("已选择 3 条线路。每条线路使用一个端口；设备端口不足时自动增加同型号设备。")));
    EXPECT_TRUE(test::hasLabel(page.page, QStringLiteral("8 个端口 · 端口上限 1024 灯 · 整机最多 8192 灯")));
    EXPECT_EQ(columnTexts(page.lines(), 0), (QStringList{"Line1 · L1", "Line2 · L2", "Line3 · L3"}));
    EXPECT_EQ(columnTexts(page.lines(), 1), (QStringList{"3", "3", "3"}));
    EXPECT_EQ(columnTexts(page.lines(), 4), QStringList(3, QStringLiteral("有效")));
    for (std::int32_t line = 1; line <= 3; ++line) {
        EXPECT_EQ(page.deviceBox(line)->currentText(), QStringLiteral("C1 · NX-C8"));
        EXPECT_EQ(page.portBox(line)->currentText(), QStringLiteral("P%1").arg(line));
        // The port box has one entry per port and no placeholder, so index 0 is P1 and index 7 is
        // P8. The device box differs: its index 0 is "Choose device".
        EXPECT_EQ(page.portBox(line)->count(), 8);
    }

    QTreeWidget* devices = page.devices();
    ASSERT_EQ(devices->topLevelItemCount(), 1);
    const QTreeWidgetItem* device = devices->topLevelItem(0);
    EXPECT_EQ(device->text(0), QStringLiteral("C1 · NX-C8"));
    EXPECT_EQ(device->text(4), QStringLiteral("新增设备"));
    EXPECT_TRUE(device->isExpanded());
    // The device tree lists all ports of the new device, used or not; the five that are free show
    // an empty line, 0 lamps and the port limit.
    EXPECT_EQ(columnTexts(devices, 0, device), (QStringList{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"}));
    EXPECT_EQ(columnTexts(devices, 1, device), (QStringList{"Line1", "Line2", "Line3", "", "", "", "", ""}));
    EXPECT_EQ(columnTexts(devices, 2, device), (QStringList{"3", "3", "3", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(columnTexts(devices, 3, device), QStringList(8, QStringLiteral("1024")));
    EXPECT_EQ(columnTexts(devices, 4, device),
              (QStringList{"使用中", "使用中", "使用中", "未使用", "未使用", "未使用", "未使用", "未使用"}));
    EXPECT_EQ(page.summary()->text(),
              QStringLiteral("所选 3 条线路使用 1 台设备；新增 1 台；工程共 1 台。未使用端口为 0 灯。"));

    page.commit()->click();
    EXPECT_EQ(page.page.result(), QDialog::Accepted);
    const ControllerMappingPlan& plan = page.page.plan();
    ASSERT_EQ(plan.controllers.size(), 1u);
    EXPECT_EQ(plan.controllers[0].portRoutes[2], lampIds(7, 3));
    EXPECT_EQ(plan.addedControllers, 1u);
}

TEST(ControllerLineAssignmentPage, PreferExistingUsesAFreePortOfTheSameModelFirst)
{
    // Port 1 of the existing device holds line 9, which is not selected.
    ControllerRecord existing = catalogController("existing", "c8", "c8/a/legacy");
    // Lamps 20 and 21 lie outside the 1 to 9 of the three short lines, so no lamp belongs to two
    // lines.
    existing.portRoutes[0] = lampIds(20, 2);
    ProjectDocument document = threeShortLines({existing, catalogController("other", "c4", "c4/a/legacy")});
    document.editableGraphs().push_back(namedLine(9, 20, 2));

    Page page(document, {2});
    EXPECT_EQ(page.deviceBox(2)->currentData().toString(), QStringLiteral("existing"));
    EXPECT_EQ(page.portBox(2)->currentText(), QStringLiteral("P2"));
    EXPECT_EQ(page.summary()->text(), QStringLiteral("所选 1 条线路使用 1 台设备；新增 0 台；工程共 2 台。未使用端口为 0 灯。"));
    // The other model's device is listed but not offered.
    EXPECT_EQ(columnTexts(page.devices(), 0), (QStringList{"C1 · NX-C8", "C2 · NX-C4"}));
    EXPECT_EQ(columnTexts(page.devices(), 4), (QStringList{"已有设备", "已有设备"}));
    // The two entries are the placeholder and the existing c8 device.
    EXPECT_EQ(page.deviceBox(2)->count(), 2);
    EXPECT_EQ(columnTexts(page.devices(), 1, page.devices()->topLevelItem(0)).mid(0, 2),
              (QStringList{"Line9", "Line2"}));

    // Unticking the box plans again at once. The line moves to a new device, numbered C3 after the
    // two in the project, and starts at P1 there.
    child<QCheckBox>(page.page, "AssignmentPreferExisting")->setChecked(false);
    EXPECT_EQ(page.deviceBox(2)->currentText(), QStringLiteral("C3 · NX-C8"));
    EXPECT_EQ(page.portBox(2)->currentText(), QStringLiteral("P1"));
    EXPECT_EQ(columnTexts(page.devices(), 4), (QStringList{"已有设备", "已有设备", "新增设备"}));
    EXPECT_EQ(page.summary()->text(), QStringLiteral("所选 1 条线路使用 1 台设备；新增 1 台；工程共 3 台。未使用端口为 0 灯。"));
}

TEST(ControllerLineAssignmentPage, ManualChoicesThatDoNotFitNeedAdjustment)
{
    Page page(threeShortLines());
    page.deviceBox(2)->setCurrentIndex(0); // "Choose device"
    EXPECT_EQ(columnTexts(page.lines(), 4), (QStringList{"有效", "需调整", "有效"}));
    EXPECT_EQ(page.summary()->text(), QStringLiteral("L2 / Line 2：请选择目标设备。"));
    EXPECT_EQ(page.summary()->styleSheet(), QStringLiteral("color:#eb9595"));
    EXPECT_FALSE(page.commit()->isEnabled());
    page.commit()->click();
    EXPECT_NE(page.page.result(), QDialog::Accepted);

    // Back on a device, the port stays; then two lines on one port: the later one must move.
    page.deviceBox(2)->setCurrentIndex(1);
    EXPECT_EQ(columnTexts(page.lines(), 4), QStringList(3, QStringLiteral("有效")));
    page.portBox(3)->setCurrentIndex(0);
    EXPECT_EQ(columnTexts(page.lines(), 4), (QStringList{"有效", "有效", "需调整"}));
    EXPECT_EQ(page.summary()->text(), QStringLiteral("L3 / Line 3：目标端口已被另一条线路占用。"));
    EXPECT_FALSE(page.commit()->isEnabled());

    // P8 is free, so the conflict goes away and the plan can be confirmed again.
    page.portBox(3)->setCurrentIndex(7);
    EXPECT_TRUE(page.commit()->isEnabled());
    EXPECT_EQ(columnTexts(page.devices(), 1, page.devices()->topLevelItem(0)),
              (QStringList{"Line1", "Line2", "", "", "", "", "", "Line3"}));
}

TEST(ControllerLineAssignmentPage, AddedDeviceLastsUntilTheNextAutoAssignment)
{
    Page page(threeShortLines(), {1, 2, 3}, "c8", true);
    child<QPushButton>(page.page, "AssignmentAddDevice")->click();
    EXPECT_EQ(columnTexts(page.devices(), 4), (QStringList{"New device", "New device"}));
    // Three entries: the placeholder, the proposed device and the one just added.
    EXPECT_EQ(page.deviceBox(1)->count(), 3) << "the new device is offered at once";
    // The lines still use one device, but both new ones count towards the project, since
    // confirming would install the unused one too.
    EXPECT_EQ(page.summary()->text(),
              QStringLiteral("3 selected lines use 1 devices; 2 new; 2 devices in project. Unused ports have 0 lamps."));
    EXPECT_TRUE(page.commit()->isEnabled()) << "an unused new device is still installed";

    page.deviceBox(3)->setCurrentIndex(2);
    EXPECT_EQ(page.portBox(3)->currentText(), QStringLiteral("P3"));
    EXPECT_EQ(columnTexts(page.devices(), 1, page.devices()->topLevelItem(1)).front(), QString());
    EXPECT_EQ(columnTexts(page.devices(), 1, page.devices()->topLevelItem(1)).at(2), QStringLiteral("Line3"));

    child<QPushButton>(page.page, "AssignmentAuto")->click();
    EXPECT_EQ(page.devices()->topLevelItemCount(), 1);
    EXPECT_EQ(page.portBox(3)->currentText(), QStringLiteral("P3"));
    EXPECT_EQ(page.deviceBox(3)->currentText(), QStringLiteral("C1 · NX-C8"));
}

TEST(ControllerLineAssignmentPage, LineNamesAreShownAsPlainText)
{
    const std::string name = "<b>Stage</b> & <img src=x>";
    ProjectDocument document = documentWith({namedLine(4, 1, 3, name)});
    Page page(document, {4});
    // Taking the device away makes the summary quote the line's name, which is what the checks
    // below need.
    page.deviceBox(4)->setCurrentIndex(0);

    const QString expected = QString::fromStdString(name) + QStringLiteral(" / Line 4：请选择目标设备。");
    EXPECT_EQ(page.summary()->text(), expected);
    // A QLabel guesses the format by default and would render the tags in the name; plain text
    // keeps them visible.
    EXPECT_EQ(page.summary()->textFormat(), Qt::PlainText);
    const QTreeWidgetItem* row = page.lines()->topLevelItem(0);
    EXPECT_EQ(row->text(0), QStringLiteral("Line4 · ") + QString::fromStdString(name));
    // Qt tool tips also detect rich text, so there the name has to be escaped: "<b>" must arrive
    // as "&lt;b&gt;".
    for (int column : {0, 4}) {
        EXPECT_TRUE(row->toolTip(column).contains(QStringLiteral("&lt;b&gt;Stage&lt;/b&gt; &amp; &lt;img")))
            << row->toolTip(column).toStdString();
    }
}

TEST(ControllerLineAssignmentPage, PlannerRefusalsBlockConfirmation)
{
    Page emptyLine(documentWith({namedLine(1, 1, 3), namedLine(2, 4, 0)}), {1, 2});
    EXPECT_EQ(emptyLine.summary()->text(), QStringLiteral("L2 / Line 2：线路为空。"));
    EXPECT_FALSE(emptyLine.commit()->isEnabled());

    // With no chip for the model there is no device to propose or to add, so both trees are empty
    // and the add button is disabled as well.
    Page noChips(threeShortLines(), {1}, "bare");
    EXPECT_EQ(noChips.summary()->text(), QStringLiteral("请选择目录中的型号与芯片组合。"));
    EXPECT_EQ(noChips.lines()->topLevelItemCount(), 0);
    EXPECT_EQ(noChips.devices()->topLevelItemCount(), 0);
    EXPECT_FALSE(noChips.commit()->isEnabled());
    EXPECT_FALSE(child<QPushButton>(noChips.page, "AssignmentAddDevice")->isEnabled());
}

// `count` lines of `lamps` lamps each: enough lamps for the page to plan on its worker.
ProjectDocument manyLines(int count, int lamps)
{
    std::vector<LightGraph> lines;
    for (int i = 0; i < count; ++i)
        lines.push_back(namedLine(i + 1, 1 + static_cast<std::uint64_t>(i * lamps), lamps));
    return documentWith(std::move(lines));
}

// Ids 1 to `count`, matching the ids that manyLines() gives its lines.
std::vector<std::int32_t> lineIds(int count)
{
    std::vector<std::int32_t> ids;
    for (int i = 1; i <= count; ++i)
        ids.push_back(i);
    return ids;
}

// Lets the worker's result arrive, and the rows get their boxes.
void settle(const ControllerLineAssignmentPage& page)
{
    QElapsedTimer clock;
    clock.start();
    // The worker's result reaches the page through the event loop, so waiting without
    // processEvents() would never end the planning. The limit of 60 seconds turns a hang into a
    // failed check.
    while (page.isPlanning() && clock.elapsed() < 60'000) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    EXPECT_FALSE(page.isPlanning());
    // Work queued by the arriving result, such as filling rows with boxes, may itself queue more,
    // hence several passes.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
}

// The progress window is a child of the page and can be found while hidden, so tests may also
// check that it has gone from view.
QDialog* progressOf(const ControllerLineAssignmentPage& page) { return child<QDialog>(page, "AssignmentProgress"); }

// Each line's controller (by place in the plan) and port.
std::vector<std::pair<std::size_t, std::int32_t>> placesOf(const ControllerMappingPlan& plan)
{
    // Places are compared instead of keys, so two plans match even if their new controllers carry
    // different keys. A key that is not in the plan yields the number of controllers as its index.
    std::vector<std::pair<std::size_t, std::int32_t>> places;
    for (const ControllerMappingEntry& entry : plan.assignments) {
        std::size_t index = 0;
        while (index < plan.controllers.size() && plan.controllers[index].key != entry.controllerKey)
            ++index;
        places.emplace_back(index, entry.port);
    }
    return places;
}

TEST(ControllerLineAssignmentPage, ALargeProjectIsPlannedOnAWorkerBehindProgress)
{
    // 25 lines of 1000 lamps fit one to a port (limit 1024). With eight ports a device this takes
    // four devices: 8 + 8 + 8 + 1.
    const ProjectDocument document = manyLines(25, 1000);
    Page page(document, lineIds(25));
    QDialog* progress = progressOf(page.page);
    ASSERT_NE(progress, nullptr);
    // These checks come before any event is processed, so the worker's result cannot have been
    // taken in yet.
    EXPECT_TRUE(page.page.isPlanning());
    EXPECT_TRUE(progress->isVisible());
    EXPECT_TRUE(progress->isModal());
    EXPECT_EQ(page.page.cursor().shape(), Qt::BusyCursor);
    EXPECT_FALSE(page.commit()->isEnabled()) << "nothing to confirm before the plan is shown";

    settle(page.page);
    EXPECT_FALSE(progress->isVisible());
    EXPECT_EQ(page.page.cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(columnTexts(page.lines(), 4), QStringList(25, QStringLiteral("有效")));
    EXPECT_EQ(page.devices()->topLevelItemCount(), 4);
    EXPECT_EQ(page.summary()->text(),
              QStringLiteral("所选 25 条线路使用 4 台设备；新增 4 台；工程共 4 台。未使用端口为 0 灯。"));
    EXPECT_TRUE(page.commit()->isEnabled());

    // The plan is the one the planners make at once.
    const ControllerRecord model = assignmentCatalog().createController("c8", "c8/a/legacy");
    // The expected plan is made in two steps on this thread: first a proposal, then its placements
    // turned into requests and planned again over the devices the proposal added.
    const ControllerMappingPlan proposal = editControllerLines(document, lineIds(25), model, true, newControllerKey, true);
    const ControllerMappingPlan expected =
        moveLinesToDevice(document, lineIds(25), model, devicesNewTo(document, proposal.controllers),
                          requestsFromPlan(document, lineIds(25), proposal));
    const ControllerMappingPlan& plan = page.page.plan();
    ASSERT_EQ(plan.controllers.size(), expected.controllers.size());
    for (std::size_t i = 0; i < plan.controllers.size(); ++i)
        EXPECT_EQ(plan.controllers[i].portRoutes, expected.controllers[i].portRoutes);
    EXPECT_EQ(placesOf(plan), placesOf(expected));
}

TEST(ControllerLineAssignmentPage, EveryWayOfCancellingTheFirstProposalLeavesNothingToConfirm)
{
    const ProjectDocument document = manyLines(25, 1000);
    // Button, Escape and window close reach the dialog by different routes, and all three must
    // cancel the planning instead of just hiding the window.
    const std::pair<const char*, std::function<void(QDialog&)>> ways[] = {
        {"the cancel button", [](QDialog& progress) { child<QPushButton>(progress, "AssignmentProgressCancel")->click(); }},
        {"Escape", [](QDialog& progress) { progress.reject(); }},
        {"closing the window", [](QDialog& progress) { progress.close(); }},
    };
    for (const auto& [way, cancel] : ways) {
        SCOPED_TRACE(way);
        Page page(document, lineIds(25));
        cancel(*progressOf(page.page));
        // Cancelling is a request. The window stays until the worker is back, so the page cannot
        // be operated in between.
        EXPECT_TRUE(progressOf(page.page)->isVisible()) << "up until the worker has returned";
        settle(page.page);
        EXPECT_FALSE(progressOf(page.page)->isVisible());
        // There was no earlier plan to fall back on, so the page is left empty and cannot be
        // confirmed.
        EXPECT_EQ(page.lines()->topLevelItemCount(), 0);
        EXPECT_EQ(page.devices()->topLevelItemCount(), 0);
        EXPECT_EQ(page.summary()->text(), QStringLiteral("已取消自动分配；工程未改变。"));
        EXPECT_FALSE(page.commit()->isEnabled());
        EXPECT_TRUE(page.page.plan().controllers.empty());

        // Cancelling must not leave the page stuck: automatic assignment can start a new run and
        // complete it.
        child<QPushButton>(page.page, "AssignmentAuto")->click();
        EXPECT_TRUE(page.page.isPlanning());
        settle(page.page);
        EXPECT_EQ(page.lines()->topLevelItemCount(), 25);
        EXPECT_TRUE(page.commit()->isEnabled());
    }
}

TEST(ControllerLineAssignmentPage, AChoiceIsPlannedOnTheWorkerAndCancellingItTakesItBack)
{
    Page page(manyLines(25, 1000), lineIds(25));
    settle(page.page);
    // A copy, because the page's plan may be replaced by the choices made below.
    const std::vector<ControllerRecord> before = page.page.plan().controllers;

    page.portBox(1)->setCurrentIndex(7);
    EXPECT_TRUE(page.page.isPlanning());
    EXPECT_FALSE(page.commit()->isEnabled());
    child<QPushButton>(*progressOf(page.page), "AssignmentProgressCancel")->click();
    settle(page.page);
    // Here an earlier plan exists, so cancelling restores it, and the box has to go back to P1
    // with it.
    EXPECT_EQ(page.portBox(1)->currentText(), QStringLiteral("P1"));
    EXPECT_EQ(columnTexts(page.lines(), 4), QStringList(25, QStringLiteral("有效")));
    ASSERT_EQ(page.page.plan().controllers.size(), before.size());
    EXPECT_EQ(page.page.plan().controllers[0].portRoutes, before[0].portRoutes);
    EXPECT_TRUE(page.commit()->isEnabled());

    // Line 1 takes P8 first, so line 8, later in the project, finds it taken.
    page.portBox(1)->setCurrentIndex(7);
    settle(page.page);
    EXPECT_EQ(page.portBox(1)->currentText(), QStringLiteral("P8"));
    EXPECT_EQ(page.lines()->topLevelItem(7)->text(4), QStringLiteral("需调整"));
    EXPECT_EQ(page.summary()->text(), QStringLiteral("L8 / Line 8：目标端口已被另一条线路占用。"));
    EXPECT_FALSE(page.commit()->isEnabled());
}

TEST(ControllerLineAssignmentPage, OnlyRowsNearTheViewHoldBoxes)
{
    Page page(manyLines(300, 100), lineIds(300));
    // Which rows are near the view depends on a laid out viewport, so the page is shown first.
    page.page.show();
    settle(page.page);
    QTreeWidget* lines = page.lines();
    const auto boxed = [lines](int row) { return lines->itemWidget(lines->topLevelItem(row), 3) != nullptr; };
    int rowsWithBoxes = 0;
    for (int row = 0; row < lines->topLevelItemCount(); ++row)
        rowsWithBoxes += boxed(row) ? 1 : 0;
    EXPECT_GT(rowsWithBoxes, 0);
    // The bound is loose on purpose, as the number of visible rows varies with style and font; it
    // only has to stay far below 300.
    EXPECT_LT(rowsWithBoxes, 100);
    EXPECT_TRUE(boxed(0));
    EXPECT_FALSE(boxed(299));
    // Line 300 is the 300th line: on P4 of the 38th device, as its row says without a box.
    EXPECT_EQ(lines->topLevelItem(299)->text(2), QStringLiteral("C38 · NX-C8"));
    EXPECT_EQ(lines->topLevelItem(299)->text(3), QStringLiteral("P4"));

    // Scrolling moves the boxes along: the first row gives its box up and the last one gets one,
    // set to the values its text showed.
    lines->scrollToBottom();
    settle(page.page);
    EXPECT_FALSE(boxed(0));
    ASSERT_TRUE(boxed(299));
    EXPECT_EQ(page.portBox(300)->currentText(), QStringLiteral("P4"));
    EXPECT_EQ(page.deviceBox(300)->currentText(), QStringLiteral("C38 · NX-C8"));
    page.portBox(300)->setCurrentIndex(7);
    settle(page.page);
    EXPECT_EQ(lines->topLevelItem(299)->text(3), QStringLiteral("P8"));
    EXPECT_EQ(lines->topLevelItem(299)->text(4), QStringLiteral("有效"));
    EXPECT_EQ(page.page.plan().controllers[37].portRoutes[7], lampIds(29'901, 100));
}

TEST(ControllerLineAssignmentPage, ClosingWhilePlanningDropsTheWork)
{
    // Held by pointer so that the page can be destroyed in the middle of the test, while planning
    // is under way.
    auto page = std::make_unique<Page>(manyLines(25, 1000), lineIds(25));
    page->page.reject();
    EXPECT_EQ(page->page.result(), QDialog::Rejected);
    page.reset(); // the worker still runs on its own copy
    // Waits for the worker and then processes events, so that a result arriving after the page's
    // end is dealt with inside this test.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

TEST(ShowControllerAssignmentDialog, AssignmentReturnsThePlanOnlyWhenConfirmed)
{
    ControllerRecord existing = catalogController("existing", "c8", "c8/a/legacy");
    existing.portRoutes[5] = lampIds(1, 3); // line 1 moves off this port
    const ProjectDocument document = threeShortLines({existing});
    const auto before = test::wiring(*document.controllers);
    const ControllerCatalog catalog = assignmentCatalog();
    // The click is queued, so operate() must run before the blocking call it is meant for.
    // `confirm` is captured by value, as it is gone when the timer fires.
    const auto operate = [](bool confirm) {
        QTimer::singleShot(0, [confirm] {
            QWidget* window = QApplication::activeModalWidget();
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(window->windowTitle(), QStringLiteral("Line and device port assignment"));
            auto* buttons = window->findChild<QDialogButtonBox*>();
            buttons->button(confirm ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });
    };

    operate(true);
    const std::optional<ControllerMappingPlan> plan =
        showControllerAssignmentDialog(nullptr, document, catalog, {1, 2}, {"existing"}, false, "c8", true);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->controllers.size(), 1u);
    EXPECT_EQ(plan->controllers[0].portRoutes[0], lampIds(1, 3));
    EXPECT_EQ(plan->controllers[0].portRoutes[1], lampIds(4, 3));
    EXPECT_TRUE(plan->controllers[0].portRoutes[5].empty());

    operate(false);
    EXPECT_FALSE(showControllerAssignmentDialog(nullptr, document, catalog, {1, 2}, {}, false, "c8", true));
    // Covers both calls: the confirmed plan is handed to the caller and not applied to the
    // document.
    EXPECT_EQ(test::wiring(*document.controllers), before);
}

} // namespace
} // namespace orvane
