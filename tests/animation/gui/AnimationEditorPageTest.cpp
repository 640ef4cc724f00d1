// The editor page: construction from the settings, the refresh from the project, the language
// switch, playback and the transport.

#include "../AnimationTestMaterial.h"
#include "EditorFixture.h"
#include "support/TestFiles.h"
#include "support/WaitFor.h"

#include "animation/AnimationAudioController.h"
#include "animation/AnimationCanvasWidget.h"
#include "animation/AnimationTimelineWidget.h"
#include "animation/AssetList.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSlider>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QToolButton>

#include <map>
#include <vector>

namespace orvane::test {
namespace {

// Gives the page tests a suite name of their own on top of the shared fixture. EditorSoundOutput
// and EditorPlayback derive from it, so a member or set-up step added here reaches their tests as
// well.
class EditorPage : public EditorFixture {};

// A project with lamps, one 10 s composition at 25 fps holding two layers.
ProjectDocument projectWithComposition(std::int64_t durationUs = 10'000'000, std::int32_t fps = 25)
{
    // The two lamps of this document give the canvas of 2048 × 1024 that the info line tests
    // expect; another base document would change those texts.
    ProjectDocument document = wideCanvasDocument();
    // With the defaults the composition has 10 × 25 = 250 frames of 40'000 µs each, and many
    // expected playheads and slider values below are worked out from that. "top" is the last layer
    // here, so helpers that push a layer afterwards can reach theirs with layers.back().
    AnimationComposition composition =
        compositionOf("c1", {fullLayer("bottom", AnimationLayerKind::Solid, 0xff0000ffu),
                             fullLayer("top", AnimationLayerKind::Rectangle, 0x00ff00ffu)},
                      durationUs, fps);
    // The Chinese name is user data: it has to come through the language switch unchanged, which
    // the caption test relies on.
    composition.name = "动画 1";
    document.editableAnimationAuthoring().compositions = {composition};
    return document;
}

TEST_F(EditorPage, TheWidgetsNamedForStyleAndTestsExist)
{
    // The lookup asks for a plain QObject, so widgets, actions and menus pass alike and only the
    // object name counts. A renamed object breaks this list first, with the missing name in the
    // failure text.
    for (const char* name :
         {"AnimationToolbar", "AnimationImportMedia", "AnimationCloudVideo", "AnimationAddText", "AnimationShapeMenu",
          "AnimationFitCanvas", "AnimationClearPreviewCache", "AnimationCreatePaletteVideo", "AnimationScreenRecording",
          "AnimationExportVideo", "AnimationLampReferenceEnabled", "AnimationLampReference", "AnimationCompositionList",
          "AnimationAssetLibrary", "AnimationEditPaletteVideo", "AnimationLayerProperties", "AnimationLayerName",
          "AnimationLockAspect", "AnimationOpacitySlider", "AnimationKeyframeMenu", "AnimationAudioEnabled",
          "AnimationAudioVolume", "AnimationLayerActions", "AnimationDuplicateLayer", "AnimationSplitLayer",
          "AnimationDeleteLayer", "AnimationMoveLayerUp", "AnimationMoveLayerDown", "AnimationAdvancedToggle",
          "AnimationAdvancedProperties", "AnimationPivotRow", "AnimationCompositionChoice", "AnimationPlayPause",
          "AnimationLastFrame", "AnimationPlayhead", "AnimationDuration", "AnimationFitDuration", "AnimationScrubBar",
          "AnimationAudioSampleRate", "AnimationTimeSlider", "AnimationTimeReadout"})
        EXPECT_TRUE(editor().findChild<QObject*>(QString::fromLatin1(name))) << name;
    EXPECT_EQ(editor().objectName(), QStringLiteral("AnimationEditor"));
    // One set of five controls exists per animated property, numbered from 0; arg(i) fills the %1,
    // so property 5 needs AnimationProperty5, AnimationToggleKey5 and so on. Raising
    // kAnimationPropertyCount widens the check by itself.
    for (int i = 0; i < kAnimationPropertyCount; ++i)
        for (const QString& name : {QStringLiteral("AnimationProperty%1"), QStringLiteral("AnimationToggleKey%1"),
                                    QStringLiteral("AnimationKeyDiamond%1"), QStringLiteral("AnimationAddKey%1"),
                                    QStringLiteral("AnimationDeleteKey%1")})
            EXPECT_TRUE(editor().findChild<QObject*>(name.arg(i))) << name.arg(i).toStdString();
    // These three are looked up as QAction, since they are entries of a menu and not buttons.
    for (const char* name : {"AnimationAddRectangle", "AnimationAddEllipse", "AnimationAddSolid"})
        EXPECT_TRUE(editor().findChild<QAction*>(QString::fromLatin1(name))) << name;

    // Right after construction: nothing current, stopped, project browser, advanced hidden.
    EXPECT_TRUE(editor().currentCompositionId().empty());
    EXPECT_FALSE(editor().isPlaying());
    EXPECT_EQ(find<QStackedWidget>("AnimationSideStack")->currentIndex(), 0);
    EXPECT_TRUE(find<QToolButton>("AnimationProjectTab")->isChecked());
    // isHidden() asks for the widget's own hidden flag. isVisible() would not do, because it is
    // also false for a shown child of a window that was not opened.
    EXPECT_TRUE(find<QWidget>("AnimationAdvancedProperties")->isHidden());
    EXPECT_EQ(find<QComboBox>("AnimationFps")->currentText(), QStringLiteral("25 FPS"));
    EXPECT_EQ(find<QToolButton>("AnimationPlayPause")->toolTip(), QStringLiteral("播放"));
    EXPECT_EQ(editor().findChild<AnimationCanvasWidget*>()->message(), QStringLiteral("新建动画或拖入素材开始制作。"));
}

TEST_F(EditorPage, StoredSettingsAreReadClampedIntoTheReferenceAndSampleRateBoxes)
{
    // An invalid QVariant stands for a key that is not written at all, so a row can test the
    // default as well as a stored value.
    struct Case {
        QVariant mode, opacity, sampleRate;
        int index;
        bool checked;
        int strength;
        QString rate;
    };
    // Row one clamps 7 to the last mode, 3, and 250 to 100 %. Row two falls back to 35 % for a
    // missing strength and to 48 kHz for the unlisted rate 22050. Row three shows mode 1 for a
    // missing key and raises -5 to 0. In row four "abc" reads as mode 0, while the text "44100"
    // still counts as that number.
    const std::vector<Case> cases = {
        {7, 250, 44100, 3, true, 100, QStringLiteral("44.1 kHz")},
        {0, QVariant(), 22050, 0, false, 35, QStringLiteral("48 kHz")},
        {QVariant(), -5, QVariant(), 1, true, 0, QStringLiteral("48 kHz")},
        {QStringLiteral("abc"), 60, QStringLiteral("44100"), 0, false, 60, QStringLiteral("44.1 kHz")},
    };
    for (const Case& c : cases) {
        QSettings settings;
        // Without the clear, a key left out by this row would keep the value of the row before and
        // hide its default.
        settings.clear();
        const std::map<QString, QVariant> values = {{QStringLiteral("animation/referenceMode"), c.mode},
                                                    {QStringLiteral("animation/referenceOpacity"), c.opacity},
                                                    {QStringLiteral("animation/audioSampleRate"), c.sampleRate}};
        for (const auto& [key, value] : values)
            if (value.isValid())
                settings.setValue(key, value);
        settings.sync();
        // A page of its own per row, built after the values are stored: the boxes are filled from
        // the settings during construction.
        AnimationEditorWidget page(&session, nullptr, {}, {}, environment);
        auto* mode = page.findChild<QComboBox*>(QStringLiteral("AnimationLampReference"));
        EXPECT_EQ(mode->currentIndex(), c.index) << c.mode.toString().toStdString();
        EXPECT_EQ(page.findChild<QCheckBox*>(QStringLiteral("AnimationLampReferenceEnabled"))->isChecked(), c.checked);
        EXPECT_EQ(page.findChild<QSlider*>(QStringLiteral("AnimationLampReferenceStrength"))->value(), c.strength);
        EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("AnimationLampReferenceStrengthLabel"))->text(),
                  QString::number(c.strength) + QLatin1Char('%'));
        EXPECT_EQ(page.findChild<QComboBox*>(QStringLiteral("AnimationAudioSampleRate"))->currentText(), c.rate);
        // Mode 0 is the entry "hide lamps", and it goes with a cleared check box: the first and
        // third rows are checked, the two with index 0 are not.
        if (c.index == 0) {
            EXPECT_EQ(mode->currentText(), QStringLiteral("隐藏灯点"));
        }
    }
}

