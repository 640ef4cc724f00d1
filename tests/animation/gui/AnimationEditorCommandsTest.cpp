// The editor's composition, layer, property and keyframe commands, driven through the page's
// widgets where it has them: one undo step each with its label, the composition's revision raised
// exactly when what it renders changes, refusals in the message line.

#include "../AnimationTestMaterial.h"
#include "EditorFixture.h"

#include "animation/AnimationCanvasWidget.h"
#include "animation/AnimationTimelineWidget.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>

#include <functional>
#include <limits>
#include <vector>

namespace orvane::test {
namespace {

// Drives the animation editor through its widgets and signals, then reads the result back from the
// project, the undo history and the message line. A test loads a document, selects a layer where
// the command needs one, and acts on a widget found by its object name or on a signal of the
// canvas or timeline. It then compares the step count, the last undo label and the composition's
// revision with what they were. Step counts are taken after loading and any preparation, so that
// only the command under test is counted.
class EditorCommands : public EditorFixture {
protected:
    // Lamps, and composition "c1" (10 s, 25 fps) with a 200 x 100 rectangle "a" from 0 to 8 s
    // under a solid "b" from 2 s to 4 s; "a" is selected.
    void loadTwoLayers(std::uint64_t revision = 1)
    {
        ProjectDocument document = wideCanvasDocument();
        AnimationLayer a = fullLayer("a", AnimationLayerKind::Rectangle, 0xff0000ffu, 200, 100);
        a.durationUs = 8'000'000;
        AnimationLayer b = fullLayer("b", AnimationLayerKind::Solid, 0x00ff00ffu);
        b.startUs = 2'000'000;
        b.durationUs = 2'000'000;
        AnimationComposition composition = compositionOf("c1", {a, b});
        // A parameter, so that a test can start from any revision, including the highest one the
        // type can hold.
        composition.revision = revision;
        document.editableAnimationAuthoring().compositions = {composition};
        load(document);
        // Selection comes after loading because it refers to a layer of the loaded document. The
        // layer and property widgets then act on "a" without further preparation.
        editor().selectLayer(QStringLiteral("a"));
    }
    // Dereferences the lookup without a check, so the id must exist in the current composition.
    // Tests call this again after each command instead of keeping the reference, and copy the
    // layer before changing it.
    const AnimationLayer& layer(const char* id) const { return *findAnimationLayer(composition(), id); }
    // Stands for typing a value and leaving the box. QDoubleSpinBox does not emit editingFinished
    // when setValue is called from code, so a command that waits for that signal would not run
    // without the explicit emit.
    void finish(const char* boxName, double value)
    {
        auto* box = find<QDoubleSpinBox>(boxName);
        box->setValue(value);
        Q_EMIT box->editingFinished();
    }
};

TEST_F(EditorCommands, EachCommandIsOneLabelledStepAndRaisesTheRevisionOnlyForWhatRenders)
{
    struct Case {
        const char* name;
        // Runs inside the loop, after the project has been loaded again. Widgets and layers are
        // looked up at that moment, not while the table is built.
        std::function<void()> run;
        const char* label;
        std::uint64_t raised;
    };
    // The three rows with 0 are the layer name, the aspect lock and the composition's name, which
    // change the project but not the picture. Signals such as editingFinished and activated are
    // emitted by hand because Qt sends them for user input only. The values are chosen to make a
    // real change: the split at 5 s lies inside "a" (0 to 8 s), and fitting the duration has 2 s
    // to remove, since the last layer ends at 8 s of 10 s.
    const std::vector<Case> cases = {
        {"layer name", [&] { find<QLineEdit>("AnimationLayerName")->setText(QStringLiteral(" new ")); Q_EMIT find<QLineEdit>("AnimationLayerName")->editingFinished(); }, "图层名称", 0},
        {"x", [&] { find<QDoubleSpinBox>("AnimationProperty0")->setValue(300); }, "素材属性", 1},
        {"visible", [&] { find<QCheckBox>("AnimationLayerVisible")->click(); }, "图层状态", 1},
        {"lock aspect", [&] { find<QCheckBox>("AnimationLockAspect")->click(); }, "锁定比例", 0},
        {"duplicate", [&] { find<QToolButton>("AnimationDuplicateLayer")->click(); }, "复制图层", 1},
        {"split", [&] { editor().setPlayhead(5'000'000); find<QToolButton>("AnimationSplitLayer")->click(); }, "分割图层", 1},
        {"up", [&] { find<QToolButton>("AnimationMoveLayerUp")->click(); }, "图层顺序", 1},
        {"delete", [&] { find<QToolButton>("AnimationDeleteLayer")->click(); }, "删除图层", 1},
        {"text", [&] { find<QToolButton>("AnimationAddText")->click(); }, "添加图层", 1},
        {"ellipse", [&] { find<QAction>("AnimationAddEllipse")->trigger(); }, "添加图层", 1},
        {"pivot", [&] { finish("AnimationPivotX", 25); }, "图层锚点", 1},
        {"trim", [&] { finish("AnimationLayerIn", 1.5); }, "裁剪图层", 1},
        {"add key", [&] { find<QAction>("AnimationAddKey1")->trigger(); }, "添加关键帧", 1},
        {"toggle key", [&] { find<QToolButton>("AnimationToggleKey4")->click(); }, "属性动画开关", 1},
        {"fit", [&] { Q_EMIT find<QComboBox>("AnimationFitMode")->activated(3); }, "素材适配", 1},
        {"fps", [&] { auto* fps = find<QComboBox>("AnimationFps"); fps->setCurrentIndex(4); Q_EMIT fps->activated(4); }, "动画帧率", 1},
        {"duration", [&] { finish("AnimationDuration", 12); }, "动画时长", 1},
        {"rename", [&] { auto* choice = find<QComboBox>("AnimationCompositionChoice"); choice->setEditText(QStringLiteral("renamed")); Q_EMIT choice->lineEdit()->editingFinished(); }, "动画名称", 0},
        {"fit duration", [&] { find<QToolButton>("AnimationFitDuration")->click(); }, "匹配图层时长", 1},
        {"canvas drag", [&] { AnimationLayer moved = layer("a"); moved.x.value = 7; Q_EMIT editor().findChild<AnimationCanvasWidget*>()->layerEdited(moved); }, "素材变换", 1},
        {"timeline", [&] { AnimationLayer moved = layer("b"); moved.startUs = 9'000'000; Q_EMIT editor().findChild<AnimationTimelineWidget*>()->layerEdited(moved); }, "图层时间轴", 1},
    };
    for (const Case& c : cases) {
        // Each case starts from the same project at revision 1, so no row depends on the one
        // before and rows can be added or moved freely.
        loadTwoLayers();
        const std::size_t before = undoSteps();
        c.run();
        // The message line is printed on failure because a refused command makes no step and gives
        // its reason there.
        EXPECT_EQ(undoSteps(), before + 1) << c.name << ": " << editor().message().toStdString();
        EXPECT_EQ(lastUndoLabel(), QString::fromUtf8(c.label)) << c.name;
        // Loaded at revision 1, so "x" must end at 1 + 1 = 2 and "layer name" at 1 + 0 = 1. A
        // command that raised the revision twice would fail here too.
        EXPECT_EQ(composition().revision, 1 + c.raised) << c.name;
    }
}

TEST_F(EditorCommands, UndoLabelsFollowTheInterfaceLanguage)
{
    loadTwoLayers();
    // Switched before the edit, because the label under test is the one given to the step made
    // next.
    editor().setEnglish(true);
    find<QDoubleSpinBox>("AnimationProperty0")->setValue(300);
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("Material property"));
    // The first undo takes back the edit, so x returns from 300 to the 100 it was loaded with.
    find<QToolButton>("AnimationUndo")->click();
    EXPECT_EQ(layer("a").x.value, 100);
    find<QToolButton>("AnimationUndo")->click();
    find<QToolButton>("AnimationUndo")->click();
    // The further clicks run past the start of the history, where undo changes nothing and says
    // so. This text is expected in Chinese although the interface was set to English.
    EXPECT_EQ(editor().message(), QStringLiteral("没有可撤销的操作。"));
}

TEST_F(EditorCommands, UnchangedDurationAndFrameRateMakeNoEdit)
{
    ProjectDocument document = wideCanvasDocument();
    // A length that is not a whole number of milliseconds: 10'076'673 us is 10.076673 s, finer
    // than the box can show.
    document.editableAnimationAuthoring().compositions = {compositionOf("c1", {}, 10'076'673, 25)};
    load(document);
    const std::size_t steps = undoSteps();
    auto* duration = find<QDoubleSpinBox>("AnimationDuration");
    // The box rounds to three decimals. Writing the shown value back would turn 10'076'673 us into
    // 10'077'000 us, a change the user never made.
    EXPECT_EQ(duration->value(), 10.077);
    Q_EMIT duration->editingFinished(); // focus left the box
    auto* fps = find<QComboBox>("AnimationFps");
    // Picking the entry that is already chosen also emits activated, so the handler has to compare
    // with the stored rate before it makes a step.
    Q_EMIT fps->activated(fps->currentIndex());
    EXPECT_EQ(undoSteps(), steps);
    EXPECT_EQ(composition().durationUs, 10'076'673);
    EXPECT_EQ(composition().revision, 1u);

    // The shown value goes from 10.077 to 10.076, so it counts as an edit and is stored as exactly
    // 10'076'000 us, although that is only 673 us from the old length.
    duration->setValue(10.076); // a millisecond off is an edit
    Q_EMIT duration->editingFinished();
    EXPECT_EQ(composition().durationUs, 10'076'000);
    EXPECT_EQ(composition().revision, 2u);
    // Changing the text from code does not emit activated, so the signal follows by hand with the
    // index now current.
    fps->setCurrentText(QStringLiteral("30 FPS"));
    Q_EMIT fps->activated(fps->currentIndex());
    EXPECT_EQ(composition().fps, 30);
    // One step for the duration and one for the frame rate; the two untouched signals above added
    // none.
    EXPECT_EQ(undoSteps(), steps + 2);
}

TEST_F(EditorCommands, LeavingLayerBoxesUneditedKeepsExactValues)
{
    ProjectDocument document = wideCanvasDocument();
    AnimationLayer a = fullLayer("a", AnimationLayerKind::Text, 0xff0000ffu, 200, 100);
    // These values have more digits than an edit box would normally show. A start of 1'000'123 us,
    // for example, would come back as 1'000'000 us from a box that works in milliseconds.
    a.anchorX = 0.12345;
    a.fontSize = 64.123;
    a.startUs = 1'000'123;
    a.durationUs = 2'000'000;
    document.editableAnimationAuthoring().compositions = {compositionOf("c1", {a})};
    load(document);
    editor().selectLayer(QStringLiteral("a"));
    const std::size_t steps = undoSteps();
    // Only the signal for leaving each box is sent, with no value set before it, as when the user
    // tabs through the panel.
    for (const char* box : {"AnimationPivotX", "AnimationPivotY", "AnimationLayerFontSize", "AnimationLayerIn",
                            "AnimationLayerOut", "AnimationLayerSourceOffset"})
        Q_EMIT find<QDoubleSpinBox>(box)->editingFinished();
    Q_EMIT find<QLineEdit>("AnimationLayerName")->editingFinished();
    EXPECT_EQ(undoSteps(), steps);
    // Compares the whole layer, so a rounding in any one field shows, even if it happened without
    // an undo step.
    EXPECT_EQ(layer("a"), a);
}

TEST_F(EditorCommands, ALockedLayerRefusesInTheMessageLine)
{
    loadTwoLayers();
    find<QCheckBox>("AnimationLayerLocked")->click();
    ASSERT_TRUE(layer("a").locked);
    EXPECT_EQ(composition().revision, 1u); // locking alone renders nothing new
    // Counted after locking, because locking is a step of its own.
    const std::size_t steps = undoSteps();

    // The signal is sent straight from the canvas, which does not depend on any widget being
    // disabled. The editor itself therefore has to refuse the change.
    AnimationLayer moved = layer("a");
    moved.x.value = 7;
    Q_EMIT editor().findChild<AnimationCanvasWidget*>()->layerEdited(moved);
    EXPECT_EQ(editor().message(), QStringLiteral("此图层已锁定。"));
    editor().setEnglish(true);
    // A second way in, deletion from the timeline, meets the same refusal, now worded in the
    // language set just before.
    Q_EMIT editor().findChild<AnimationTimelineWidget*>()->deleteSelectionRequested();
    EXPECT_EQ(editor().message(), QStringLiteral("This layer is locked."));
    EXPECT_EQ(undoSteps(), steps);

    // Locked widgets are disabled, duplicate and the state boxes stay.
    EXPECT_FALSE(find<QDoubleSpinBox>("AnimationProperty0")->isEnabled());
    EXPECT_FALSE(find<QToolButton>("AnimationSplitLayer")->isEnabled());
    EXPECT_TRUE(find<QToolButton>("AnimationDuplicateLayer")->isEnabled());
    EXPECT_TRUE(find<QCheckBox>("AnimationLayerVisible")->isEnabled());

    // Showing, renaming and unlocking pass.
    find<QCheckBox>("AnimationLayerVisible")->click();
    EXPECT_FALSE(layer("a").visible);
    find<QCheckBox>("AnimationLayerLocked")->click();
    EXPECT_FALSE(layer("a").locked);
    // One step for hiding and one for unlocking. The two refused commands left nothing in the
    // history.
    EXPECT_EQ(undoSteps(), steps + 2);
}

TEST_F(EditorCommands, AnExhaustedRevisionRefusesRenderingEditsButNotRenames)
{
    // At the highest 64-bit value the next raise would wrap round to 0, so a command that has to
    // raise the revision cannot be carried out.
    loadTwoLayers(std::numeric_limits<std::uint64_t>::max());
    find<QDoubleSpinBox>("AnimationProperty0")->setValue(300);
    EXPECT_EQ(editor().message(), QStringLiteral("Animation revision exhausted."));
    EXPECT_EQ(layer("a").x.value, 100);
    // The box already showed 300 when the command was refused, so the editor has to put the stored
    // value back, or box and project would disagree.
    EXPECT_EQ(find<QDoubleSpinBox>("AnimationProperty0")->value(), 100); // shows the stored value again
    // Renaming a layer does not raise the revision, so it still works at the limit.
    find<QLineEdit>("AnimationLayerName")->setText(QStringLiteral("kept"));
    Q_EMIT find<QLineEdit>("AnimationLayerName")->editingFinished();
    EXPECT_EQ(layer("a").name, "kept");
}

TEST_F(EditorCommands, NewCompositionProposesTheNextNumber)
{
    // Answers for the two clicks on the button, in order: blanks only, then a name with blanks
    // around it that must be stored as "Neu".
    prompter.texts = {QStringLiteral("   "), QStringLiteral(" Neu ")};
    ProjectDocument document = wideCanvasDocument();
    for (const char* id : {"c1", "c2", "c3", "c4"})
        document.editableAnimationAuthoring().compositions.push_back(compositionOf(id, {}));
    // With four compositions in the project, the proposed name carries the number 5.
    load(document);
    auto* plus = find<QToolButton>("AnimationNewComposition");
    plus->click();
    EXPECT_EQ(prompter.initialTexts.back(), QStringLiteral("动画 5"));
    EXPECT_EQ(authoring().compositions.size(), 4u); // blanks only: nothing

    editor().setEnglish(true);
    // The first click added nothing, so the number proposed is still 5 and only the word before it
    // follows the language.
    plus->click();
    EXPECT_EQ(prompter.initialTexts.back(), QStringLiteral("Animation 5"));
    ASSERT_EQ(authoring().compositions.size(), 5u);
    EXPECT_EQ(authoring().compositions.back().name, "Neu");
    // The new composition is added at the end and becomes the current one, which the duplicate
    // command below relies on.
    EXPECT_EQ(editor().currentCompositionId(), authoring().compositions.back().id);
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("New animation"));

