/*
 * Drives the controller conversion dialog through its widgets and checks the preview rows, the
 * summary, the commit button and the resulting plan. A small project is built from lamp counts per
 * port, handed to a dialog together with the test catalogue, and read back through children found
 * by object name. The conversion cases never run the dialog's own event loop, so a model change or
 * a click has to take effect before the call returns. The last case goes through the modal
 * function, which blocks, so the button press must be queued before the call.
 */
#include "tools/ControllerAssignmentDialog.h"

#include "tools/gui/AssignmentTestCatalog.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QTimer>

#include <functional>

namespace orvane {
namespace {

using test::assignmentCatalog;
using test::catalogController;
using test::child;
using test::columnTexts;
using test::documentWith;
using test::lampIds;
using test::line;

// Controller "old" (an 8-port NX-C8) with `lamps[i]` lamps on port i, one line per wired port.
ProjectDocument wiredEightPort(const std::vector<int>& lamps)
{
    ControllerRecord old = catalogController("old", "c8", "c8/a/legacy");
    std::vector<LightGraph> lines;
    std::uint64_t next = 1;
    for (std::size_t port = 0; port < lamps.size(); ++port) {
        if (lamps[port] == 0)
            continue;
        lines.push_back(line(static_cast<std::int32_t>(port + 1), next, lamps[port]));
        old.portRoutes[port] = lampIds(next, static_cast<std::size_t>(lamps[port]));
        next += static_cast<std::uint64_t>(lamps[port]);
    }
    return documentWith(std::move(lines), {old});
}

// Owns a dialog over the test catalogue and finds its widgets afresh on each call, so no pointer
// is kept across a change of model.
struct Conversion {
    explicit Conversion(const ProjectDocument& document, const std::string& modelId,
                        std::vector<std::string> keys = {"old"}, bool english = false)
        : dialog(nullptr, document, assignmentCatalog(), std::move(keys), modelId, english)
    {
    }
    QTreeWidget* tree() { return child<QTreeWidget>(dialog, "AssignmentPreview"); }
    QLabel* summary() { return child<QLabel>(dialog, "AssignmentSummary"); }
    QPushButton* commit() { return child<QPushButton>(dialog, "AssignmentCommit"); }
    QComboBox* model() { return child<QComboBox>(dialog, "AssignmentModel"); }