TEST_F(EditorPage, TheReferenceOverlayStoresModeZeroWhileSwitchedOff)
{
    auto* check = find<QCheckBox>("AnimationLampReferenceEnabled");
    auto* mode = find<QComboBox>("AnimationLampReference");
    mode->setCurrentIndex(2);
    EXPECT_EQ(QSettings().value(QStringLiteral("animation/referenceMode")).toInt(), 2);
    // Switching off writes 0 to the settings but leaves the combo box at 2 and disables it. The
    // combo box thus remembers the choice, and the next click can store 2 again.
    check->click();
    EXPECT_EQ(QSettings().value(QStringLiteral("animation/referenceMode")).toInt(), 0);
    EXPECT_EQ(mode->currentIndex(), 2);
    EXPECT_FALSE(mode->isEnabled());
    check->click();
    EXPECT_EQ(QSettings().value(QStringLiteral("animation/referenceMode")).toInt(), 2);

    // Choosing "hidden" clears the check box; switching on from there picks the outlines.
    mode->setCurrentIndex(0);
    EXPECT_FALSE(check->isChecked());
    // With the combo box at "hidden" there is no earlier choice to return to, so switching on has
    // to move it to index 1; otherwise the box would be checked while nothing is shown.
    check->click();
    EXPECT_EQ(mode->currentIndex(), 1);
    EXPECT_EQ(QSettings().value(QStringLiteral("animation/referenceMode")).toInt(), 1);
    find<QSlider>("AnimationLampReferenceStrength")->setValue(70);
    EXPECT_EQ(QSettings().value(QStringLiteral("animation/referenceOpacity")).toInt(), 70);

    auto* rate = find<QComboBox>("AnimationAudioSampleRate");
    rate->setCurrentIndex(0);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by the user,
    // so the test emits it by hand. Index 0 is the 44.1 kHz entry and is stored as the number
    // 44100.
    Q_EMIT rate->activated(0);
    EXPECT_EQ(QSettings().value(QStringLiteral("animation/audioSampleRate")).toInt(), 44100);
}

// Every caption, tool tip and menu text of the page.
std::map<QString, QString> captions(const QWidget& page)
{
    // The result is meant for comparing two states of the same page. A key is the class name plus
    // the object's place among the children, so a child created or removed between two calls
    // shifts the later keys and the maps differ even with equal texts.
    std::map<QString, QString> texts;
    int index = 0;
    for (QObject* object : page.findChildren<QObject*>()) {
        // The index counts each object, captioned or not, which keeps the keys unique when many
        // widgets share one class.
        const QString key = object->metaObject()->className() + QLatin1Char('#') + QString::number(index++);
        // Text and tool tip are joined, so a button that shows only an icon still gives away a
        // tool tip left in the wrong language.
        if (auto* button = qobject_cast<QToolButton*>(object))
            texts[key] = button->text() + QLatin1Char('|') + button->toolTip();
        else if (auto* label = qobject_cast<QLabel*>(object))
            texts[key] = label->text();
        else if (auto* box = qobject_cast<QCheckBox*>(object))
            texts[key] = box->text();
        else if (auto* action = qobject_cast<QAction*>(object))
            texts[key] = action->text();
        else if (auto* combo = qobject_cast<QComboBox*>(object)) {
            // The entries are joined into one string, so a single untranslated item is enough to
            // make the maps differ. A combo box without items adds no key.
            for (int i = 0; i < combo->count(); ++i)
                texts[key] += combo->itemText(i) + QLatin1Char(';');
        }
    }
    return texts;
}

TEST_F(EditorPage, EnglishAndBackRestoresEveryChineseCaption)
{
    load(projectWithComposition());
    // Taken after the load, so the captions that depend on the project, such as the info line, are
    // part of the comparison too.
    const std::map<QString, QString> chinese = captions(editor());

    editor().setEnglish(true);
    EXPECT_EQ(find<QToolButton>("AnimationImportMedia")->text(), QStringLiteral("Import media"));
    EXPECT_EQ(find<QToolButton>("AnimationCaptureToComposite")->text(), QStringLiteral("Capture"));
    EXPECT_EQ(find<QToolButton>("AnimationProjectTab")->text(), QStringLiteral("Project /"));
    EXPECT_EQ(find<QToolButton>("AnimationLastFrame")->toolTip(), QStringLiteral("Last frame"));
    EXPECT_EQ(find<QToolButton>("AnimationFirstFrame")->toolTip(), QStringLiteral("First frame"));
    EXPECT_EQ(find<QToolButton>("AnimationPreviousFrame")->toolTip(), QStringLiteral("Previous frame"));
    EXPECT_EQ(find<QToolButton>("AnimationNextFrame")->toolTip(), QStringLiteral("Next frame"));
    EXPECT_EQ(find<QToolButton>("AnimationNewComposition")->toolTip(), QStringLiteral("New animation"));
    EXPECT_EQ(find<QToolButton>("AnimationPlayPause")->toolTip(), QStringLiteral("Play"));
    // The entry that adds a key for property 5 carries that property's caption, so it has to be
    // translated along with the panel.
    EXPECT_EQ(find<QAction>("AnimationAddKey5")->text(), QStringLiteral("Opacity %"));
    EXPECT_EQ(find<QComboBox>("AnimationLampReference")->itemText(2), QStringLiteral("Center marks"));
    EXPECT_EQ(find<QComboBox>("AnimationInterpolation")->itemText(1), QStringLiteral("Ease in/out"));
    EXPECT_EQ(find<QLabel>("AnimationInfoLine")->text(), QStringLiteral("2048 × 1024 · 2 lamps"));
    // List entries are not covered by captions() and are checked directly. Only the second line is
    // the page's own text: "10 秒" becomes "10 s", while the name stays as the user gave it.
    EXPECT_EQ(find<QListWidget>("AnimationCompositionList")->item(0)->text(),
              QStringLiteral("动画 1\n10 s · 25 FPS"));
    // A caption without a row stays.
    const QWidget* row = find<QDoubleSpinBox>("AnimationProperty0")->parentWidget()->parentWidget();
    // The row's caption has no object name to search for, so it is found as the direct QLabel
    // child of the widget two levels above the box.
    EXPECT_EQ(row->findChild<QLabel*>(QString(), Qt::FindDirectChildrenOnly)->text(), QStringLiteral("X"));
    // Guards the comparison that follows: if the switch had changed nothing, going back would
    // match trivially.
    EXPECT_NE(captions(editor()), chinese);

    editor().setEnglish(false);
    EXPECT_EQ(captions(editor()), chinese);
    EXPECT_EQ(find<QLabel>("AnimationInfoLine")->text(), QStringLiteral("2048 × 1024 · 2 灯"));
}