    // Duplicate copies with fresh identities and " copy", and makes the copy current.
    find<QToolButton>("AnimationDuplicateComposition")->click();
    EXPECT_EQ(authoring().compositions.back().name, "Neu copy");
    EXPECT_EQ(editor().currentCompositionId(), authoring().compositions.back().id);
}

// A peer's work shown read-only: adding or deleting an animation is refused before its dialog
// asks anything, and the refusal stays only as long as the peer's work does.
TEST_F(EditorCommands, APeersWorkRefusesNewAndDeleteBeforeAskingAndTheRefusalLeavesWithIt)
{
    // Taken from the session's own constant, so the test holds the editor to the session's wording
    // and follows it if it changes.
    const QString refusal = QString::fromUtf8(ProjectSession::kPeerModeMessage);
    loadTwoLayers();
    // The session is handed its own document as the peer's, so the content stays the same and only
    // the read-only state differs.
    session.adoptPeerDocument(session.document());
    // Answers are ready although no dialog may open. The name is not used up by the refused click
    // and serves the permitted one further down.
    prompter.texts = {QStringLiteral("named")};
    prompter.answers = {PromptButton::Yes};
    find<QToolButton>("AnimationNewComposition")->click();
    EXPECT_EQ(editor().message(), refusal);
    find<QToolButton>("AnimationDeleteComposition")->click();
    // The prompter records what it is asked. Empty records show that the refusal came before any
    // dialog, not after the user had answered one.
    EXPECT_TRUE(prompter.inputs.isEmpty()) << prompter.inputs.join('|').toStdString();
    EXPECT_TRUE(prompter.messages.empty()) << prompter.shown().join('|').toStdString();
    EXPECT_EQ(authoring().compositions.size(), 1u);

    // A newer peer's work keeps the refusal; the user's own work back takes it away.
    session.adoptPeerDocument(session.document());
    EXPECT_EQ(editor().message(), refusal);
    // Going back to the user's own document clears the refusal without any further command.
    session.restoreLocalDocument();
    EXPECT_EQ(editor().message(), QString());
    find<QToolButton>("AnimationNewComposition")->click();
    ASSERT_EQ(authoring().compositions.size(), 2u);
    EXPECT_EQ(authoring().compositions.back().name, "named");

    // Another message is not the refusal's to take away.
    editor().selectComposition(composition(0).id);
    // Layer "a" belongs to the first composition, while the one just created had become current,
    // so the first has to be chosen again before the layer.
    editor().selectLayer(QStringLiteral("a"));
    find<QCheckBox>("AnimationLayerLocked")->click();
    Q_EMIT editor().findChild<AnimationTimelineWidget*>()->deleteSelectionRequested();
    ASSERT_EQ(editor().message(), QStringLiteral("此图层已锁定。"));
    // A full change to the peer's work and back with no refused command in between. The lock
    // message was not set by the peer mode, so it must survive.
    session.adoptPeerDocument(session.document());
    session.restoreLocalDocument();
    EXPECT_EQ(editor().message(), QStringLiteral("此图层已锁定。"));
}