    ControllerAssignmentDialog dialog;
};

TEST(ControllerConversionDialog, PortsOfOneControllerCountOnce)
{
    // The same key twice stands for two selected ports of one controller; the label must still
    // count 1.
    Conversion conversion(wiredEightPort({3, 0, 4}), "c8", {"old", "old"});
    EXPECT_TRUE(test::hasLabel(conversion.dialog,
                               QStringLiteral("按控制器实例转换：已选择 1 台；选中同台多个端口只转换一次。")));
    EXPECT_EQ(conversion.dialog.windowTitle(), QStringLiteral("转换控制器型号"));
}

TEST(ControllerConversionDialog, KeepLayoutShowsEveryPortRetained)
{
    Conversion conversion(wiredEightPort({3, 0, 4}), "c8");
    QTreeWidget* tree = conversion.tree();
    EXPECT_EQ(columnTexts(tree, 0), (QStringList{"C1-P1", "C1-P2", "C1-P3", "C1-P4", "C1-P5", "C1-P6", "C1-P7",
                                                 "C1-P8"}));
    EXPECT_EQ(columnTexts(tree, 2), (QStringList{"P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8"}));
    // Converting to the same model lists unwired ports too, with 0 lamps, which is why eight rows
    // appear for two lines.
    EXPECT_EQ(columnTexts(tree, 3), (QStringList{"3", "0", "4", "0", "0", "0", "0", "0"}));
    EXPECT_EQ(columnTexts(tree, 4), QStringList(8, QStringLiteral("保留 / 复用")));
    EXPECT_EQ(columnTexts(tree, 1), QStringList(8, QStringLiteral("C1")));
    EXPECT_EQ(conversion.summary()->text(), QStringLiteral("预计工程共 1 台；新建 0 台；保留 0 路已接线线路。"));
    EXPECT_TRUE(conversion.summary()->styleSheet().isEmpty());
    EXPECT_EQ(conversion.model()->currentText(), QStringLiteral("NX-C8"));

    conversion.commit()->click();
    // The dialog is never executed; accepting it still sets the result, which is what the test
    // reads.
    EXPECT_EQ(conversion.dialog.result(), QDialog::Accepted);
    const ControllerMappingPlan plan = conversion.dialog.takePlan();
    ASSERT_EQ(plan.controllers.size(), 1u);
    EXPECT_EQ(plan.controllers[0].key, "old");
    // Index 2 is P3. Its route starts at lamp 4 because P1 used up lamps 1 to 3.
    EXPECT_EQ(plan.controllers[0].portRoutes[2], lampIds(4, 4));
}

TEST(ControllerConversionDialog, PackingOntoASmallerModelAddsAController)
{
    // NX-C4 holds 100 lamps a port and 250 in all: the third route needs a second controller.
    Conversion conversion(wiredEightPort({100, 0, 100, 0, 0, 100}), "c4", {"old"}, true);
    QTreeWidget* tree = conversion.tree();
    // Packing lists wired ports alone and closes the gaps: P1 and P3 become P1 and P2 of C1 with
    // 200 lamps. Another 100 would make 300, over the total of 250, so P6 moves to P1 of C2.
    EXPECT_EQ(columnTexts(tree, 0), (QStringList{"C1-P1", "C1-P3", "C1-P6"}));
    EXPECT_EQ(columnTexts(tree, 1), (QStringList{"C1", "C1", "C2"}));
    EXPECT_EQ(columnTexts(tree, 2), (QStringList{"P1", "P2", "P1"}));
    EXPECT_EQ(columnTexts(tree, 4), (QStringList{"Retained / reused", "Retained / reused", "New"}));
    EXPECT_EQ(conversion.summary()->text(),
              QStringLiteral("Project total: 2 controllers; 1 new; 0 already assigned lines preserved."));
    EXPECT_TRUE(conversion.commit()->isEnabled());
    EXPECT_EQ(conversion.commit()->text(), QStringLiteral("Confirm conversion"));
}

TEST(ControllerConversionDialog, CapacityNotesACatalogueWithoutTotal)
{
    // The catalogue gives c8 a total of 0, so the capacity shown is derived from the ports: 8 x
    // 1024 = 8192. For c4 the listed 250 is shown, not 4 x 100 = 400.
    Conversion conversion(wiredEightPort({3}), "c8");
    EXPECT_TRUE(test::hasLabel(conversion.dialog,
                               QStringLiteral("8 端口 · 端口上限 1024 灯 · 整机 8192 灯（目录未单列整机限额，按端口"
                                              "容量总和计算）")));
    // Changing the model refills the chips of the new model.
    conversion.model()->setCurrentIndex(conversion.model()->findData(QStringLiteral("c4")));
    QComboBox* profile = child<QComboBox>(conversion.dialog, "AssignmentProfile");
    ASSERT_EQ(profile->count(), 1);
    EXPECT_EQ(profile->currentData().toString(), QStringLiteral("c4/a/legacy"));
    EXPECT_TRUE(test::hasLabel(conversion.dialog, QStringLiteral("4 端口 · 端口上限 100 灯 · 整机 250 灯")));
    // A single row proves that the preview was planned again for c4; the c8 layout would have
    // eight.
    EXPECT_EQ(columnTexts(conversion.tree(), 3), QStringList{QStringLiteral("3")});
}

TEST(ControllerConversionDialog, ProblemsBlockConfirmation)
{
    // 150 lamps exceed the 100 that a c4 port takes. The total of 250 would suffice, but a line is
    // not split over ports.
    Conversion oversized(wiredEightPort({150}), "c4");
    EXPECT_EQ(oversized.summary()->text(), QStringLiteral("old / P1：150 灯超过目标容量；不拆分线路。"));
    EXPECT_EQ(oversized.summary()->styleSheet(), QStringLiteral("color:#eb9595"));
    EXPECT_FALSE(oversized.commit()->isEnabled());
    // Qt ignores click() on a disabled button, so the dialog must not end up accepted.
    oversized.commit()->click();
    EXPECT_NE(oversized.dialog.result(), QDialog::Accepted);

    Conversion nothingSelected(wiredEightPort({3}), "c8", {});
    EXPECT_EQ(nothingSelected.summary()->text(), QStringLiteral("请先选择已分配的控制器或端口。"));
    EXPECT_FALSE(nothingSelected.commit()->isEnabled());
}

TEST(ControllerConversionDialog, ModelWithoutChipsShowsTheRefusalAndRecovers)
{
    // No profile in the catalogue belongs to "bare", so there is no chip to plan with: the tree
    // and the plan stay empty.
    Conversion conversion(wiredEightPort({3}), "bare");
    EXPECT_EQ(conversion.tree()->topLevelItemCount(), 0);
    EXPECT_EQ(conversion.summary()->text(), QStringLiteral("请选择目录中的型号与芯片组合。"));
    EXPECT_EQ(conversion.summary()->styleSheet(), QStringLiteral("color:#eb9595"));
    EXPECT_FALSE(conversion.commit()->isEnabled());
    EXPECT_TRUE(conversion.dialog.plan().controllers.empty());

    // The first entry is c8. Going back to it must clear the refusal and bring back its eight port
    // rows.
    conversion.model()->setCurrentIndex(0);
    EXPECT_EQ(conversion.tree()->topLevelItemCount(), 8);
    EXPECT_TRUE(conversion.commit()->isEnabled());
}

TEST(ControllerConversionDialog, MismatchedSameModelPresetIsRefused)
{
    // "odd" is not among the keys to convert, yet its 3 ports contradict the 4 that the catalogue
    // gives c4, and that alone blocks the conversion. Its routes are cut to 3 as well, so the
    // record agrees with itself.
    ProjectDocument document = wiredEightPort({3});
    ControllerRecord odd = catalogController("odd", "c4", "c4/a/legacy");
    odd.portCount = 3; // an old project's controller of that model with another port count
    odd.portRoutes.resize(3);
    document.editableControllers().push_back(odd);
    Conversion conversion(document, "c4");
    EXPECT_EQ(conversion.summary()->text(),
              QStringLiteral("工程中同型号预设的端口配置与当前型号不一致，请先检查控制器设置。"));
    EXPECT_FALSE(conversion.commit()->isEnabled());
}

// Operates the modal window once its loop runs.
void whenShown(const std::function<void(QWidget&)>& operate)
{
    // The timer fires only when an event loop runs, here the one of the modal window, so
    // whenShown() must come before the blocking call. `operate` is captured by value because this
    // function has returned by then.
    QTimer::singleShot(0, [operate] {
        QWidget* window = QApplication::activeModalWidget();
        ASSERT_NE(window, nullptr);
        operate(*window);
    });
}

TEST(ShowControllerAssignmentDialog, ConversionReturnsThePlanOnlyWhenConfirmed)
{
    const ProjectDocument document = wiredEightPort({100, 0, 100, 0, 0, 100});
    const auto before = test::wiring(*document.controllers);
    const ControllerCatalog catalog = assignmentCatalog();

    whenShown([](QWidget& window) { child<QPushButton>(window, "AssignmentCommit")->click(); });
    // The empty list is the lines and {"old"} the controllers; the `true` before the model id
    // selects conversion.
    const std::optional<ControllerMappingPlan> plan =
        showControllerAssignmentDialog(nullptr, document, catalog, {}, {"old"}, true, "c4", false);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->controllers.size(), 2u);
    // The first controller keeps its key under the new model, so one of the two counts as added.
    EXPECT_EQ(plan->controllers[0].key, "old");
    EXPECT_EQ(plan->controllers[0].modelId, "c4");
    EXPECT_EQ(plan->addedControllers, 1u);

    whenShown([](QWidget& window) { window.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click(); });
    EXPECT_FALSE(showControllerAssignmentDialog(nullptr, document, catalog, {}, {"old"}, true, "c4", false));

    EXPECT_EQ(test::wiring(*document.controllers), before);
    // wiring() compares keys and routes but not models, so the model is checked separately.
    EXPECT_EQ((*document.controllers)[0].modelId, "c8");
}

} // namespace
} // namespace orvane