TEST_F(EditorPage, TheRefreshListsCompositionsAndMediaAndFollowsTheProject)
{
    ProjectDocument document = projectWithComposition();
    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
    // The odd length tests the rounding of the list text: 1'234'567 µs is 1.234567 s and is shown
    // with four decimals as 1.2346. The rate of 15 serves the frame rate box further down.
    AnimationComposition odd = compositionOf("c2", {}, 1'234'567, 15);
    odd.name = "odd";
    authoring.compositions.push_back(odd);
    // No file is created at this path, which is what puts "离线" (offline) in front of the entry for
    // v1.
    const QString offline = settingsFolder.filePath(QStringLiteral("gone.mp4"));
    const QString picture = settingsFolder.filePath(QStringLiteral("picture.png"));
    // A real file is written so that i1 does not count as offline. It is only 4 × 4 pixels, so the
    // 1920 × 1080 in the list must come from the asset's stored size and not from the picture.
    QImage(4, 4, QImage::Format_RGB32).save(picture);
    authoring.assets = {mediaAsset("v1", AnimationLayerKind::Video, offline, 1920, 1080, 12'500'000),
                        mediaAsset("i1", AnimationLayerKind::Image, picture, 1920, 1080)};
    TimelineEffect captured;
    // An effect captured from composition "c1", with markup characters in its name to show that
    // the summary line prints them literally.
    captured.id = 7;
    captured.name = "<b>capture</b>";
    captured.animationSource = AnimationCaptureSource{"c1", std::string(64, '0'), 1, 0, 10'000'000, 25, false};
    document.effects.push_back(captured);
    load(document);
    // Names from files and effects are shown as they are, never as markup.
    for (const char* line : {"AnimationMessageLine", "AnimationSummaryLine", "AnimationInfoLine"})
        EXPECT_EQ(find<QLabel>(line)->textFormat(), Qt::PlainText) << line;
    // The text after the name says that lamp positions or the boundary were changed and the effect
    // has to be captured again.
    EXPECT_EQ(find<QLabel>("AnimationSummaryLine")->text(),
              QStringLiteral("<b>capture</b> · 灯位或边界已修改 · 需重新采集"));

    auto* list = find<QListWidget>("AnimationCompositionList");
    ASSERT_EQ(list->count(), 2);
    EXPECT_EQ(list->item(0)->text(), QStringLiteral("动画 1\n10 秒 · 25 FPS"));
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("odd\n1.2346 秒 · 15 FPS"));
    // Nothing was chosen yet, so the refresh makes the first composition current.
    EXPECT_EQ(editor().currentCompositionId(), "c1");
    auto* library = find<AssetList>("AnimationAssetLibrary");
    ASSERT_EQ(library->count(), 2);
    // The second line of an entry depends on the kind: a video shows its length, 12'500'000 µs as
    // 12.5 s, and an image its size in pixels.
    EXPECT_EQ(library->item(0)->text(), QStringLiteral("离线 · v1 file\n视频 · 12.5 秒"));
    EXPECT_EQ(library->item(1)->text(), QStringLiteral("i1 file\n图片 · 1920 × 1080"));
    // The path is kept in the item's data apart from the visible text, so code using an entry does
    // not have to parse its caption.
    EXPECT_EQ(library->item(1)->data(AssetList::kAssetPathRole).toString(), picture);
    EXPECT_EQ(library->item(1)->toolTip(), picture);
    EXPECT_TRUE(find<QLabel>("AnimationEmptyLibraryHint")->isHidden());

    // The second composition's frame rate joins the list once.
    find<QComboBox>("AnimationCompositionChoice")->setCurrentIndex(1);
    EXPECT_EQ(editor().currentCompositionId(), "c2");
    auto* fps = find<QComboBox>("AnimationFps");
    EXPECT_EQ(fps->currentText(), QStringLiteral("15 FPS"));
    // Counted after c2 was shown, when 15 FPS is already in the box. A further refresh has to find
    // that entry instead of appending a second one.
    const int entries = fps->count();
    editor().refreshFromDocument();
    EXPECT_EQ(fps->count(), entries);

    // Deleting the current composition falls back to the first one with no selection.
    editor().selectLayer(QString());
    // Deleting asks for confirmation, and the prompter answers from this queue, so the answer has
    // to be there before the click. Each of the two deletions uses one.
    prompter.answers.push_back(PromptButton::Yes);
    find<QToolButton>("AnimationDeleteComposition")->click();
    EXPECT_EQ(editor().currentCompositionId(), "c1");
    EXPECT_EQ(editor().playheadUs(), 0);
    prompter.answers.push_back(PromptButton::Yes);
    // This removes the last composition, which brings the page back to its state after
    // construction: no current id and the starting hint on the canvas.
    find<QToolButton>("AnimationDeleteComposition")->click();
    EXPECT_TRUE(editor().currentCompositionId().empty());
    EXPECT_EQ(editor().findChild<AnimationCanvasWidget*>()->message(), QStringLiteral("新建动画或拖入素材开始制作。"));
}

TEST_F(EditorPage, TheCanvasSizeFollowsTheLamps)
{
    load(projectWithComposition());
    EXPECT_EQ(find<QLabel>("AnimationInfoLine")->text(), QStringLiteral("2048 × 1024 · 2 灯"));
    // An edit elsewhere keeps the mapping; moving a lamp builds it again.
    editor().selectLayer(QStringLiteral("top"));
    // Property 0 is X. The edit changes the project but no lamp, so the canvas size must come out
    // as before.
    editor().setLayerProperty(0, 10);
    EXPECT_EQ(find<QLabel>("AnimationInfoLine")->text(), QStringLiteral("2048 × 1024 · 2 灯"));
    // The edit goes through the session and not through the editor, so the page can only learn of
    // it by following the project. Returning nullopt reports that the edit went through without an
    // error.
    ASSERT_TRUE(session.editDocument(QStringLiteral("move lamp"), [](ProjectDocument& document) -> std::optional<std::string> {
        LightPoint& far = document.editableGraph(0).points.editable(1);
        // The second lamp moves to (499.5, 999.5), about twice as far down as across. The canvas
        // turns from wide to high with it: 2048 × 1024 becomes 1024 × 2048.
        far.x = 499.5;
        far.y = 999.5;
        return std::nullopt;
    }));
    EXPECT_EQ(find<QLabel>("AnimationInfoLine")->text(), QStringLiteral("1024 × 2048 · 2 灯"));
    editor().addBuiltin(AnimationLayerKind::Solid);
    // A new solid takes its width from the canvas. 1024 shows that the rebuilt size is used for
    // editing and not just printed in the info line.
    EXPECT_DOUBLE_EQ(composition().layers.back().width.value, 1024);
}

