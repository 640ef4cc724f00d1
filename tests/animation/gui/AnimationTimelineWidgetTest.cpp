/*
 * Drives the animation timeline widget with synthetic mouse, wheel, key and drop events and checks
 * the signals it emits, the rows it lists and the pixels it draws. A helper builds layers into a
 * ten-second composition, a recording struct shows it in a widget of fixed size, and the tests aim
 * at viewport points computed from that fixed layout. The widget answers gestures with requests;
 * the tests do not apply them, so a changed composition reaches it through an explicit
 * setComposition call. Signals gather in vectors in order of arrival, which is why some tests
 * clear them between steps. Layer positions are in composition time, while key times count from
 * the start of their layer.
 */
#include "animation/AnimationTimelineWidget.h"

#include "InputEvents.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QScrollBar>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using Row = AnimationTimelineWidget::Row;

AnimationLayer bar(const std::string& id, std::int64_t startUs, std::int64_t durationUs,
                   AnimationLayerKind kind = AnimationLayerKind::Rectangle)
{
    AnimationLayer layer;
    layer.id = id;
    layer.name = id;
    layer.kind = kind;
    layer.startUs = startUs;
    layer.durationUs = durationUs;
    return layer;
}

// The duration sets the content width: 10 s at 80 pixels per second is 800 px, the figure behind
// the scroll range checks.
AnimationComposition composition(std::vector<AnimationLayer> layers)
{
    AnimationComposition c;
    c.id = "c";
    c.durationUs = 10'000'000;
    c.layers = std::move(layers);
    return c;
}

// The list runs from bottom to top while rows run from the top down, so row 0 shows l2 and row 2
// shows l0.
AnimationComposition threeLayers()
{
    return composition({bar("l0", 0, 10'000'000), bar("l1", 0, 10'000'000), bar("l2", 0, 10'000'000)});
}

// A timeline with a 900 x height viewport at 80 pixels per second that records its signals.
struct Timeline {
    explicit Timeline(AnimationComposition shown = threeLayers(), int height = 400)
    {
        // Hidden scroll bars and no frame keep the viewport as large as the widget, so the fixed
        // coordinates below hold. The bars still keep their ranges and values, which the scrolling
        // test reads.
        widget.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        widget.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        widget.setFrameShape(QFrame::NoFrame);
        widget.resize(900, height);
        widget.show();
        widget.setComposition(std::move(shown), "", 0);
        // Connected after the first setComposition, so anything emitted while loading it is not
        // recorded.
        QObject::connect(&widget, &AnimationTimelineWidget::timeRequested,
                         [this](std::int64_t t) { times.push_back(t); });
        QObject::connect(&widget, &AnimationTimelineWidget::layerSelected,
                         [this](const QString& id) { selections.push_back(id); });
        QObject::connect(&widget, &AnimationTimelineWidget::layerEdited,
                         [this](const AnimationLayer& layer) { edits.push_back(layer); });
        QObject::connect(&widget, &AnimationTimelineWidget::layerReorderRequested,
                         [this](const QString& id, int index) { reorders.emplace_back(id, index); });
        QObject::connect(&widget, &AnimationTimelineWidget::deleteSelectionRequested, [this] { ++layerDeletions; });
        QObject::connect(&widget, &AnimationTimelineWidget::keyDeletionRequested,
                         [this](int property, std::int64_t t) { keyDeletions.emplace_back(property, t); });
        QObject::connect(&widget, &AnimationTimelineWidget::keyAdditionRequested,
                         [this](int property, std::int64_t t) { keyAdditions.emplace_back(property, t); });
    }

    QWidget& view() { return *widget.viewport(); }
    // The centre line of row i, at viewport x.
    static QPointF row(int i, double x) { return QPointF(x, 40.0 + 28.0 * i); }
    // Holds at the initial scale without horizontal scrolling: xOf(3) is 190 + 240 = 430. After a
    // zoom or scroll, ask the widget's timeToX instead.
    static double xOf(double seconds) { return 190.0 + 80.0 * seconds; }

