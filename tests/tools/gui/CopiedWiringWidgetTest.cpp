/*
 * Drives the wiring widget, and the copy dialog around it, through their named controls and
 * compares the Chinese summary, the returned options and the enabled states. Tests build a small
 * document, pass it in with start options and a model for new controllers, then flip controls as a
 * user would. The widget remembers the lamp count of the last refresh, so a control change replans
 * for that count. Whether a plan works out is the result of refresh and, in the dialog, decides
 * whether the create button is enabled. Expected texts repeat the widget's wording exactly, so
 * both must change together.
 */
#include "tools/CopiedWiringWidget.h"
#include "tools/CopyPointsDialog.h"

#include "support/NamedChild.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <memory>

namespace orvane {
namespace {

using test::controller;
using test::documentWith;
using test::line;
using test::namedChild;
using test::wiringOptions;

const QString kNoWiring = QStringLiteral("只生成新增灯，不分配控制器端口；原灯接线保持。");
const QString kNoControllers = QStringLiteral("工程尚无控制器，请选择“新建控制器”。");
// Ends the summary of a plan that works out; %1 takes the number of controllers it adds, 0 when
// none is needed.
const QString kAddedSentence = QStringLiteral("；新增%1台控制器。原灯接线保持，跳过已占用的后续端口。");

// Looks the label up by name below the parent, so it serves the bare widget and a dialog that
// contains it alike.
QString summaryOf(const QWidget& parent) { return namedChild<QLabel>(parent, "CopiedWiringSummary")->text(); }

// The model for new controllers has 4 ports of 10 lamps, 40 in all. The tests lean on that limit:
// 25 lamps fit on one controller, 45 need two.
ControllerRecord drawingModel()
{
    ControllerRecord model = controller("", 4, 10);
    // The markup has to reach the item text unchanged, as the first test checks.
    model.modelName = "Draw <i>X</i>";
    return model;
}

// Two controllers: C1 with lamps on P1, C2 empty.
ProjectDocument wiredProject()
{
    // C1 has 3 ports of 10 lamps. Lamps 1 to 3 sit on its first port, which leaves 7 places there,
    // and the last entry of the route is the lamp that summaries name as the one to continue from.
    ControllerRecord first = controller("a", 3, 10);
    first.portRoutes[0] = {1, 2, 3};
    // Only 2 ports, so switching between the controllers changes the length of the port list.
    ControllerRecord second = controller("b", 2, 10);
    second.modelName = "Model B";
    return documentWith({line(0, 1, 3)}, {first, second});
}

// The start options ask to continue a port, but there is no controller to continue on, so the
// widget starts in the new controller mode instead.
TEST(CopiedWiringWidget, WithoutControllersOffersTheDrawingModel)
{
    CopiedWiringWidget widget(documentWith({line(0, 1, 3)}), wiringOptions(CopiedWiringOptions::ContinuePort),
                              drawingModel());
    EXPECT_EQ(widget.objectName(), QStringLiteral("CopiedWiringWidget"));
    EXPECT_EQ(widget.title(), QStringLiteral("新增灯接线"));
    auto* controllers = namedChild<QComboBox>(widget, "CopiedWiringController");
    ASSERT_EQ(controllers->count(), 1);
    EXPECT_EQ(controllers->itemText(0), QStringLiteral("绘图型号 · Draw <i>X</i>"));
    // The drawing model is no controller of the document, so its item carries -1 in place of an
    // index.
    EXPECT_EQ(controllers->itemData(0).toInt(), -1);
    auto* ports = namedChild<QComboBox>(widget, "CopiedWiringSourcePort");
    ASSERT_EQ(ports->count(), 1);
    EXPECT_EQ(ports->itemText(0), QStringLiteral("—"));
    EXPECT_FALSE(ports->isEnabled());
    EXPECT_TRUE(namedChild<QRadioButton>(widget, "CopiedWiringNewController")->isChecked());
    // Right after construction: a plan for no lamps.
    EXPECT_EQ(summaryOf(widget), QStringLiteral("尚无新增灯。") + kAddedSentence.arg(0));

    // 25 lamps fill P1 and P2 with 10 each and leave 5 for P3, all on one added controller. It is
    // called C1 because the document has none yet.
    EXPECT_TRUE(widget.refresh(25));
    EXPECT_EQ(summaryOf(widget), QStringLiteral("C1/P1 +10灯 → C1/P2 +10灯 → C1/P3 +5灯") + kAddedSentence.arg(1));
    // 45 lamps exceed the 40 places of one controller, and without the expand box no second one
    // may be added.
    EXPECT_FALSE(widget.refresh(45));
    // Checking the box replans the stored 45 lamps without another refresh: 40 go on the first new
    // controller and 5 on a second, hence the count of 2.
    namedChild<QCheckBox>(widget, "CopiedWiringExpand")->setChecked(true);
    EXPECT_EQ(widget.options().mode, CopiedWiringOptions::NewControllers);
    EXPECT_TRUE(widget.options().expand);
    EXPECT_NE(summaryOf(widget).indexOf(kAddedSentence.arg(2)), -1);

    // This mode needs an existing controller to start from, so it is refused although the expand
    // box is still checked.
    namedChild<QRadioButton>(widget, "CopiedWiringNextPort")->setChecked(true);
    EXPECT_EQ(summaryOf(widget), kNoControllers);
    EXPECT_FALSE(widget.refresh(45));
    // Continuing places lamps on added controllers only, so it needs the expand box.
    namedChild<QRadioButton>(widget, "CopiedWiringContinue")->setChecked(true);
    EXPECT_TRUE(widget.refresh(45));
    // The same 45 lamps lose their place again, this time with the capacity message, because the
    // mode itself is acceptable.
    namedChild<QCheckBox>(widget, "CopiedWiringExpand")->setChecked(false);
    EXPECT_EQ(summaryOf(widget), QStringLiteral("后续端口容量不足；请勾选容量不足时增加同型号控制器，或减少新增灯数。"));
}

TEST(CopiedWiringWidget, InitialOptionsChooseControllerPortAndMode)
{
    // Controller and port indexes count from zero, so 1 and 1 select C2/P2; the last argument is
    // the expand box.
    CopiedWiringWidget widget(wiredProject(), wiringOptions(CopiedWiringOptions::NextFreePort, 1, 1, true), drawingModel());
    auto* controllers = namedChild<QComboBox>(widget, "CopiedWiringController");
    ASSERT_EQ(controllers->count(), 2);
    EXPECT_EQ(controllers->itemText(0), QStringLiteral("C1 · Model A"));
    EXPECT_EQ(controllers->itemText(1), QStringLiteral("C2 · Model B"));
    EXPECT_EQ(controllers->currentIndex(), 1);
    auto* ports = namedChild<QComboBox>(widget, "CopiedWiringSourcePort");
    ASSERT_EQ(ports->count(), 2);
    EXPECT_EQ(ports->itemText(0), QStringLiteral("P1 · 0灯"));
    EXPECT_EQ(ports->currentIndex(), 1);
    EXPECT_TRUE(namedChild<QRadioButton>(widget, "CopiedWiringNextPort")->isChecked());
    EXPECT_TRUE(namedChild<QCheckBox>(widget, "CopiedWiringExpand")->isChecked());
    const CopiedWiringOptions options = widget.options();
    EXPECT_EQ(options.mode, CopiedWiringOptions::NextFreePort);
    EXPECT_EQ(options.controllerIndex, 1);
    EXPECT_EQ(options.portIndex, 1);
    EXPECT_TRUE(options.expand);

    // Other modes: a mode-0 start on no controller means a new one; anything unknown continues.
    CopiedWiringWidget fresh(wiredProject(), wiringOptions(CopiedWiringOptions::ContinuePort, -1, 0), drawingModel());
    EXPECT_TRUE(namedChild<QRadioButton>(fresh, "CopiedWiringNewController")->isChecked());
    EXPECT_EQ(namedChild<QComboBox>(fresh, "CopiedWiringController")->currentIndex(), 0);
    // C1 has ports 0 to 2, so index 9 is out of range. NoWiring has no radio button of its own: it
    // clears the enabling box and leaves the continue button checked.
    CopiedWiringWidget off(wiredProject(), wiringOptions(CopiedWiringOptions::NoWiring, 0, 9), drawingModel());
    EXPECT_FALSE(namedChild<QCheckBox>(off, "CopiedWiringEnabled")->isChecked());
    EXPECT_TRUE(namedChild<QRadioButton>(off, "CopiedWiringContinue")->isChecked());
    EXPECT_EQ(namedChild<QComboBox>(off, "CopiedWiringSourcePort")->currentIndex(), 2); // clamped to the last port
    EXPECT_EQ(summaryOf(off), kNoWiring);
}

TEST(CopiedWiringWidget, ContinuingAWiredPortNamesItsLastLamp)
{
    CopiedWiringWidget widget(wiredProject(), wiringOptions(CopiedWiringOptions::ContinuePort, 0, 0), drawingModel());
    EXPECT_EQ(namedChild<QComboBox>(widget, "CopiedWiringSourcePort")->itemText(0), QStringLiteral("P1 · 3灯"));
    // The count is still 0 here, yet the lamp to continue from is already named.
    EXPECT_EQ(summaryOf(widget), QStringLiteral("从末灯 #3 接续 → 尚无新增灯。") + kAddedSentence.arg(0));
    // P1 holds 3 of 10 lamps, so 7 of the 12 new ones fill it up and 5 move on to P2. No
    // controller is added.
    EXPECT_TRUE(widget.refresh(12));
    EXPECT_EQ(summaryOf(widget),
              QStringLiteral("从末灯 #3 接续 → C1/P1 +7灯 → C1/P2 +5灯") + kAddedSentence.arg(0));
}

TEST(CopiedWiringWidget, ChangesRefreshAndCallBack)
{
    CopiedWiringWidget widget(wiredProject(), wiringOptions(CopiedWiringOptions::ContinuePort, 0, 2), drawingModel());
    int calls = 0;
    widget.setChangedCallback([&] { ++calls; });
    // Stores 4 as the count for the replans below. It does not run the callback, since the first
    // control change brings the counter to 1.
    widget.refresh(4);

    auto* controllers = namedChild<QComboBox>(widget, "CopiedWiringController");
    auto* ports = namedChild<QComboBox>(widget, "CopiedWiringSourcePort");
    EXPECT_EQ(ports->currentIndex(), 2);
    // This refills the port list and moves its selection from P3 to P1 as a side effect, yet the
    // callback may run just once for the one choice.
    controllers->setCurrentIndex(1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ports->count(), 2);
    EXPECT_EQ(ports->currentIndex(), 0); // another controller starts at its first port
    EXPECT_EQ(summaryOf(widget), QStringLiteral("C2/P1 +4灯") + kAddedSentence.arg(0)); // the stored count

    ports->setCurrentIndex(1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(summaryOf(widget), QStringLiteral("C2/P2 +4灯") + kAddedSentence.arg(0));

    // Checking one radio button unchecks another, so two buttons toggle; the callback still runs
    // once. The added controller is numbered after the two existing ones.
    namedChild<QRadioButton>(widget, "CopiedWiringNewController")->setChecked(true);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(summaryOf(widget), QStringLiteral("C3/P1 +4灯") + kAddedSentence.arg(1));
    EXPECT_FALSE(ports->isEnabled()); // the new controller mode names no port

    // Four lamps need no further controller, but the options have changed, and that alone is
    // reported.
    namedChild<QCheckBox>(widget, "CopiedWiringExpand")->setChecked(true);
    EXPECT_EQ(calls, 4);
}

TEST(CopiedWiringWidget, UncheckingWiringDisablesItsControls)
{
    CopiedWiringWidget widget(wiredProject(), wiringOptions(CopiedWiringOptions::ContinuePort, 0, 0), drawingModel());
    namedChild<QCheckBox>(widget, "CopiedWiringEnabled")->setChecked(false);
    EXPECT_EQ(widget.options().mode, CopiedWiringOptions::NoWiring);
    EXPECT_EQ(summaryOf(widget), kNoWiring);
    for (const char* name : {"CopiedWiringContinue", "CopiedWiringNextPort", "CopiedWiringNewController",
                             "CopiedWiringController", "CopiedWiringSourcePort", "CopiedWiringExpand"})
        EXPECT_FALSE(namedChild<QWidget>(widget, name)->isEnabled()) << name;
    // No ports are handed out in this mode, so capacity plays no part and even a million lamps are
    // accepted.
    EXPECT_TRUE(widget.refresh(1'000'000));

    namedChild<QCheckBox>(widget, "CopiedWiringEnabled")->setChecked(true);
    for (const char* name : {"CopiedWiringContinue", "CopiedWiringController", "CopiedWiringSourcePort"})
        EXPECT_TRUE(namedChild<QWidget>(widget, name)->isEnabled()) << name;
}

TEST(CopyPointsDialog, LayoutAndOffsets)
{
    CopyPointsDialog dialog(wiredProject(), 3, 12.5, -4.25, wiringOptions(CopiedWiringOptions::ContinuePort, 0, 0),
                            drawingModel());
    EXPECT_EQ(dialog.objectName(), QStringLiteral("CopyPointsDialog"));
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("复制灯点"));
    EXPECT_EQ(dialog.offsetX(), 12.5);
    EXPECT_EQ(dialog.offsetY(), -4.25);
    auto* x = namedChild<QDoubleSpinBox>(dialog, "CopyOffsetX");
    EXPECT_EQ(x->decimals(), 6);
    EXPECT_EQ(x->minimum(), -1e9);
    EXPECT_EQ(x->maximum(), 1e9);
    EXPECT_FALSE(x->keyboardTracking());
    // 7.125 is exact in binary and has fewer than 6 decimals, so the box does not round it and an
    // exact comparison holds. The 1e9 below tests the upper limit, which is itself allowed.
    x->setValue(7.125);
    namedChild<QDoubleSpinBox>(dialog, "CopyOffsetY")->setValue(1e9);
    EXPECT_EQ(dialog.offsetX(), 7.125);
    EXPECT_EQ(dialog.offsetY(), 1e9);

    // The dialog plans for its lamp count at once.
    EXPECT_EQ(summaryOf(dialog), QStringLiteral("从末灯 #3 接续 → C1/P1 +3灯") + kAddedSentence.arg(0));
    auto* create = namedChild<QPushButton>(dialog, "CopyCreate");
    EXPECT_EQ(create->text(), QStringLiteral("复制"));
    EXPECT_TRUE(create->isDefault());
    EXPECT_TRUE(create->isEnabled());
    EXPECT_EQ(dialog.wiringWidget(), namedChild<CopiedWiringWidget>(dialog, "CopiedWiringWidget"));
    // A click accepts the dialog even though it was never shown, and the wiring options can still
    // be read afterwards.
    create->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.wiringOptions().controllerIndex, 0);
}

TEST(CopyPointsDialog, UncheckingWiringKeepsCreationAllowed)
{
    // Unlike ContinuePort, a NextFreePort start is not turned into a new controller when there is
    // none, so the dialog opens with creation refused.
    CopyPointsDialog dialog(documentWith({line(0, 1, 3)}), 3, 0, 0, wiringOptions(CopiedWiringOptions::NextFreePort),
                            drawingModel());
    auto* create = namedChild<QPushButton>(dialog, "CopyCreate");
    EXPECT_EQ(summaryOf(dialog), kNoControllers);
    EXPECT_FALSE(create->isEnabled());

    namedChild<QCheckBox>(dialog, "CopiedWiringEnabled")->setChecked(false);
    EXPECT_EQ(summaryOf(dialog), kNoWiring);
    EXPECT_TRUE(create->isEnabled());
    EXPECT_EQ(dialog.wiringOptions().mode, CopiedWiringOptions::NoWiring);

    // The chosen mode survives while wiring is off, so switching it on again brings the refusal
    // back until another mode is picked.
    namedChild<QCheckBox>(dialog, "CopiedWiringEnabled")->setChecked(true);
    EXPECT_FALSE(create->isEnabled());
    namedChild<QRadioButton>(dialog, "CopiedWiringNewController")->setChecked(true);
    EXPECT_TRUE(create->isEnabled());
}

TEST(CopyPointsDialog, NextPortWithoutControllersIsRefused)
{
    CopyPointsDialog dialog(documentWith({line(0, 1, 3)}), 3, 0, 0, wiringOptions(CopiedWiringOptions::ContinuePort),
                            drawingModel());
    auto* create = namedChild<QPushButton>(dialog, "CopyCreate");
    EXPECT_TRUE(create->isEnabled()); // starts on a new controller
    namedChild<QRadioButton>(dialog, "CopiedWiringNextPort")->setChecked(true);
    EXPECT_EQ(summaryOf(dialog), kNoControllers);
    EXPECT_FALSE(create->isEnabled());
}

TEST(CopyPointsDialog, KeepsItsOwnDocumentWhenTheCallersIsReplaced)
{
    // Held by pointer so that the caller's document can really be destroyed while the dialog lives
    // on.
    auto session = std::make_unique<ProjectDocument>(wiredProject());
    CopyPointsDialog dialog(*session, 3, 0, 0, wiringOptions(CopiedWiringOptions::ContinuePort, 0, 0), drawingModel());
    // The session replaces its document (an undo, a peer's edit) and the old one is gone.
    *session = documentWith({});
    session.reset();

    // Choosing a controller makes the widget read ports and routes again, which would touch freed
    // memory if it had kept a reference to the caller's document.
    namedChild<QComboBox>(dialog, "CopiedWiringController")->setCurrentIndex(1);
    EXPECT_EQ(summaryOf(dialog), QStringLiteral("C2/P1 +3灯") + kAddedSentence.arg(0));
    namedChild<QComboBox>(dialog, "CopiedWiringController")->setCurrentIndex(0);
    EXPECT_EQ(summaryOf(dialog), QStringLiteral("从末灯 #3 接续 → C1/P1 +3灯") + kAddedSentence.arg(0));
    EXPECT_TRUE(namedChild<QPushButton>(dialog, "CopyCreate")->isEnabled());
}

} // namespace
} // namespace orvane