TEST_F(EditorPage, TheTimeSliderSpansTheFramesAndScrubbingResumesPlayback)
{
    load(projectWithComposition());
    auto* slider = find<QSlider>("AnimationTimeSlider");
    EXPECT_EQ(slider->minimum(), 0);
    // The slider counts frames and not time: 10 s at 25 fps are 250 frames, numbered 0 to 249. A
    // page step of 25 is one second.
    EXPECT_EQ(slider->maximum(), 249);
    EXPECT_EQ(slider->pageStep(), 25);
    EXPECT_TRUE(slider->isEnabled());

    editor().setPlayhead(9'990'000);
    // The playhead may stand inside a frame. 9'990'000 / 40'000 is 249.75, so the slider shows
    // frame 249 while the readout keeps the exact 9.99 s; updating the slider must not write the
    // rounded time back.
    EXPECT_EQ(slider->value(), 249);
    EXPECT_EQ(find<QLabel>("AnimationTimeReadout")->text(), QStringLiteral("9.99 秒"));

    // Moved by the keyboard: one frame per step, playback paused.
    slider->setValue(100);
    // Frame 100 starts at 100 × 40'000 µs.
    EXPECT_EQ(editor().playheadUs(), 4'000'000);

    // Pressed while playing, dragged and released: playback goes on from the dropped position.
    editor().startPlayback();
    ASSERT_TRUE(editor().isPlaying());
    EXPECT_EQ(find<QToolButton>("AnimationPlayPause")->toolTip(), QStringLiteral("暂停"));
    // setSliderDown() emits sliderPressed and sliderReleased just as the mouse would, so the page
    // sees a whole drag without mouse events.
    slider->setSliderDown(true);
    EXPECT_FALSE(editor().isPlaying());
    slider->setValue(50);
    EXPECT_EQ(editor().playheadUs(), 2'000'000);
    slider->setSliderDown(false);
    // The page has to remember over the drag that it was playing, since it was paused by the
    // press.
    EXPECT_TRUE(editor().isPlaying());

    // Pressed while stopped: releasing does not start playback.
    editor().pausePlayback();
    slider->setSliderDown(true);
    slider->setSliderDown(false);
    // The counterpart to the drag above: what was remembered then must not carry over to a press
    // made while stopped.
    EXPECT_FALSE(editor().isPlaying());
}