TEST_F(EditorCommands, MediaLayersSetTheLengthOfAnEmptyComposition)
{
    ProjectDocument document = wideCanvasDocument();
    // This local name hides the fixture's authoring(), which is why the checks below reach the
    // session's state through this->.
    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
    authoring.assets = {mediaAsset("v", AnimationLayerKind::Video, QStringLiteral("/none.mp4"), 1920, 1080, 3'000'000),
                        mediaAsset("i", AnimationLayerKind::Image, QStringLiteral("/none.png"), 100, 100)};
    authoring.compositions = {compositionOf("c1", {})};
    load(document);

    editor().addAssetLayer("v");
    // The first media layer of an empty composition sets its length, so the 3 s video brings it
    // from 10 s down to 3 s.
    EXPECT_EQ(this->authoring().compositions[0].durationUs, 3'000'000);
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("添加素材图层"));
    // Making a layer turns the side panel to index 1; an import into the library ends on index 0.
    EXPECT_EQ(find<QStackedWidget>("AnimationSideStack")->currentIndex(), 1);
    const AnimationLayer& video = this->authoring().compositions[0].layers.back();
    EXPECT_EQ(editor().currentLayerId(), video.id);
    // The 1920 x 1080 video comes out 1024 high, so its size is scaled by 1024 / 1080 and not
    // taken over as it is.
    EXPECT_DOUBLE_EQ(video.height.value, 1024);
    EXPECT_DOUBLE_EQ(video.x.value, 1024);

    editor().setPlayhead(2'000'000);
    editor().addAssetLayer("i");
    // The picture has no length of its own here and fills what is left after the playhead: 3 s - 2
    // s = 1 s.
    EXPECT_EQ(this->authoring().compositions[0].layers.back().durationUs, 1'000'000);

    // Without a composition one is made first, named in the interface language.
    prompter.answers.push_back(PromptButton::Yes);
    find<QToolButton>("AnimationDeleteComposition")->click();
    ASSERT_TRUE(this->authoring().compositions.empty());
    // Adding an asset needs a composition to put it in; with none left, one command makes both the
    // composition and its layer.
    editor().addAssetLayer("i");
    ASSERT_EQ(this->authoring().compositions.size(), 1u);
    EXPECT_EQ(this->authoring().compositions[0].name, "动画 1");
    EXPECT_EQ(this->authoring().compositions[0].layers.size(), 1u);
}