    AnimationTimelineWidget widget;
    std::vector<std::int64_t> times;
    std::vector<QString> selections;
    std::vector<AnimationLayer> edits;
    std::vector<std::pair<QString, int>> reorders;
    int layerDeletions = 0;
    std::vector<std::pair<int, std::int64_t>> keyDeletions;
    std::vector<std::pair<int, std::int64_t>> keyAdditions;
};

// Every expected number rests on time 0 lying at x 190. With 80 px per second, 2.5 s is 190 + 200
// = 390, and one pixel is 12,500 microseconds. The x 150 case lies left of the origin and clamps
// to 0.
TEST(AnimationTimelineGeometry, TimesAndPixels)
{
    Timeline t;
    ASSERT_EQ(t.view().width(), 900);
    EXPECT_DOUBLE_EQ(t.widget.timeToX(2'500'000), 390.0);
    for (const auto& [x, expected] : std::vector<std::pair<double, std::int64_t>>{
             {390, 2'500'000}, {190, 0}, {150, 0}, {191, 12'500}}) {
        t.times.clear();
        // y 10 is in the ruler above the rows, which begin at y 26, so the press sets the time and
        // touches no layer.
        test::press(t.view(), {x, 10});
        test::release(t.view(), {x, 10});
        EXPECT_EQ(t.times, std::vector<std::int64_t>{expected}) << x;
    }
    // Scrubbing follows the pointer; past the end the last microsecond is the answer.
    t.times.clear();
    test::press(t.view(), {190, 10});
    test::moveTo(t.view(), {250, 10});
    test::release(t.view(), {250, 10});
    // The press reports 0 and the move reports 60 px / 80 = 0.75 s. The release at the same x must
    // add no third entry.
    EXPECT_EQ(t.times, (std::vector<std::int64_t>{0, 750'000}));
    // Unclamped, x 5000 would be (5000 - 190) / 80, about 60 s. The result stays one microsecond
    // below the duration, so it is a time inside the composition.
    EXPECT_EQ(t.widget.xToTime(5000), 9'999'999);
}

TEST(AnimationTimelineGeometry, ScrollRangesFollowScaleDurationAndRows)
{
    // A height of 140 holds the 26 px ruler and three 28 px rows, 110 px in all, but not the nine
    // rows that follow expansion.
    Timeline t(threeLayers(), 140);
    EXPECT_EQ(t.widget.horizontalScrollBar()->maximum(), 100); // 200 + 800 - 900
    // One page is the visible time area: 900 px less the 190 px label column.
    EXPECT_EQ(t.widget.horizontalScrollBar()->pageStep(), 710);
    t.widget.setPixelsPerSecond(40);
    // At 40 px per second the content is 200 + 400 = 600 px, narrower than the viewport, so the
    // range ends at 0 and not at a negative value.
    EXPECT_EQ(t.widget.horizontalScrollBar()->maximum(), 0);
    t.widget.setPixelsPerSecond(160);
    EXPECT_EQ(t.widget.horizontalScrollBar()->maximum(), 900);
    // A scrolled view shifts times: x 190 is now 900 px into the composition.
    t.widget.horizontalScrollBar()->setValue(900);
    // With 900 px scrolled away at 160 px per second, the left edge of the time area is 900 / 160
    // = 5.625 s.
    EXPECT_EQ(t.widget.xToTime(190), 5'625'000);
    EXPECT_DOUBLE_EQ(t.widget.timeToX(5'625'000), 190.0);

    EXPECT_EQ(t.widget.verticalScrollBar()->maximum(), 0); // 3 rows fit
    test::press(t.view(), Timeline::row(1, 10));            // expand the middle layer: 9 rows
    // The viewport is still scrolled sideways by 900 here, so the press at x 10 also shows that
    // the label column does not scroll. The range is 252 + 26 - 140 = 138.
    EXPECT_EQ(t.widget.verticalScrollBar()->maximum(), 9 * 28 - 140 + 26);
}

TEST(AnimationTimelineGeometry, ScaleClampsAndRulerSteps)
{
    Timeline t;
    // Scales are limited to 5 through 5000 pixels per second; a request outside is stored as the
    // nearer limit.
    for (const auto& [asked, stored] : std::vector<std::pair<double, double>>{{2, 5}, {9000, 5000}, {80, 80}}) {
        t.widget.setPixelsPerSecond(asked);
        EXPECT_EQ(t.widget.pixelsPerSecond(), stored) << asked;
    }
    // Both thresholds belong to the finer step: exactly 60 still gives 1 s and exactly 20 still
    // gives 5 s.
    for (const auto& [scale, step] : std::vector<std::pair<double, int>>{{60, 1}, {59.9, 5}, {20, 5}, {19.9, 10}, {5, 10}})
        EXPECT_EQ(AnimationTimelineWidget::rulerStepSeconds(scale), step) << scale;

    // The ruler draws only ticks of its step: at 59.9 px/s the 5 s tick is there, the 1 s one is not.
    Timeline empty(composition({}));
    // Has to match the colour the widget paints behind its rows. The composition is empty so that
    // no bar covers the sampled height and a differing pixel means a tick.
    const QColor background(47, 55, 67);
    struct Probe {
        double scale;
        double seconds;
        bool tick;
    };
    for (const Probe& p : {Probe{59.9, 1, false}, Probe{59.9, 5, true}, Probe{19.9, 5, false}, Probe{19.9, 10, true}}) {
        empty.widget.setPixelsPerSecond(p.scale);
        const QImage shot = empty.view().grab().toImage();
        const int x = static_cast<int>(std::floor(190 + p.scale * p.seconds));
        // A tick may fall between pixels: 1 s at 59.9 px per second is x 249.9. Both 249 and 250
        // are checked, so the answer does not depend on how the line is rounded.
        const bool inked = shot.pixelColor(x, 200) != background || shot.pixelColor(x + 1, 200) != background;
        EXPECT_EQ(inked, p.tick) << p.scale << " px/s, " << p.seconds << " s";
    }
}

TEST(AnimationTimelineGeometry, ExpandedLayersShowTheirSixPropertyRows)
{
    Timeline t;
    test::press(t.view(), Timeline::row(1, 10));
    // A row is a layer index and a property index, with -1 for the layer's own row. Indices fall
    // down the screen because the last layer in the list is on top.
    std::vector<Row> expected{{2, -1}, {1, -1}};
    for (int property = 0; property < 6; ++property)
        expected.push_back({1, property});
    expected.push_back({0, -1});
    EXPECT_EQ(t.widget.rows(), expected);
    // The press on the arrow selects the layer as well as expanding it, and reports that once.
    EXPECT_EQ(t.selections, std::vector<QString>{QStringLiteral("l1")});

    // A click on a property row belongs to its layer; a second arrow click collapses.
    test::press(t.view(), Timeline::row(8, 300));
    EXPECT_EQ(t.selections.back(), QStringLiteral("l0"));
    test::press(t.view(), Timeline::row(1, 10));
    EXPECT_EQ(t.widget.rows().size(), 3u);

    // An audio layer has no property rows.
    Timeline audio(composition({bar("a", 0, 1'000'000, AnimationLayerKind::Audio)}));
    test::press(audio.view(), Timeline::row(0, 10));
    EXPECT_EQ(audio.widget.rows().size(), 1u);
}

// Drags one bar per case and checks the single edit that results. A press up to 5 px inside the
// start edge, or near the end edge, trims; further in, it moves the whole bar. Trimming the start
// shifts local key times the opposite way so that keys stay put in the composition: pulling the
// start from 1 s to 0 turns local 2 s into 3 s. Moving, or trimming the end, leaves local key
// times alone.
TEST(AnimationTimelineGestures, BarDragsMoveAndTrimWithinTheirLimits)
{
    struct Case {
        const char* name;
        AnimationLayerKind kind;
        std::int64_t sourceOffsetUs;
        double pressX; // viewport x of the press; the bar spans 1 s .. 5 s, x 270 .. 590
        // 80 px is one second, so -160 asks for two seconds earlier, more than the bar's 1 s start
        // allows.
        double dx;
        std::int64_t startUs, durationUs, sourceOffsetAfterUs;
        std::int64_t keyAfterUs; // the x key, at local 2 s before the drag
    };
    // In the video case the start can go back just as far as there is source before it: an offset
    // of 0.5 s lets 1 s become 0.5 s, uses the offset up and lengthens the bar to 4.5 s. Trimming
    // the end by 400 px asks for five seconds less than four, and stops at 1,000 microseconds; the
    // key beyond the new end is kept.
    const Case cases[] = {
        {"trim start stops at 0", AnimationLayerKind::Rectangle, 0, 270, -160, 0, 5'000'000, 0, 3'000'000},
        {"video trim start stops at its source start", AnimationLayerKind::Video, 500'000, 270, -160, 500'000,
         4'500'000, 0, 2'500'000},
        {"trim start keeps keys in place", AnimationLayerKind::Rectangle, 0, 270, 80, 2'000'000, 3'000'000, 0,
         1'000'000},
        {"5 px inside the start trims", AnimationLayerKind::Rectangle, 0, 275, 40, 1'500'000, 3'500'000, 0,
         1'500'000},
        {"6 px inside the start moves", AnimationLayerKind::Rectangle, 0, 276, 40, 1'500'000, 4'000'000, 0,
         2'000'000},
        {"move stops at 0", AnimationLayerKind::Rectangle, 0, 400, -200, 0, 4'000'000, 0, 2'000'000},
        {"trim end stops at 1 ms", AnimationLayerKind::Rectangle, 0, 590, -400, 1'000'000, 1'000, 0, 2'000'000},
        {"trim end", AnimationLayerKind::Rectangle, 0, 586, 80, 1'000'000, 5'000'000, 0, 2'000'000},
    };
    for (const Case& c : cases) {
        AnimationLayer layer = bar("a", 1'000'000, 4'000'000, c.kind);
        layer.sourceOffsetUs = c.sourceOffsetUs;
        layer.x.keys = {{2'000'000, 5.0, 0}};
        Timeline t(composition({layer}));
        test::drag(t.view(), Timeline::row(0, c.pressX), Timeline::row(0, c.pressX + c.dx));
        // One edit for the whole drag, so a single gesture can become a single undo step.
        ASSERT_EQ(t.edits.size(), 1u) << c.name;
        const AnimationLayer& edited = t.edits.back();
        EXPECT_EQ(edited.startUs, c.startUs) << c.name;
        EXPECT_EQ(edited.durationUs, c.durationUs) << c.name;
        EXPECT_EQ(edited.sourceOffsetUs, c.sourceOffsetAfterUs) << c.name;
        ASSERT_EQ(edited.x.keys.size(), 1u) << c.name;
        EXPECT_EQ(edited.x.keys[0].timeUs, c.keyAfterUs) << c.name;
    }

    // A click without movement, and any press on a locked layer's bar, edit nothing.
    Timeline still(composition({bar("a", 1'000'000, 4'000'000)}));
    test::drag(still.view(), Timeline::row(0, 400), Timeline::row(0, 400));
    AnimationLayer locked = bar("a", 1'000'000, 4'000'000);
    locked.locked = true;
    Timeline fixed(composition({locked}));
    test::drag(fixed.view(), Timeline::row(0, 400), Timeline::row(0, 480));
    EXPECT_TRUE(still.edits.empty());
    EXPECT_TRUE(fixed.edits.empty());
}

// Layer "a" spans 2 s .. 6 s and is expanded: row 1 holds its x keys.
struct KeyedTimeline : Timeline {
    // Pressing the arrow opens the property rows. Times are cleared so that tests see those of
    // their own gestures; the selection made by this press stays recorded.
    explicit KeyedTimeline(std::vector<AnimationKeyframe> keys) : Timeline(keyed(std::move(keys)))
    {
        test::press(view(), row(0, 10));
        test::release(view(), row(0, 10));
        times.clear();
    }

    // Static because the base class is built from its result before this object exists. Since the
    // layer starts at 2 s, a key at local 1 s is drawn at xOf(3).
    static AnimationComposition keyed(std::vector<AnimationKeyframe> keys)
    {
        AnimationLayer layer = bar("a", 2'000'000, 4'000'000);
        layer.x.keys = std::move(keys);
        return composition({layer});
    }

    // Follows the order in which Qt delivers a double click: press, release, double-click event,
    // release. The single-click handling, such as selecting a key, has therefore already run when
    // the double click arrives.
    void doubleClick(QPointF at)
    {
        test::press(view(), at);
        test::release(view(), at);
        test::mouse(view(), QEvent::MouseButtonDblClick, at, Qt::LeftButton);
        test::release(view(), at);
    }
};

// Moves the key at local 1 s by 160 px, two seconds, onto the one at local 3 s. The dragged key
// survives with its value 10 and the key it lands on disappears, so no two keys share a time.
TEST(AnimationTimelineGestures, DraggingAKeyOntoAnotherReplacesIt)
{
    KeyedTimeline t({{1'000'000, 10.0, 0}, {3'000'000, 30.0, 2}});
    // Grabbed and dropped 4 px off centre: the move must follow the distance dragged, not the
    // pointer's own time, or the key would end 0.05 s late.
    test::drag(t.view(), Timeline::row(1, Timeline::xOf(3) + 4), Timeline::row(1, Timeline::xOf(5) + 4));
    EXPECT_EQ(t.times, std::vector<std::int64_t>{3'000'000}); // the press moves the playhead to the key
    ASSERT_EQ(t.edits.size(), 1u);
    const std::vector<AnimationKeyframe> expected{{3'000'000, 10.0, 0}};
    EXPECT_EQ(t.edits.back().x.keys, expected);

    // The moved key is the selected one: Delete asks to delete it, not the layer.
    test::key(t.widget, Qt::Key_Delete);
    // The deletion names property 0, the x row, and the key's new local time, although no updated
    // composition was set after the edit.
    EXPECT_EQ(t.keyDeletions, (std::vector<std::pair<int, std::int64_t>>{{0, 3'000'000}}));
    EXPECT_EQ(t.layerDeletions, 0);
}

// The span is half-open: 2 s is inside and 6 s is not. In the time area the pointer gives the
// time; on the label the playhead does, if it lies in the span. A hit on an existing key, here 8
// px from its centre, adds nothing.
TEST(AnimationTimelineGestures, DoubleClickAddsAKeyOnlyInsideTheSpan)
{
    struct Case {
        const char* name;
        double x;
        std::int64_t playheadUs;
        // In composition time, as keyAdditionRequested reports it; empty when no request is
        // expected.
        std::optional<std::int64_t> added;
    };
    const Case cases[] = {
        {"before the layer", Timeline::xOf(1), 0, std::nullopt},
        {"inside", Timeline::xOf(3), 0, 3'000'000},
        {"at the end", Timeline::xOf(6), 0, std::nullopt},
        {"on the label: the playhead", 60, 4'000'000, 4'000'000},
        {"on the label, playhead outside", 60, 7'000'000, std::nullopt},
        {"on an existing key: selects it", Timeline::xOf(5) - 8, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        KeyedTimeline t({{3'000'000, 1.0, 0}});
        t.widget.setSelectedLayerAndTime("a", c.playheadUs);
        t.doubleClick(Timeline::row(1, c.x));
        std::vector<std::pair<int, std::int64_t>> expected;
        if (c.added)
            expected.emplace_back(0, *c.added);
        EXPECT_EQ(t.keyAdditions, expected) << c.name;
        // The added (or hit) key is selected; Delete names its local time.
        t.keyDeletions.clear();
        test::key(t.widget, Qt::Key_Delete);
        if (c.added) {
            // The addition is reported in composition time but the deletion in local time: a key
            // added at 3 s is deleted as 3 - 2 = 1 s. The test never hands the new key back, so
            // the widget has to remember its selection from the request itself.
            EXPECT_EQ(t.keyDeletions, (std::vector<std::pair<int, std::int64_t>>{{0, *c.added - 2'000'000}})) << c.name;
        }
    }
    // Repeats the last case because the loop checks deletions just for added keys. Here the
    // existing key at local 3 s must have become the selection.
    KeyedTimeline onKey({{3'000'000, 1.0, 0}});
    onKey.doubleClick(Timeline::row(1, Timeline::xOf(5) - 8));
    test::key(onKey.widget, Qt::Key_Delete);
    EXPECT_EQ(onKey.keyDeletions, (std::vector<std::pair<int, std::int64_t>>{{0, 3'000'000}}));
}

// The last press decides what the delete key means: a bar means the layer, a key means that key,
// and any other spot on a property row means neither, so a near miss cannot remove the whole
// layer.
TEST(AnimationTimelineGestures, DeleteGoesToTheKeyOrTheLayer)
{
    struct Case {
        const char* name;
        QPointF press;
        int layerDeletions;
        std::size_t keyDeletions;
    };
    const Case cases[] = {
        {"a layer bar", Timeline::row(0, 400), 1, 0},
        {"a property label", Timeline::row(1, 60), 0, 0},
        {"a key", Timeline::row(1, Timeline::xOf(5)), 0, 1},
        {"a property row away from keys", Timeline::row(1, Timeline::xOf(4)), 0, 0},
    };
    for (const Case& c : cases) {
        KeyedTimeline t({{3'000'000, 1.0, 0}});
        test::press(t.view(), c.press);
        test::release(t.view(), c.press);
        test::key(t.widget, Qt::Key_Backspace);
        EXPECT_EQ(t.layerDeletions, c.layerDeletions) << c.name;
        EXPECT_EQ(t.keyDeletions.size(), c.keyDeletions) << c.name;
    }
}

// A plain wheel turn must leave the scale alone. With Ctrl, one step of 120 multiplies it by about
// 1.197, from 80 to nearly 96.
TEST(AnimationTimelineGestures, CtrlWheelZoomsTheScale)
{
    Timeline t;
    test::wheel(t.view(), {400, 100}, 120);
    EXPECT_EQ(t.widget.pixelsPerSecond(), 80.0);
    test::wheel(t.view(), {400, 100}, 120, Qt::ControlModifier);
    EXPECT_NEAR(t.widget.pixelsPerSecond() / 80.0, 1.197, 0.001);
    // Far more steps than needed, to show that zooming out settles exactly on the lower limit of
    // 5.
    for (int i = 0; i < 100; ++i)
        test::wheel(t.view(), {400, 100}, -120, Qt::ControlModifier);
    EXPECT_EQ(t.widget.pixelsPerSecond(), 5.0);
}

// Hovering the switch at x 95 shows what a press would do, in the chosen language. A lock takes
// precedence over the sound state, both in the tip and by refusing the press.
TEST(AnimationTimelineGestures, SoundSwitchTipAndToggle)
{
    struct Case {
        bool locked;
        bool soundOn;
        bool english;
        const char* tip;
        bool toggles;
    };
    const Case cases[] = {
        {true, true, true, "Track locked", false},
        {true, true, false, "轨道已锁定", false},
        {false, true, true, "Mute track", true},
        {false, false, true, "Unmute track", true},
        {false, false, false, "取消轨道静音", true},
    };
    for (const Case& c : cases) {
        AnimationLayer layer = bar("v", 0, 4'000'000, AnimationLayerKind::Video);
        // The layer finds its asset by this id, and the asset's hasAudio is what makes the switch
        // appear.
        layer.assetId = "sound";
        layer.locked = c.locked;
        layer.audioEnabled = c.soundOn;
        AnimationMediaAsset asset;
        asset.id = "sound";
        asset.hasAudio = true;
        asset.durationUs = 4'000'000;
        asset.waveform = {0.2, 0.9, 0.5};
        Timeline t;
        t.widget.setAssets({asset});
        t.widget.setComposition(composition({layer}), "", 0);
        t.widget.setEnglish(c.english);
        // A move without a button is a hover, which updates the tip without starting a gesture.
        test::moveTo(t.view(), Timeline::row(0, 95), Qt::NoButton);
        EXPECT_EQ(t.view().toolTip(), QString::fromUtf8(c.tip));
        test::press(t.view(), Timeline::row(0, 95));
        ASSERT_EQ(t.edits.size(), c.toggles ? 1u : 0u) << c.tip;
        if (c.toggles) {
            EXPECT_EQ(t.edits.back().audioEnabled, !c.soundOn);
        }
        // Leaving the switch has to clear the tip, or it would linger over the bar.
        test::moveTo(t.view(), Timeline::row(0, 300), Qt::NoButton);
        EXPECT_TRUE(t.view().toolTip().isEmpty());
    }
    // Without sound in its asset the switch is not there.
    Timeline silent(composition({bar("v", 0, 4'000'000, AnimationLayerKind::Video)}));
    test::moveTo(silent.view(), Timeline::row(0, 95), Qt::NoButton);
    test::press(silent.view(), Timeline::row(0, 95));
    EXPECT_TRUE(silent.view().toolTip().isEmpty());
    EXPECT_TRUE(silent.edits.empty());
}

// The label column has switches at x 30, 55 and 70. They must work under a lock, since otherwise a
// locked layer could not be unlocked here.
TEST(AnimationTimelineGestures, SwitchesWorkOnLockedLayersToo)
{
    struct Case {
        double x;
        bool AnimationLayer::*flag;
    };
    for (const Case& c : {Case{30, &AnimationLayer::visible}, Case{55, &AnimationLayer::locked},
                          Case{70, &AnimationLayer::solo}}) {
        AnimationLayer layer = bar("a", 0, 1'000'000);
        layer.locked = true;
        const bool before = layer.*c.flag;
        Timeline t(composition({layer}));
        test::press(t.view(), Timeline::row(0, c.x));
        ASSERT_EQ(t.edits.size(), 1u) << c.x;
        EXPECT_EQ(t.edits.back().*c.flag, !before) << c.x;
        // Puts the one flag back and compares whole layers, so a switch that changed anything else
        // would fail.
        AnimationLayer others = t.edits.back();
        others.*c.flag = before;
        EXPECT_EQ(others, layer) << c.x;
    }
}

// Targets are list indices after the move, counted from the bottom. Row 1 spans y 54 to 82, so a
// release at 60 is in its upper half and puts l0 just above l1, giving l1, l0, l2 and index 1.
// Below the last row but inside the viewport counts as the bottom; over the ruler or outside the
// viewport cancels.
TEST(AnimationTimelineGestures, ReorderingByTheNameGrip)
{
    struct Case {
        const char* name;
        int pressRow;
        double releaseY;
        const char* id;
        std::optional<int> target;
    };
    const Case cases[] = {
        {"top layer below all rows", 0, 150, "l2", 0},
        {"bottom layer above the top bar's middle", 2, 30, "l0", 2},
        {"bottom layer onto the middle bar's upper half", 2, 60, "l0", 1},
        {"released above the rows", 0, 10, "", std::nullopt},
        {"released below the viewport", 0, 500, "", std::nullopt},
    };
    for (const Case& c : cases) {
        Timeline t;
        test::press(t.view(), Timeline::row(c.pressRow, 150));
        test::moveTo(t.view(), {150, c.releaseY});
        test::release(t.view(), {150, c.releaseY});
        std::vector<std::pair<QString, int>> expected;
        if (c.target)
            expected.emplace_back(QString::fromUtf8(c.id), *c.target);
        EXPECT_EQ(t.reorders, expected) << c.name;
    }

    // A new revision of the composition or Escape ends the drag without a request.
    Timeline revised;
    test::press(revised.view(), Timeline::row(0, 150));
    test::moveTo(revised.view(), {150, 150});
    AnimationComposition next = threeLayers();
    // The changed revision marks this as a new state even though the layers are the same; a target
    // worked out against the old list must not be requested.
    next.revision = 2;
    revised.widget.setComposition(next, "", 0);
    test::release(revised.view(), {150, 150});
    Timeline escaped;
    test::press(escaped.view(), Timeline::row(0, 150));
    test::moveTo(escaped.view(), {150, 150});
    test::key(escaped.widget, Qt::Key_Escape);
    test::release(escaped.view(), {150, 150});
    EXPECT_TRUE(revised.reorders.empty());
    EXPECT_TRUE(escaped.reorders.empty());
}

// The drop's x sets the start time: 190 gives 0 and 390 gives 2.5 s. From mixed data the local
// file is passed on and the web address left out; data without a local file is refused and emits
// nothing.
TEST(AnimationTimelineGestures, DroppedFilesStartWhereTheyAreDropped)
{
    Timeline t;
    std::vector<std::pair<QStringList, std::int64_t>> drops;
    QObject::connect(&t.widget, &AnimationTimelineWidget::filesDropped,
                     [&](const QStringList& paths, std::int64_t startUs) { drops.emplace_back(paths, startUs); });
    auto data = test::urlData({QUrl("https://127.0.0.1/a.mp4"), QUrl::fromLocalFile("/media/b.mp4")});
    EXPECT_TRUE(test::dragEnterAccepted(t.view(), *data));
    EXPECT_TRUE(test::dropOn(t.view(), *data, {190, 100}));
    EXPECT_TRUE(test::dropOn(t.view(), *data, {390, 100}));
    const auto webOnly = test::urlData({QUrl("https://127.0.0.1/a.mp4")});
    EXPECT_FALSE(test::dropOn(t.view(), *webOnly, {390, 100}));
    ASSERT_EQ(drops.size(), 2u);
    EXPECT_EQ(drops[0], std::make_pair(QStringList{"/media/b.mp4"}, std::int64_t{0}));
    EXPECT_EQ(drops[1].second, 2'500'000);
}

// Selects the key at local 1 s, drawn at 3 s, then refreshes the composition twice. The selection
// follows the key's time, so the remaining key at 3 s must not take its place.
TEST(AnimationTimelineState, KeySelectionSurvivesOnlyWhileItsKeyExists)
{
    KeyedTimeline t({{1'000'000, 1.0, 0}, {3'000'000, 2.0, 0}});
    test::press(t.view(), Timeline::row(1, Timeline::xOf(3)));
    test::release(t.view(), Timeline::row(1, Timeline::xOf(3)));
    // A refresh that keeps the key keeps the selection.
    t.widget.setComposition(KeyedTimeline::keyed({{1'000'000, 1.0, 0}, {3'000'000, 2.0, 0}}), "a", 0);
    test::key(t.widget, Qt::Key_Delete);
    // One without it drops the selection; Delete then has nothing to name on a property row.
    t.widget.setComposition(KeyedTimeline::keyed({{3'000'000, 2.0, 0}}), "a", 0);
    test::key(t.widget, Qt::Key_Delete);
    // Two Delete presses, one request: the first named the kept key, and the second neither named
    // another key nor fell back to deleting the layer.
    EXPECT_EQ(t.keyDeletions, (std::vector<std::pair<int, std::int64_t>>{{0, 1'000'000}}));
    EXPECT_EQ(t.layerDeletions, 0);
}

} // namespace
} // namespace orvane