TEST_F(EditorPage, PlaybackLoopsOnTheFrameGrid)
{
    load(projectWithComposition());
    // 10 ms before the end and off the frame grid: 9'990'000 leaves 30'000 when divided by 40'000.
    // A multiple of 40'000 afterwards therefore shows that playback did the snapping.
    editor().setPlayhead(9'990'000);
    editor().startPlayback();
    // The wall clock moves on past the end: playback goes on from the start, on frame starts.
    for (int i = 0; i < 3; ++i) {
        // Read anew in each round, so the loop checks three separate changes of the playhead and
        // not the same one three times.
        const std::int64_t before = editor().playheadUs();
        ASSERT_TRUE(waitFor([&] { return editor().playheadUs() != before; }));
        EXPECT_EQ(editor().playheadUs() % 40'000, 0);
        EXPECT_LT(editor().playheadUs(), 9'990'000);
    }
    // Reaching the end starts the composition over; only the stop button ends playback.
    EXPECT_TRUE(editor().isPlaying());
    find<QToolButton>("AnimationStop")->click();
    EXPECT_FALSE(editor().isPlaying());
}

// A voice that notes whether it plays; the test tells when its sound starts and where it is heard.
class SilentPlayer final : public AnimationAudioPlayer {
public:
    using AnimationAudioPlayer::AnimationAudioPlayer;
    void setSource(const QString&) override {}
    void play() override { playing = true; }
    void pause() override { playing = false; }
    void stop() override { playing = false; }
    // A paused voice counts as stopped as well, since both states are held in the one flag.
    bool isStopped() const override { return !playing; }
    bool isSeekable() const override { return true; }
    std::int64_t positionMs() const override { return position; }
    // Shared by both sides: a seek from the editor lands in the same field that a test sets to
    // tell where the sound is heard. The unit is milliseconds, while playheads are in
    // microseconds.
    void setPositionMs(std::int64_t ms) override { position = ms; }
    void setVolume(float) override {}
    // A voice that is not playing waits for nothing, whatever the flag says. A test can therefore
    // set awaiting before playback starts, and it takes effect with play().
    bool awaitingSound() const override { return playing && awaiting; }
    // Reading the file is a special case of waiting for sound: loading has no effect unless the
    // voice plays and awaiting is set too.
    bool loadingSound() const override { return awaitingSound() && loading; }
    bool isSounding() const override { return playing && sounding; }

    bool playing = false;
    bool awaiting = false;
    bool loading = false; // its file is still being read
    bool sounding = false;
    std::int64_t position = 0;
};

// A composition with the sound layer "sound" on the asset "tone", a stand-in file in `folder`.
ProjectDocument projectWithSoundLayer(const QTemporaryDir& folder)
{
    const QString tone = folder.filePath(QStringLiteral("tone.wav"));
    // The content is no real sound. The file only has to exist, because SilentPlayer ignores its
    // source. The folder must outlive the test's use of the project, as a QTemporaryDir removes
    // its files when it is destroyed.
    writeAll(tone, QByteArray(100, 'w'));
    ProjectDocument document = projectWithComposition();
    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
    authoring.assets = {mediaAsset("tone", AnimationLayerKind::Audio, tone, 1, 1)};
    // Pushed last, so that tests can reach the sound layer with layers.back(). It is tied to its
    // file only through the asset id "tone".
    authoring.compositions[0].layers.push_back(mediaLayer("sound", AnimationLayerKind::Audio, "tone"));
    return document;
}

TEST_F(EditorPage, TheLayersSoundFollowsPlaybackAndReportsMissingFiles)
{
    std::vector<SilentPlayer*> players;
    // The new voice belongs to the parent it is given, so the vector only observes it. The lambda
    // refers to the local vector and is meant to be called while the test body runs.
    environment.makeAudioPlayer = [&players](QObject* parent) {
        players.push_back(new SilentPlayer(parent));
        return players.back();
    };
    ProjectDocument document = projectWithSoundLayer(settingsFolder);
    // An asset without a file on disk. No layer uses it yet, so it causes no report until the swap
    // at the end of the test.
    document.editableAnimationAuthoring().assets.push_back(
        mediaAsset("gone", AnimationLayerKind::Audio, settingsFolder.filePath(QStringLiteral("gone.wav")), 1, 1));
    load(document);
    // Voices are made per sound layer and not per audio asset: there are two assets but one voice.
    ASSERT_EQ(players.size(), 1u);

    editor().startPlayback();
    EXPECT_TRUE(players[0]->playing);
    editor().pausePlayback();
    EXPECT_FALSE(players[0]->playing);

    // The sound layer's panel: no transform, the sound controls instead.
    editor().selectLayer(QStringLiteral("sound"));
    EXPECT_TRUE(find<QWidget>("AnimationTransformGroup")->isHidden());
    EXPECT_FALSE(find<QCheckBox>("AnimationAudioEnabled")->isHidden());
    auto* volume = find<QDoubleSpinBox>("AnimationAudioVolume");
    volume->setValue(40);
    // setValue() does not finish an edit, so editingFinished is emitted by hand; that is when the
    // page stores the value. The box is in percent and the layer in fractions, so 40 becomes 0.4.
    Q_EMIT volume->editingFinished();
    EXPECT_DOUBLE_EQ(composition().layers.back().audioVolume, 0.4);
    EXPECT_EQ(composition().revision, 1u); // sound settings render nothing

    // A layer whose file went away is reported once in the message line.
    ASSERT_TRUE(session.editDocument(QStringLiteral("swap"), [](ProjectDocument& edited) -> std::optional<std::string> {
        // Only the reference changes: the layer stays and now points to the asset whose file does
        // not exist. The message names the asset, "gone file", and not the layer.
        edited.editableAnimationAuthoring().compositions[0].layers.back().assetId = "gone";
        return std::nullopt;
    }));
    EXPECT_EQ(editor().message(), QStringLiteral("Audio media is missing or was replaced: gone file"));
}

TEST_F(EditorPage, WithoutASoundOutputThePreviewPlaysSilently)
{
    // A factory that returns null is how the environment says that there is no audio output.
    environment.makeAudioPlayer = [](QObject*) -> AnimationAudioPlayer* { return nullptr; };
    load(projectWithSoundLayer(settingsFolder));
    // The message, which says that the preview plays silently, is there right after loading and
    // does not wait for playback to start.
    EXPECT_EQ(editor().message(), QStringLiteral("未找到可用的音频输出设备，预览将静音播放。"));

    editor().startPlayback();
    EXPECT_TRUE(editor().isPlaying());
    editor().pausePlayback();
    EXPECT_FALSE(editor().isPlaying());
}

// The picture holds at the start until sound is played. The server reports the first samples
// played some time after they began, and a starved output plays in fits before it sounds steadily:
// the picture then goes on from where the sound is heard, not from its last look.
TEST_F(EditorPage, ThePictureStartsWhereItsSoundIsHeard)
{
    SilentPlayer* voice = nullptr;
    // The assignment hands the voice to the editor and keeps a pointer for the test in one step.
    environment.makeAudioPlayer = [&voice](QObject* parent) { return voice = new SilentPlayer(parent); };
    load(projectWithSoundLayer(settingsFolder));
    ASSERT_NE(voice, nullptr);
    // Set before playback starts, so that the editor's first look at the voice already finds it
    // waiting.
    voice->awaiting = true;
    editor().startPlayback();
    ASSERT_TRUE(voice->playing);
    // A few of the editor's ticks, well inside its 3 s wait for sound even on a busy machine.
    waitFor([] { return false; }, 100);
    // The voice plays but no sound is heard yet, so the playhead must not have left the start.
    EXPECT_EQ(editor().playheadUs(), 0) << "the picture went on before its sound";

    QElapsedTimer sinceHeard;
    // The clock starts before the voice reports any sound. The elapsed time is thus at least as
    // long as the picture can have run, which makes it a valid upper limit below.
    sinceHeard.start();
    voice->awaiting = false;
    voice->position = 400; // reported late, and not yet steady
    ASSERT_TRUE(waitFor([&] { return editor().playheadUs() != 0; }));
    // 400 ms of sound were heard, and one frame of 40'000 µs is allowed for snapping to a frame
    // start, which gives 360'000. A picture that started from 0 would stay far below.
    EXPECT_GE(editor().playheadUs(), 360'000) << "the picture lags what is heard";
    // If the playhead moved 30 ms after the report, it may stand at 430'000 µs at most: the heard
    // position plus the real time gone by. The factor turns milliseconds into microseconds.
    EXPECT_LE(editor().playheadUs(), 400'000 + sinceHeard.elapsed() * 1000);
    editor().pausePlayback();
}

// A sound whose file is still being read (a decoder slow to start on a busy machine) holds the
// picture past the editor's wait for a stalled server, so both still start at the beginning; once
// the output has something to play, that wait counts again.
TEST_F(EditorPage, APictureWaitsForSoundStillBeingReadPastTheWaitForAStalledServer)
{
    // A copy of the editor's own limit. The two have to be changed together, or the waits below no
    // longer lie on the intended side of it.
    constexpr int kStalledServerWaitMs = 3'000; // the editor's
    SilentPlayer* voice = nullptr;
    environment.makeAudioPlayer = [&voice](QObject* parent) { return voice = new SilentPlayer(parent); };
    load(projectWithSoundLayer(settingsFolder));
    ASSERT_NE(voice, nullptr);
    voice->awaiting = true;
    // Both flags are needed, since loadingSound() is true only for a voice that is also awaiting
    // sound.
    voice->loading = true;
    editor().startPlayback();
    ASSERT_TRUE(voice->playing);
    // The condition is never true, so this simply lets 4 s pass, one second more than the editor
    // allows a stalled server.
    waitFor([] { return false; }, kStalledServerWaitMs + 1'000);
    EXPECT_EQ(editor().playheadUs(), 0) << "the picture went on while its sound was still being read";

    // Read now, but the server plays nothing of it: the picture goes on alone after the wait.
    voice->loading = false;
    // From here the voice still awaits sound but no longer reads its file, which is the state the
    // editor's limit is meant for.
    QElapsedTimer sinceRead;
    sinceRead.start();
    // The timeout is far above the 3 s expected, so a slow machine does not fail the test.
    ASSERT_TRUE(waitFor([&] { return editor().playheadUs() != 0; }, 60'000));
    // Counted from the last look that found it reading, a tick before this clock started.
    EXPECT_GE(sinceRead.elapsed(), kStalledServerWaitMs / 2) << "the wait for a stalled server counted the reading";
    editor().pausePlayback();
}

// The output of a voice fails while it plays and works again at the next play: the message line
// says so in the interface's language, and takes it back once sound plays. So does it for an
// output that was not found at first.
class EditorSoundOutput : public EditorPage, public ::testing::WithParamInterface<bool> {};

TEST_P(EditorSoundOutput, AMessageAboutTheOutputGoesOnceSoundPlaysAgain)
{
    // The parameter picks the language; the expected texts are whole messages, so a wrong or mixed
    // language fails the comparison.
    const bool english = GetParam();
    const QString missing = english ? QStringLiteral("No audio output device was found. The preview plays without sound.")
                                    : QStringLiteral("未找到可用的音频输出设备，预览将静音播放。");
    const QString failed =
        english ? QStringLiteral("The audio output failed. The preview plays without sound for now; the sound comes "
                                 "back by itself once the audio output is back.")
                : QStringLiteral("音频输出中断，预览暂时静音播放；音频输出恢复后声音会自动继续。");
    bool outputFound = false;
    std::vector<SilentPlayer*> players;
    // The factory looks at outputFound on each call, so the output can turn up in the middle of
    // playback. It captures by reference; a copy of the flag would stay false.
    environment.makeAudioPlayer = [&](QObject* parent) -> AnimationAudioPlayer* {
        if (!outputFound)
            return nullptr;
        players.push_back(new SilentPlayer(parent));
        return players.back();
    };
    // Set before the load, so that a message about the missing output is written in this language
    // from the start.
    editor().setEnglish(english);
    load(projectWithSoundLayer(settingsFolder));
    editor().startPlayback();
    ASSERT_EQ(editor().message(), missing);

    // The server answers again: the next frame makes a voice, whose sound is heard.
    outputFound = true;
    // Without a voice the running preview keeps asking the factory, so a player appears here with
    // no new start of playback.
    ASSERT_TRUE(waitFor([&] { return !players.empty(); }));
    Q_EMIT players.back()->audible();
    // The message goes when sound is reported as audible, not when a voice has merely been made.
    EXPECT_TRUE(waitFor([&] { return editor().message().isEmpty(); }));

    Q_EMIT players.back()->outputFailed();
    EXPECT_TRUE(waitFor([&] { return editor().message() == failed; }));
    // A pause and a new start call play() on the failed voice again, which is the moment its
    // output can come back.
    editor().pausePlayback();
    editor().startPlayback();
    Q_EMIT players.back()->audible();
    EXPECT_TRUE(waitFor([&] { return editor().message().isEmpty(); }));
    // The voice that failed is used again. A second entry would mean that the editor replaced it
    // and left the first one behind.
    EXPECT_EQ(players.size(), 1u);
    editor().pausePlayback();
}

// Bool() runs the test for false and true; the function below turns these into the suffixes
// Chinese and English, so a failure names its language.
INSTANTIATE_TEST_SUITE_P(Languages, EditorSoundOutput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& language) {
                             return std::string(language.param ? "English" : "Chinese");
                         });

// A playing composition whose selected video layer "clip" has sound at 71 % and X and Y keyed
// from 0 to 1000 and 500 over its 10 s, shown in an active window so that its fields take the focus.
class EditorPlayback : public EditorPage {
protected:
    void SetUp() override
    {
        // The voices are not kept here: these tests need playback to run with a sound layer, but
        // do not steer the voice itself.
        environment.makeAudioPlayer = [](QObject* parent) { return new SilentPlayer(parent); };
        const QString movie = settingsFolder.filePath(QStringLiteral("movie.mp4"));
        writeAll(movie, QByteArray(100, 'v'));
        ProjectDocument document = projectWithComposition();
        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
        AnimationMediaAsset asset = mediaAsset("movie", AnimationLayerKind::Video, movie, 2048, 1024);
        // The sound flag makes the volume box meaningful for a video layer, which the volume cases
        // need.
        asset.hasAudio = true;
        authoring.assets = {asset};
        AnimationLayer clip = mediaLayer("clip", AnimationLayerKind::Video, "movie");
        clip.audioVolume = 0.71;
        // Over 250 frames X rises by 4 and Y by 2 a frame on average. A box that is not refreshed
        // is soon far outside the tolerance of expectFollows().
        clip.x.keys = {{0, 0.0, 0}, {10'000'000, 1000.0, 0}};
        clip.y.keys = {{0, 0.0, 0}, {10'000'000, 500.0, 0}};
        authoring.compositions[0].layers.push_back(clip);
        load(document);
        editor().selectLayer(QStringLiteral("clip"));
        editor().show();
        editor().activateWindow();
        // A widget gets the keyboard focus only in an active window. If the window does not become
        // active, the failed assertion ends the set-up and the test body is not run.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&editor()));
        // The test bodies begin with playback running, so the playhead moves whenever events are
        // handled.
        editor().startPlayback();
    }

    // Looks the layer up anew on each call, so that a check made after an edit sees the stored
    // project. The layer must exist, as the result is dereferenced unchecked.
    const AnimationLayer& clip() const { return *findAnimationLayer(composition(), "clip"); }

    // Lets playback move on by at least two frames, so that the panel is refreshed in between.
    void playOn()
    {
        // Waits for two changes of the playhead rather than for a fixed time, so a slow machine
        // only takes longer. A failed assertion leaves this helper, not the calling test.
        for (int frame = 0; frame < 2; ++frame) {
            const std::int64_t before = editor().playheadUs();
            ASSERT_TRUE(waitFor([&] { return editor().playheadUs() != before; }));
        }
        ASSERT_TRUE(editor().isPlaying());
    }

    // The box shows the stored value at the playhead, to its two decimals.
    void expectFollows(const char* box, const AnimatedProperty& property)
    {
        // Rounding to two decimals moves a value by at most 0.005. The box and the playhead are
        // read with no event handling in between, so both belong to the same frame.
        EXPECT_NEAR(find<QDoubleSpinBox>(box)->value(), property.valueAt(editor().playheadUs()), 0.005) << box;
    }
};

TEST_F(EditorPlayback, TypingIntoAFieldIsKeptAndEnterAppliesItAtThePlayhead)
{
    // shown is the text in the field before Enter, with the unit if it has one; expectApplied
    // checks what Enter stored and gets the playhead for values that are keyed over time.
    struct Case {
        const char* field;
        const char* shown;
        std::function<void(const AnimationLayer&, std::int64_t playheadUs)> expectApplied;
    };
    const std::vector<Case> cases = {
        {"AnimationAudioVolume", "30 %",
         [](const AnimationLayer& layer, std::int64_t) { EXPECT_DOUBLE_EQ(layer.audioVolume, 0.3); }},
        {"AnimationProperty0", "30",
         [](const AnimationLayer& layer, std::int64_t playheadUs) {
             EXPECT_DOUBLE_EQ(layer.x.valueAt(playheadUs), 30.0);
             // X has keys at 0 and at 10 s, and Enter in between adds a third at the playhead
             // instead of changing either of them.
             EXPECT_EQ(layer.x.keys.size(), 3u);
         }},
        {"AnimationLayerName", "30",
         [](const AnimationLayer& layer, std::int64_t) { EXPECT_EQ(layer.name, "30"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        QWidget* field = find(c.field);
        field->setFocus();
        ASSERT_TRUE(field->hasFocus());
        // Ctrl+A selects the old text, so the 3 replaces it and the later 0 is appended to give
        // 30. A refresh that rewrote the field between the two keys would lose the 3.
        QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(field, Qt::Key_3);
        playOn();
        QTest::keyClick(field, Qt::Key_0);
        playOn();
        // Line edits and spin boxes both have a Qt property named "text", so one lookup serves the
        // three fields.
        EXPECT_EQ(field->property("text").toString().toStdString(), c.shown);
        // Holding back the refresh applies only to the field being edited; the Y box beside it
        // must go on following the playhead.
        expectFollows("AnimationProperty1", clip().y);

        // Noted before Enter, because playback goes on afterwards and a later playhead would give
        // another value of X.
        const std::int64_t playhead = editor().playheadUs();
        QTest::keyClick(field, Qt::Key_Return);
        c.expectApplied(clip(), playhead);
        EXPECT_TRUE(editor().isPlaying());
    }

    // A box the user stays in is left as it is; Enter without an edit applies nothing and shows the
    // value at the playhead, and a box the user left follows the playhead again.
    auto* x = find<QDoubleSpinBox>("AnimationProperty0");
    x->setFocus();
    const QString held = x->text();
    playOn();
    EXPECT_EQ(x->text(), held);
    const std::size_t keys = clip().x.keys.size();
    QTest::keyClick(x, Qt::Key_Return);
    // Only a real edit may write a key. Merely passing through the box with Enter would otherwise
    // pin X to whatever old value it was showing.
    EXPECT_EQ(clip().x.keys.size(), keys);
    expectFollows("AnimationProperty0", clip().x);
    find("AnimationLayerName")->setFocus();
    playOn();
    expectFollows("AnimationProperty0", clip().x);

    // An unfinished edit belongs to its layer: another selection shows that layer's values.
    auto* name = find<QLineEdit>("AnimationLayerName");
    name->setFocus();
    // Typed but not confirmed, so the field holds an unfinished edit when the selection changes.
    QTest::keyClick(name, Qt::Key_X);
    editor().selectLayer(QStringLiteral("top"));
    EXPECT_EQ(name->text().toStdString(), "top");
}

TEST_F(EditorPlayback, AFocusedFieldKeepsItsSelectionSoThatTypingReplacesIt)
{
    const auto selectAll = [](QWidget* field) { QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier); };
    // Shift+Home from the end selects backwards, with the cursor at the start of the text. Ctrl+A
    // leaves it at the end, so the two cover both directions of a selection.
    const auto selectToStart = [](QWidget* field) {
        QTest::keyClick(field, Qt::Key_End);
        QTest::keyClick(field, Qt::Key_Home, Qt::ShiftModifier);
    };
    struct Case {
        const char* field;
        std::function<void(QWidget*)> select;
        const char* typed;
        std::function<void(const AnimationLayer&, std::int64_t playheadUs)> expectApplied;
    };
    // The order matters: the second row leaves the clip named "Y8", which the last check of this
    // test expects.
    const std::vector<Case> cases = {
        {"AnimationLayerName", selectAll, "Z7",
         [](const AnimationLayer& layer, std::int64_t) { EXPECT_EQ(layer.name, "Z7"); }},
        {"AnimationLayerName", selectToStart, "Y8",
         [](const AnimationLayer& layer, std::int64_t) { EXPECT_EQ(layer.name, "Y8"); }},
        {"AnimationAudioVolume", selectAll, "7",
         [](const AnimationLayer& layer, std::int64_t) { EXPECT_DOUBLE_EQ(layer.audioVolume, 0.07); }},
        {"AnimationProperty0", selectAll, "7",
         [](const AnimationLayer& layer, std::int64_t playheadUs) { EXPECT_DOUBLE_EQ(layer.x.valueAt(playheadUs), 7.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        QWidget* field = find(c.field);
        auto* edit = qobject_cast<QLineEdit*>(field);
        // A spin box does its editing in a QLineEdit child, and the selection has to be read from
        // there; the name field is a line edit itself.
        if (!edit)
            edit = field->findChild<QLineEdit*>();
        ASSERT_TRUE(edit);
        field->setFocus();
        ASSERT_TRUE(field->hasFocus());
        playOn();
        c.select(field);
        const QString text = edit->text();
        const QString selected = edit->selectedText();
        // An empty selection would make the comparison after playback meaningless.
        ASSERT_FALSE(selected.isEmpty());
        playOn();
        EXPECT_EQ(edit->text(), text);
        EXPECT_EQ(edit->selectedText(), selected);
        expectFollows("AnimationProperty1", clip().y);

        // Typing replaces the selection, with the playhead moving on between the keys.
        for (const char key : std::string(c.typed)) {
            // One key at a time with frames in between: Z replaces the selected text and 7 must be
            // appended. If a refresh selected the text again, the 7 would replace the Z.
            QTest::keyClicks(field, QString(QLatin1Char(key)));
            playOn();
        }
        const std::int64_t playhead = editor().playheadUs();
        QTest::keyClick(field, Qt::Key_Return);
        c.expectApplied(clip(), playhead);
        EXPECT_TRUE(editor().isPlaying());
        find("AnimationProperty1")->setFocus(); // leaves the field, which shows the stored value
    }

    // Focused without an edit, the field still shows the selected layer: another selection fills
    // it with that layer's name, and what is typed then goes to that layer only.
    auto* name = find<QLineEdit>("AnimationLayerName");
    name->setFocus();
    selectAll(name);
    editor().selectLayer(QStringLiteral("top"));
    EXPECT_EQ(name->text().toStdString(), "top");
    // Filling the field with the other layer's name dropped the old selection, so the Q goes to
    // the end and gives "topQ" instead of replacing the name.
    QTest::keyClicks(name, QStringLiteral("Q"));
    QTest::keyClick(name, Qt::Key_Return);
    EXPECT_EQ(findAnimationLayer(composition(), "top")->name, "topQ");
    // "Y8" dates from the second case above, so what was typed for "top" did not reach the clip.
    EXPECT_EQ(clip().name, "Y8");
}

TEST_F(EditorPlayback, ABoxLeftAfterPlaybackPausedShowsTheValueAtThePlayhead)
{
    auto* x = find<QDoubleSpinBox>("AnimationProperty0");
    x->setFocus();
    playOn();
    find<QToolButton>("AnimationPlayPause")->click();
    ASSERT_FALSE(editor().isPlaying());
    // click() called from code does not move the focus, so the box is still held back from
    // refreshing when playback stops.
    ASSERT_TRUE(x->hasFocus());
    find("AnimationLayerName")->setFocus();
    // No further frame comes after the pause, so leaving the box has to bring in the value at the
    // playhead by itself.
    expectFollows("AnimationProperty0", clip().x);
    // Leaving without an edit stores nothing: the clip still has its two original keys.
    EXPECT_EQ(clip().x.keys.size(), 2u);
}

TEST_F(EditorPlayback, AStepWaitsForTheFinishedEditAsWhenPaused)
{
    auto* volume = find<QDoubleSpinBox>("AnimationAudioVolume");
    // Asks the style where it draws the upper arrow, with the box's own frame and button settings,
    // and returns the centre. A fixed position would miss the arrow under another style.
    const auto upArrow = [volume] {
        QStyleOptionSpinBox option;
        option.initFrom(volume);
        option.subControls = QStyle::SC_All;
        option.buttonSymbols = volume->buttonSymbols();
        option.frame = volume->hasFrame();
        option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        return volume->style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxUp, volume).center();
    };
    struct Case {
        const char* name;
        std::function<void()> step;
        double volume;
    };
    // The rows build on each other, starting from the clip's 71 %: the key steps to 72 % and the
    // mouse click to 73 %.
    const std::vector<Case> cases = {
        {"up key", [volume] { QTest::keyClick(volume, Qt::Key_Up); }, 0.72},
        {"up arrow", [volume, upArrow] { QTest::mouseClick(volume, Qt::LeftButton, {}, upArrow()); }, 0.73},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        volume->setFocus();
        c.step();
        ASSERT_TRUE(volume->hasFocus());
        playOn();
        // The step has to survive the refreshes of playOn(), though nothing was typed and the edit
        // is not finished yet.
        EXPECT_DOUBLE_EQ(volume->value(), c.volume * 100.0);
        expectFollows("AnimationProperty1", clip().y);
        // Leaving the field finishes the edit.
        find("AnimationLayerName")->setFocus();
        // The stored volume is the stepped one, as a fraction: 72 % in the box is 0.72 in the
        // layer.
        EXPECT_DOUBLE_EQ(clip().audioVolume, c.volume);
        EXPECT_TRUE(editor().isPlaying());
    }
}

TEST_F(EditorPage, TheTransportStepsByFrames)
{
    struct Case {
        std::int32_t fps;
        std::int64_t from;
        const char* button;
        std::int64_t to;
    };
    // At 25 fps a frame lasts 40'000 µs: one back from 30'000 is frame 0, and the next after
    // 9'990'000 would be the end itself, so it stops at 9'999'999. At 7 fps starts are rounded
    // down: frame 8 is 8'000'000 / 7 = 1'142'857, and the last, 69, is 9'857'142.
    const std::vector<Case> cases = {
        {25, 30'000, "AnimationPreviousFrame", 0},
        {25, 9'990'000, "AnimationNextFrame", 9'999'999},
        {7, 1'000'000, "AnimationNextFrame", 1'142'857},
        {7, 0, "AnimationLastFrame", 9'857'142},
        {25, 5'000'000, "AnimationFirstFrame", 0},
        {25, 0, "AnimationLastFrame", 9'960'000},
    };
    for (const Case& c : cases) {
        load(projectWithComposition(10'000'000, c.fps));
        editor().setPlayhead(c.from);
        // Playback is running at the click, so that each of the buttons also shows that it stops
        // playback.
        editor().startPlayback();
        find<QToolButton>(c.button)->click();
        EXPECT_EQ(editor().playheadUs(), c.to) << c.button << " at " << c.fps;
        EXPECT_FALSE(editor().isPlaying());
    }

    // Without a composition only the first frame does anything.
    load(wideCanvasDocument());
    // With no composition there is no length to clamp to and no frame grid, so 123 stays as it is.
    editor().setPlayhead(123);
    for (const char* button : {"AnimationPreviousFrame", "AnimationNextFrame", "AnimationLastFrame"}) {
        find<QToolButton>(button)->click();
        EXPECT_EQ(editor().playheadUs(), 123) << button;
    }
    find<QToolButton>("AnimationFirstFrame")->click();
    EXPECT_EQ(editor().playheadUs(), 0);
}

TEST_F(EditorPage, ThePlayheadBoxClampsWithoutSnapping)
{
    load(projectWithComposition());
    find<QDoubleSpinBox>("AnimationPlayhead")->setValue(12.5);
    // The end itself is not a position: 12.5 s ends at the last microsecond before 10 s.
    EXPECT_EQ(editor().playheadUs(), 9'999'999);
    find<QDoubleSpinBox>("AnimationPlayhead")->setValue(1.234);
    // 1'234'000 µs is 30.85 frames, so a snapping box would have moved it to a frame start.
    EXPECT_EQ(editor().playheadUs(), 1'234'000);
}

TEST_F(EditorPage, TheToolbarTogglesTheRecordingPanelButKeepsItWhileRecording)
{
    AnimationRecordingEvents events;
    environment.makeRecordingPanel = [&events](QWidget* parent, AnimationRecordingEvents given) -> QWidget* {
        // The callbacks the page gives to its panel are kept, so the test can act as the recorder
        // and report start, end and close itself.
        events = std::move(given);
        auto* panel = new QWidget(parent);
        panel->setObjectName(QStringLiteral("FakeRecordingPanel"));
        return panel;
    };
    load(projectWithComposition());
    auto* panel = find<QWidget>("FakeRecordingPanel");
    auto* button = find<QToolButton>("AnimationScreenRecording");
    EXPECT_TRUE(panel->isHidden());
    button->click();
    EXPECT_FALSE(panel->isHidden());
    button->click();
    EXPECT_TRUE(panel->isHidden());

    button->click();
    editor().startPlayback();
    // A recording stops the playback and locks the area inside the splitter; both are undone or
    // allowed again only after recordingChanged(false).
    events.recordingChanged(true);
    EXPECT_FALSE(editor().isPlaying());
    EXPECT_FALSE(editor().findChild<QSplitter*>()->isEnabled());
    button->click();
    // The button that closed the panel before has no such effect now, as the running recording is
    // controlled from that panel.
    EXPECT_FALSE(panel->isHidden());
    editor().startPlayback();
    // Starting is refused as well, and the play button must keep the tool tip "play" and not show
    // a playback that does not run.
    EXPECT_FALSE(editor().isPlaying());
    EXPECT_EQ(find<QToolButton>("AnimationPlayPause")->toolTip(), QStringLiteral("播放"));

    events.recordingChanged(false);
    EXPECT_TRUE(editor().findChild<QSplitter*>()->isEnabled());
    // The panel's own wish to close hides it just like the toolbar button does when nothing is
    // recorded.
    events.closeRequested();
    EXPECT_TRUE(panel->isHidden());
}

TEST_F(EditorPage, ButtonsWithoutTheirSubsystemSayWhy)
{
    load(projectWithComposition());
    find<QToolButton>("AnimationCloudVideo")->click();
    // No cloud picker was given to this page, so the click answers with a message that the entry
    // is not available.
    EXPECT_EQ(editor().message(), QStringLiteral("云视频入口暂不可用。"));
    find<QToolButton>("AnimationScreenRecording")->click();
    EXPECT_EQ(editor().message(), QStringLiteral("此功能尚未完成迁移。"));

    // Changed behind the page's back, after it was built. The sample rate box stands at index 0
    // afterwards, so the export click reads the setting again even though the export itself is not
    // available.
    QSettings().setValue(QStringLiteral("animation/audioSampleRate"), 44100);
    find<QToolButton>("AnimationExportVideo")->click();
    EXPECT_EQ(editor().message(), QStringLiteral("此功能尚未完成迁移。"));
    EXPECT_EQ(find<QComboBox>("AnimationAudioSampleRate")->currentIndex(), 0);

    cloudPicker = [&](QWidget*) { return QString(); };
    // A second page, as the picker is handed over at construction. Its empty result means that the
    // user chose nothing, which must not be reported like a missing picker.
    AnimationEditorWidget withPicker(&session, nullptr, cloudPicker, {}, environment);
    withPicker.findChild<QToolButton*>(QStringLiteral("AnimationCloudVideo"))->click();
    EXPECT_TRUE(withPicker.message().isEmpty()); // cancelled: nothing to import
}

} // namespace
} // namespace orvane::test