TEST_F(EditorCommands, SplitAndDeleteFollowThePlayheadAndTheLayersEnds)
{
    loadTwoLayers();
    // 500 us is past the start of "a" but still within its first frame, which lasts 40'000 us at
    // 25 fps.
    editor().setPlayhead(500);
    // Called directly because the button is disabled at this playhead, as the check below shows;
    // the command refuses on its own as well.
    editor().splitLayer();
    EXPECT_EQ(editor().message(), QStringLiteral("播放头必须位于片段内部。"));
    EXPECT_FALSE(find<QToolButton>("AnimationSplitLayer")->isEnabled());

    editor().setPlayhead(4'000'000);
    find<QToolButton>("AnimationSplitLayer")->click();
    ASSERT_EQ(composition().layers.size(), 3u);
    EXPECT_EQ(composition().layers[0].durationUs, 4'000'000);
    // The second part goes directly after the first in the list, gets a numbered name and becomes
    // the selected layer, so the delete button below removes that part.
    EXPECT_EQ(composition().layers[1].name, "a 2");
    EXPECT_EQ(editor().currentLayerId(), composition().layers[1].id);

    // Deleting the latest-ending layers shrinks the composition to what remains.
    find<QToolButton>("AnimationDeleteLayer")->click();
    // What remains of "a" ends at 4 s, and "b" ends at 2 s + 2 s = 4 s, so the composition shrinks
    // from 10 s to 4 s.
    EXPECT_EQ(composition().durationUs, 4'000'000);
    EXPECT_TRUE(editor().currentLayerId().empty());
}

TEST_F(EditorCommands, PropertyCommandsWorkAtThePlayhead)
{
    loadTwoLayers();
    auto* slider = find<QSlider>("AnimationOpacitySlider");
    slider->setValue(35); // a click on the groove commits at once
    EXPECT_DOUBLE_EQ(layer("a").opacity.value, 0.35);

    // Dragging previews only; the release commits one step.
    const std::size_t steps = undoSteps();
    // Marks the handle as held, which is how the editor tells a drag from a single change of
    // value.
    slider->setSliderDown(true);
    slider->setValue(60);
    slider->setValue(70);
    EXPECT_EQ(undoSteps(), steps);
    EXPECT_DOUBLE_EQ(layer("a").opacity.value, 0.35);
    // The release commits the last value, 70, as 0.7. The 60 passed on the way leaves no trace in
    // the history.
    slider->setSliderDown(false);
    EXPECT_EQ(undoSteps(), steps + 1);
    EXPECT_DOUBLE_EQ(layer("a").opacity.value, 0.7);

    // The aspect lock scales the other side.
    find<QDoubleSpinBox>("AnimationProperty2")->setValue(300);
    // The layer was 200 x 100; a width of 300 is 1.5 times as much, so the height becomes 150.
    EXPECT_DOUBLE_EQ(layer("a").height.value, 150);

    // A key at the playhead: toggle checked, diamond and delete action live; "No" keeps the keys.
    editor().setPlayhead(2'000'000);
    find<QToolButton>("AnimationToggleKey0")->click();
    ASSERT_EQ(layer("a").x.keys.size(), 1u);
    EXPECT_EQ(layer("a").x.keys[0].timeUs, 2'000'000);
    EXPECT_TRUE(find<QToolButton>("AnimationToggleKey0")->isChecked());
    EXPECT_TRUE(find<QAction>("AnimationDeleteKey0")->isEnabled());
    // One millisecond beyond the key is no longer on it, so there is nothing to delete at the
    // playhead.
    editor().setPlayhead(2'001'000);
    EXPECT_FALSE(find<QAction>("AnimationDeleteKey0")->isEnabled());
    prompter.answers.push_back(PromptButton::No);
    find<QToolButton>("AnimationToggleKey0")->click();
    EXPECT_EQ(layer("a").x.keys.size(), 1u);
    // The click itself unchecks the button, so after a "No" the editor has to check it again to
    // match the key that is still there.
    EXPECT_TRUE(find<QToolButton>("AnimationToggleKey0")->isChecked());
    EXPECT_EQ(prompter.messages.back().text, QStringLiteral("关闭此属性动画并移除关键帧？可撤销。"));

    // Deleting where no key lies is no step; deleting the only key keeps its value.
    const std::size_t before = undoSteps();
    // Property 0 has its only key at 2 s, so a request at 5 us finds none and must not leave an
    // empty step in the history.
    editor().deleteKeyframe(0, 5);
    EXPECT_EQ(undoSteps(), before);
    editor().setPlayhead(2'000'000);
    find<QAction>("AnimationDeleteKey0")->trigger();
    EXPECT_TRUE(layer("a").x.keys.empty());
    // Without keys the property falls back to its fixed value, which must equal what the deleted
    // key held, or the layer would jump.
    EXPECT_EQ(layer("a").x.value, 100);
    EXPECT_EQ(find<QLabel>("AnimationKeyInfo")->text(), QStringLiteral("固定值"));
}

TEST_F(EditorCommands, TheLayerColourComesFromTheColourChoice)
{
    loadTwoLayers();
    // No colour is queued at this point, which the prompter gives back as a cancelled dialog.
    find<QToolButton>("AnimationLayerColor")->click(); // cancelled
    EXPECT_EQ(layer("a").rgba, 0xff0000ffu);
    prompter.colours.push_back(QColor(0x12, 0x34, 0x56, 0x78));
    find<QToolButton>("AnimationLayerColor")->click();
    // The colour is packed as red, green, blue, alpha from the highest byte down, so 0x12, 0x34,
    // 0x56 and 0x78 read in that order.
    EXPECT_EQ(layer("a").rgba, 0x12345678u);
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("图层颜色"));
}

} // namespace
} // namespace orvane::test
