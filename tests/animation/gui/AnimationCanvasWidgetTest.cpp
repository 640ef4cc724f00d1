/*
 * Drives AnimationCanvasWidget with synthetic mouse, wheel, key and drop events and checks the
 * signals it sends, its view transform and the pixels it paints. Stage wraps a widget of fixed
 * size around a document made by stage(), so canvas point (x, y) starts out at widget point (16 +
 * x / 2, 16 + y / 2), and most expected numbers follow from that. A gesture sends previews while
 * the pointer moves and an edit on release. The last tests use AnimationLampOverlay directly and
 * compare its cached drawing with plain painting.
 */
#include "animation/AnimationCanvasWidget.h"

#include "animation/AnimationLampOverlay.h"
#include "model/TemplateMapping.h"
#include "support/TestDocuments.h"
#include "InputEvents.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <numbers>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::drag;
using test::moveTo;
using test::press;
using test::release;

// A lamp's centre and radius in canvas pixels; half of each value gives widget pixels at the
// starting zoom.
struct Spot {
    double column;
    double row;
    double radius;
};

// A project whose animation canvas is 1920 x 1080 pixels (a template mapping of that size, so a
// canvas pixel is a design unit), with lamps at the given canvas spots and one composition "c".
ProjectDocument stage(std::vector<AnimationLayer> layers, const std::vector<Spot>& lamps = {{100, 100, 1}})
{
    // The overlay tests count exactly the lamps passed in, so this starting graph must bring none
    // of its own.
    LightGraph graph = test::line(1, 1, 0);
    auto mapping = std::make_shared<TemplateMapping>();
    mapping->columns = 1920;
    mapping->rows = 1080;
    // The id ties a lamp to its template cell. Ids run from 1, so a test that adds a lamp without
    // a cell has to pick an unused one.
    std::uint64_t id = 1;
    for (const Spot& spot : lamps) {
        graph.points.push_back(test::lamp(id, spot.column, spot.row, spot.radius));
        mapping->cells.push_back(TemplateMappingCell{id, spot.column, spot.row, spot.column, spot.row});
        ++id;
    }
    ProjectDocument document = test::documentWith({graph});
    document.samplingProfile.enabled = true;
    document.samplingProfile.left = 0;
    document.samplingProfile.top = 0;
    document.samplingProfile.width = 1920;
    document.samplingProfile.height = 1080;
    // The rectangle and the template both span 1920 x 1080, so a lamp lands on the same spot
    // whichever of the two places it.
    document.samplingProfile.templateMapping = mapping;
    AnimationComposition composition;
    composition.id = "c";
    // Later layers lie on top of earlier ones, which the hit tests rely on.
    composition.layers = std::move(layers);
    document.editableAnimationAuthoring().compositions.push_back(composition);
    return document;
}

// x and y place the anchor, which is the middle of the box unless a test changes it. The aspect
// lock is off so that width and height can be resized apart from each other.
AnimationLayer box(const std::string& id, double x, double y, double width, double height)
{
    AnimationLayer layer;
    layer.id = id;
    layer.kind = AnimationLayerKind::Rectangle;
    layer.x.value = x;
    layer.y.value = y;
    layer.width.value = width;
    layer.height.value = height;
    layer.lockAspect = false;
    return layer;
}

// A 992 x 572 canvas widget (scale 0.5 for the 1920 x 1080 canvas) that records its signals.
struct Stage {
    explicit Stage(std::vector<AnimationLayer> layers, const std::string& selected = "a", std::int64_t timeUs = 0)
    {
        canvas.resize(992, 572);
        // The last argument is the document's revision. A test that wants to replace this content
        // must pass another number, or the canvas keeps the document it has.
        canvas.setContent(stage(std::move(layers)), "c", selected, timeUs, 1);
        QObject::connect(&canvas, &AnimationCanvasWidget::layerSelected,
                         [this](const QString& id) { selections.push_back(id); });
        QObject::connect(&canvas, &AnimationCanvasWidget::layerPreview,
                         [this](const AnimationLayer& layer) { previews.push_back(layer); });
        QObject::connect(&canvas, &AnimationCanvasWidget::layerEdited,
                         [this](const AnimationLayer& layer) { edits.push_back(layer); });
    }

    // Uses the current view, so the result follows a pan or zoom. At the start (960, 540) gives
    // (496, 286).
    QPointF widget(QPointF canvasPoint) const { return canvas.viewTransform().map(canvasPoint); }

    AnimationCanvasWidget canvas;
    std::vector<QString> selections;
    std::vector<AnimationLayer> previews;
    std::vector<AnimationLayer> edits;
};

// Reads a widget position straight from the grabbed picture, which fits only when one widget pixel
// is one picture pixel.
QColor pixel(const QImage& image, QPointF at) { return image.pixelColor(at.toPoint()); }

// The black canvas under the lamp reference: clearly inked, or clearly not.
bool inked(const QColor& seen) { return seen.blue() >= 60; }
// Values between 20 and 60 count as neither inked nor clear, so a sample on a soft edge fails both
// ways instead of passing by luck.
bool clear(const QColor& seen) { return seen.blue() <= 20; }

// Compares channel by channel; the tolerance leaves room for rounding when colours are blended.
bool near(const QColor& a, const QColor& b, int tolerance = 3)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// Without the margins 992 x 572 leaves 960 x 540, exactly half of 1920 x 1080 in both directions,
// so the scale is 0.5.
TEST(AnimationCanvasView, FitsTheCanvasCentredWithASixteenPixelMargin)
{
    Stage s({});
    const QTransform view = s.canvas.viewTransform();
    EXPECT_DOUBLE_EQ(view.m11(), 0.5);
    EXPECT_DOUBLE_EQ(view.m22(), 0.5);
    EXPECT_EQ(view.map(QPointF(960, 540)), QPointF(496, 286));
    EXPECT_EQ(view.map(QPointF(0, 0)), QPointF(16, 16));

    const QImage shot = s.canvas.grab().toImage();
    EXPECT_EQ(pixel(shot, {8, 8}), QColor(46, 53, 64));   // widget background
    EXPECT_EQ(pixel(shot, {500, 20}), QColor(0, 0, 0));   // the canvas
    // The canvas ends at 16 + 540 = 556, so y = 564 lies in the lower margin.
    EXPECT_EQ(pixel(shot, {500, 564}), QColor(46, 53, 64));
}

TEST(AnimationCanvasView, WheelZoomStopsAtItsLimitsAndKeepsThePointUnderThePointer)
{
    for (const int angle : {120, -120}) {
        Stage s({});
        const QPointF pointer(300, 200);
        const QPointF under = s.canvas.viewTransform().inverted().map(pointer);
        // One notch scales by about 1.197, so the upper limit is met at step 17 and the lower one
        // at step 13. The remaining steps check that the point stays put even when the zoom no
        // longer changes.
        for (int step = 0; step < 60; ++step) {
            test::wheel(s.canvas, pointer, angle);
            const QPointF now = s.canvas.viewTransform().map(under);
            ASSERT_NEAR(now.x(), pointer.x(), 1e-6) << angle << " step " << step;
            ASSERT_NEAR(now.y(), pointer.y(), 1e-6) << angle << " step " << step;
        }
        EXPECT_DOUBLE_EQ(s.canvas.zoom(), angle > 0 ? 20.0 : 0.1);
        // The zoom multiplies the fitted scale: 20 gives 10 widget pixels for a canvas pixel, 0.1
        // gives 0.05.
        EXPECT_NEAR(s.canvas.viewTransform().m11(), 0.5 * s.canvas.zoom(), 1e-12);
    }
    Stage one({});
    // Zooming at a point near the corner moves the canvas middle to about (592, 340), so the check
    // after resetView() can't pass by chance.
    test::wheel(one.canvas, QPointF(10, 10), 120);
    EXPECT_NEAR(one.canvas.zoom(), std::pow(1.0015, 120), 1e-12);
    one.canvas.resetView();
    EXPECT_EQ(one.canvas.viewTransform().map(QPointF(960, 540)), QPointF(496, 286));
}

TEST(AnimationCanvasView, MiddleDragPansTheView)
{
    Stage s({});
    drag(s.canvas, {100, 100}, {140, 130}, Qt::MiddleButton);
    // The middle of the canvas moves by the drag of (40, 30), from (496, 286) to (536, 316).
    EXPECT_EQ(s.widget({960, 540}), QPointF(536, 316));
    EXPECT_TRUE(s.selections.empty());
}

// The layer "a": 200 x 100 canvas pixels about (960, 540), so 100 x 50 widget pixels about
// (496, 286); its rotation handle sits 24 pixels above the top middle, at (496, 237).
TEST(AnimationCanvasGestures, GrabDistancesOfTheHandles)
{
    // What a press took hold of. The test can't see this directly and infers it from the signals
    // that follow.
    enum Grab { Rotation, Resize, Move, Nothing };
    struct Case {
        const char* name;
        QPointF press;
        Grab grab;
    };
    // Offset along x and y, about 6.36 each, that puts a point 9 pixels from the corner on the
    // diagonal. It is too far away for the corner handle but still within the box, so the press
    // moves the layer.
    const double inward = 9.0 / std::numbers::sqrt2;
    const Case cases[] = {
        {"rotation handle, 10 px", {506, 237}, Rotation},
        {"rotation handle, 11 px", {507, 237}, Nothing},
        {"corner, 8 px", {554, 311}, Resize},
        {"corner, 9 px inside the box", {546 - inward, 311 - inward}, Move},
        {"corner, 9 px outside the box", {555, 311}, Nothing},
    };
    for (const Case& c : cases) {
        Stage s({box("a", 960, 540, 200, 100)});
        press(s.canvas, c.press);
        // The same movement is used for every case: (-30, 20) widget pixels, or (-60, 40) canvas
        // pixels.
        moveTo(s.canvas, c.press + QPointF(-30, 20));
        release(s.canvas, c.press + QPointF(-30, 20));
        const AnimationLayer* edited = s.edits.empty() ? nullptr : &s.edits.back();
        switch (c.grab) {
        case Rotation:
            // Pressing a handle works on the layer already selected and announces no selection.
            EXPECT_TRUE(s.selections.empty()) << c.name;
            ASSERT_TRUE(edited) << c.name;
            EXPECT_NE(edited->rotation.value, 0.0) << c.name;
            EXPECT_EQ(edited->width.value, 200.0) << c.name;
            break;
        case Resize:
            EXPECT_TRUE(s.selections.empty()) << c.name;
            ASSERT_TRUE(edited) << c.name;
            EXPECT_EQ(edited->rotation.value, 0.0) << c.name;
            // The pointer ends at widget x 524, canvas 1016, and the left edge is at 860, so the
            // width is 156. The corner goes to the pointer itself: keeping the 8 pixel offset of
            // the press would give 140.
            EXPECT_NEAR(edited->width.value, 156.0, 1e-9) << c.name; // from the opposite corner to the pointer
            break;
        case Move:
            EXPECT_EQ(s.selections, std::vector<QString>{QStringLiteral("a")}) << c.name;
            ASSERT_TRUE(edited) << c.name;
            // 30 widget pixels to the left are 60 canvas pixels: 960 - 60 = 900.
            EXPECT_NEAR(edited->x.value, 900.0, 1e-9) << c.name;
            EXPECT_EQ(edited->width.value, 200.0) << c.name;
            break;
        case Nothing:
            // A press on empty canvas is announced as a selection with an empty id.
            EXPECT_EQ(s.selections, std::vector<QString>{QString()}) << c.name;
            EXPECT_FALSE(edited) << c.name;
            break;
        }
    }
}

// The corner or edge opposite the dragged handle must not move, whatever the rotation or anchor.
// Since x and y belong to the anchor, they change along with the size unless the anchor sits on
// the fixed corner.
TEST(AnimationCanvasGestures, ResizingKeepsTheOppositeCornerAndTheAnchorInItsBox)
{
    struct Case {
        const char* name;
        double rotation;
        bool lockAspect;
        int handle;            // 4 bottom right, 1 top middle
        QPointF anchor;        // anchorX, anchorY
        QPointF dragCanvas;    // pointer movement in canvas pixels
        double width, height, x, y;
    };
    // In the first case the box spans 450 to 550 by 275 to 325. Dragging by (20, 10) makes it 120
    // x 60 with its middle at (510, 305). Turned by 90 degrees, the movement (-10, 20) is the same
    // (20, 10) along the box's own axes, while the middle shifts by half the movement to (495,
    // 310).
    const Case cases[] = {
        {"bottom right", 0, false, 4, {0.5, 0.5}, {20, 10}, 120, 60, 510, 305},
        {"bottom right, turned 90 degrees", 90, false, 4, {0.5, 0.5}, {-10, 20}, 120, 60, 495, 310},
        {"top middle keeps the width", 0, false, 1, {0.5, 0.5}, {15, -10}, 100, 60, 500, 295},
        {"crossing the opposite corner stops at the smallest size", 0, false, 4, {0.5, 0.5}, {-300, 10}, 0.01, 60,
         450.005, 305},
        {"an anchor at the top left stays put", 0, false, 4, {0, 0}, {20, 10}, 120, 60, 500, 300},
        {"an anchor at the bottom right moves with the corner", 0, false, 4, {1, 1}, {20, 10}, 120, 60, 520, 310},
    };
    for (const Case& c : cases) {
        AnimationLayer layer = box("a", 500, 300, 100, 50);
        layer.rotation.value = c.rotation;
        layer.lockAspect = c.lockAspect;
        layer.anchorX = c.anchor.x();
        layer.anchorY = c.anchor.y();
        Stage s({layer});
        // Handle points of the unrotated box, turned about the anchor.
        const QPointF box(100 * c.anchor.x(), 50 * c.anchor.y());
        // The handle as seen from the anchor, because the layer turns about its anchor. For the
        // bottom right with a central anchor this is (50, 25), which a turn of 90 degrees makes
        // (-25, 50).
        const QPointF local = (c.handle == 4 ? QPointF(100, 50) : QPointF(50, 0)) - box;
        const QPointF handle = s.widget(QPointF(500, 300) + QTransform().rotate(c.rotation).map(local));
        // The table gives canvas pixels; the factor 0.5 turns them into widget pixels at the
        // starting zoom.
        drag(s.canvas, handle, handle + c.dragCanvas * 0.5);
        ASSERT_EQ(s.edits.size(), 1u) << c.name;
        const AnimationLayer& edited = s.edits.back();
        EXPECT_NEAR(edited.width.value, c.width, 1e-9) << c.name;
        EXPECT_NEAR(edited.height.value, c.height, 1e-9) << c.name;
        EXPECT_NEAR(edited.x.value, c.x, 1e-9) << c.name;
        EXPECT_NEAR(edited.y.value, c.y, 1e-9) << c.name;
        EXPECT_EQ(edited.rotation.value, c.rotation) << c.name;
    }
}

TEST(AnimationCanvasGestures, LockedAspectKeepsTheRatioExactly)
{
    AnimationLayer layer = box("a", 500, 300, 100, 50);
    layer.lockAspect = true;
    // These movements are in widget pixels, so they count double on the canvas. The last is 120 x
    // 80 canvas pixels, more than the whole 100 x 50 box, so the ratio must also hold when the
    // corner is dragged past the opposite one.
    for (const QPointF movement : {QPointF(20, 3), QPointF(-7, 31), QPointF(-60, -40)}) {
        Stage s({layer});
        const QPointF corner = s.widget({550, 325});
        drag(s.canvas, corner, corner + movement);
        ASSERT_EQ(s.edits.size(), 1u);
        EXPECT_DOUBLE_EQ(s.edits.back().width.value / s.edits.back().height.value, 2.0);
    }
}

TEST(AnimationCanvasGestures, ShiftSnapsRotationToFifteenDegrees)
{
    for (const bool shift : {false, true}) {
        Stage s({box("a", 960, 540, 200, 100)});
        const QPointF anchor(496, 286);
        const QPointF knob(496, 237);
        const double turned = 37.0 * std::numbers::pi / 180.0;
        // The knob is 49 pixels above the anchor (286 - 237). Zero degrees points up and y grows
        // downwards, hence sine for x and minus cosine for y. The target is on the same circle, 37
        // degrees clockwise.
        const QPointF to = anchor + QPointF(49 * std::sin(turned), -49 * std::cos(turned));
        press(s.canvas, knob);
        moveTo(s.canvas, to, Qt::LeftButton, shift ? Qt::ShiftModifier : Qt::NoModifier);
        // No Shift is passed here, yet the snapped angle is expected below: the edit keeps what
        // the last move showed. 37 snaps to 30, which is 7 degrees away, and not to 45, which is
        // 8.
        release(s.canvas, to);
        ASSERT_EQ(s.edits.size(), 1u);
        if (shift)
            EXPECT_EQ(s.edits.back().rotation.value, 30.0);
        else
            EXPECT_NEAR(s.edits.back().rotation.value, 37.0, 1e-6);
        ASSERT_FALSE(s.previews.empty());
        EXPECT_EQ(s.previews.back(), s.edits.back());
    }
}

TEST(AnimationCanvasGestures, AKeyedPropertyGetsAKeyAtThePlayhead)
{
    AnimationLayer layer = box("a", 960, 540, 200, 100);
    layer.startUs = 1'000'000;
    // Key times count from the start of the layer. The layer starts at 1 s, so a playhead at 3 s
    // is local time 2 s, halfway between 900 and 1000.
    layer.x.keys = {{0, 900.0, 0}, {4'000'000, 1000.0, 0}};
    Stage s({layer}, "a", 3'000'000); // local time 2 s, x 950
    drag(s.canvas, s.widget({950, 540}), s.widget({970, 540}));
    ASSERT_EQ(s.edits.size(), 1u);
    // The drag takes x from 950 to 970, stored as a new key at local 2 s between the two old ones,
    // which stay as they are.
    const std::vector<AnimationKeyframe> expected{{0, 900.0, 0}, {2'000'000, 970.0, 0}, {4'000'000, 1000.0, 0}};
    EXPECT_EQ(s.edits.back().x.keys, expected);
    EXPECT_EQ(s.edits.back().y.value, 540.0); // unkeyed: the base value, unchanged by a level move
}

TEST(AnimationCanvasGestures, LockedLayersAreSelectedButNeitherMovedNorGivenHandles)
{
    for (const bool locked : {false, true}) {
        AnimationLayer layer = box("a", 960, 540, 200, 100);
        layer.locked = locked;
        Stage s({layer});
        const QImage shot = s.canvas.grab().toImage();
        // (546, 311) is the bottom right corner of the box, where a selected layer shows a handle.
        // Stage selects "a" from the start, so no click is needed first.
        EXPECT_EQ(near(pixel(shot, {546, 311}), QColor(166, 207, 222)), !locked) << locked;
        // Starts inside the box and away from its handles, so the unlocked layer is moved rather
        // than resized.
        drag(s.canvas, {480, 280}, {520, 300});
        EXPECT_EQ(s.selections, std::vector<QString>{QStringLiteral("a")}) << locked;
        EXPECT_EQ(s.previews.empty(), locked);
        EXPECT_EQ(s.edits.empty(), locked);
    }
}

TEST(AnimationCanvasGestures, OnlyVisibleLayersInTheirSpanCanBeHit)
{
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can't capture anything; they reach
        // both layers through the parameters.
        void (*change)(AnimationLayer& target, AnimationLayer& other);
        const char* expected;
    };
    // The playhead is at 2 s in every case. A layer whose span ends exactly there is no longer
    // hit: the end does not belong to the span.
    const Case cases[] = {
        {"visible", [](AnimationLayer&, AnimationLayer&) {}, "a"},
        {"hidden", [](AnimationLayer& a, AnimationLayer&) { a.visible = false; }, ""},
        {"audio", [](AnimationLayer& a, AnimationLayer&) { a.kind = AnimationLayerKind::Audio; }, ""},
        {"before its start", [](AnimationLayer& a, AnimationLayer&) { a.startUs = 5'000'000; }, ""},
        {"at its end", [](AnimationLayer& a, AnimationLayer&) { a.durationUs = 2'000'000; }, ""},
        {"another layer is solo", [](AnimationLayer&, AnimationLayer& b) { b.solo = true; }, ""},
        {"itself solo", [](AnimationLayer& a, AnimationLayer& b) { a.solo = b.solo = true; }, "a"},
        {"an audio layer's solo does not count", [](AnimationLayer&, AnimationLayer& b) {
             b.solo = true;
             b.kind = AnimationLayerKind::Audio;
         }, "a"},
    };
    for (const Case& c : cases) {
        AnimationLayer a = box("a", 960, 540, 200, 100);
        AnimationLayer other = box("b", 100, 100, 50, 50); // elsewhere, below "a"
        c.change(a, other);
        // Nothing is selected at first, so no handle can catch the press meant for the box.
        Stage s({other, a}, "", 2'000'000);
        press(s.canvas, {496, 286});
        release(s.canvas, {496, 286});
        EXPECT_EQ(s.selections, std::vector<QString>{QString::fromUtf8(c.expected)}) << c.name;
    }
}

TEST(AnimationCanvasGestures, TheTopmostLayerUnderThePointerIsHit)
{
    Stage s({box("low", 960, 540, 400, 400), box("high", 960, 540, 100, 100)}, "");
    press(s.canvas, {496, 286});
    release(s.canvas, {496, 286});
    // The upper box reaches 25 widget pixels from the middle and the lower one 100, so 60 pixels
    // to the right only the lower box is under the pointer.
    press(s.canvas, {496 + 60, 286});
    release(s.canvas, {496 + 60, 286});
    EXPECT_EQ(s.selections, (std::vector<QString>{QStringLiteral("high"), QStringLiteral("low")}));
    EXPECT_TRUE(s.edits.empty()); // clicks without movement change nothing
}

TEST(AnimationCanvasGestures, DeleteAndDroppedFiles)
{
    Stage s({});
    int deletions = 0;
    QStringList dropped;
    QObject::connect(&s.canvas, &AnimationCanvasWidget::deleteSelectionRequested, [&] { ++deletions; });
    QObject::connect(&s.canvas, &AnimationCanvasWidget::filesDropped, [&](const QStringList& paths) { dropped = paths; });
    test::key(s.canvas, Qt::Key_Delete);
    test::key(s.canvas, Qt::Key_Backspace);
    // A key with no meaning here, to show that only Delete and Backspace ask for a deletion.
    test::key(s.canvas, Qt::Key_A);
    EXPECT_EQ(deletions, 2);

    auto mixed = test::urlData({QUrl::fromLocalFile("/media/one.mp4"), QUrl("https://127.0.0.1/two.mp4"),
                                QUrl::fromLocalFile("/media/three.png")});
    EXPECT_TRUE(test::dragEnterAccepted(s.canvas, *mixed));
    EXPECT_TRUE(test::dropOn(s.canvas, *mixed));
    // From a mixed drop only the local files are passed on, in the order they came.
    EXPECT_EQ(dropped, (QStringList{"/media/one.mp4", "/media/three.png"}));

    dropped.clear();
    auto web = test::urlData({QUrl("https://127.0.0.1/two.mp4")});
    EXPECT_FALSE(test::dropOn(s.canvas, *web));
    EXPECT_TRUE(dropped.isEmpty());
    QMimeData text;
    text.setText(QStringLiteral("/media/one.mp4"));
    // Plain text is refused even when it reads like a file path; only URLs are considered.
    EXPECT_FALSE(test::dragEnterAccepted(s.canvas, text));
}

TEST(AnimationCanvasContent, AFailedMappingIsShownAndTheOldOneStays)
{
    Stage s({});
    const QTransform before = s.canvas.viewTransform();
    ProjectDocument broken = stage({});
    broken.samplingProfile.width = 0;
    // The new revision makes the canvas look at the document. Its zero width leaves no usable
    // mapping, so the message is set while the old transform stays in use.
    s.canvas.setContent(broken, "c", "", 0, 2);
    EXPECT_EQ(s.canvas.message(), QString::fromLatin1(kInvalidCanvasMappingMessage));
    EXPECT_EQ(s.canvas.viewTransform(), before);
    // The second argument replaces the message shown, so an empty string clears the mapping
    // message.
    s.canvas.setPreviewImage(QImage(), QString());
    EXPECT_TRUE(s.canvas.message().isEmpty());
}

TEST(AnimationCanvasContent, TheSameRevisionKeepsTheStoredDocument)
{
    Stage s({box("a", 960, 540, 200, 100)});
    // The empty document is ignored because its revision is the stored one. The first click
    // therefore still finds "a", while the click after revision 2 finds nothing.
    s.canvas.setContent(stage({}), "c", "", 0, 1); // same revision: the layer is still there
    press(s.canvas, {496, 286});
    release(s.canvas, {496, 286});
    s.canvas.setContent(stage({}), "c", "", 0, 2);
    press(s.canvas, {496, 286});
    release(s.canvas, {496, 286});
    EXPECT_EQ(s.selections, (std::vector<QString>{QStringLiteral("a"), QString()}));
}

TEST(AnimationCanvasPainting, PictureFillsTheCanvasOrTheWholeWidgetWhileRecording)
{
    Stage s({});
    QImage red(192, 108, QImage::Format_RGB32);
    red.fill(QColor(255, 0, 0));
    // Mode 0 draws no lamps, so they can't cover the sampled pixels.
    s.canvas.setLampReference(0, 0.35);
    s.canvas.setPreviewImage(red, QString());
    QImage shot = s.canvas.grab().toImage();
    EXPECT_EQ(pixel(shot, {20, 20}), QColor(255, 0, 0));
    EXPECT_EQ(pixel(shot, {8, 286}), QColor(46, 53, 64));

    s.canvas.setRecordingPreview(true);
    shot = s.canvas.grab().toImage();
    // Without the margin the picture is 992 wide and 558 high, which leaves bars of 7 pixels at
    // the top and bottom. So (4, 286) is now picture and (496, 5) is bar.
    EXPECT_EQ(pixel(shot, {4, 286}), QColor(255, 0, 0));   // fitted to the full width
    EXPECT_EQ(pixel(shot, {496, 5}), QColor(0, 0, 0));     // bars above and below
}

// Lamps at canvas (100, 100) and (1000, 500), radius 20 canvas pixels: 10 widget pixels.
TEST(AnimationCanvasPainting, LampReferenceFollowsModeAndView)
{
    const QColor pen(157, 194, 207);
    Stage s({});
    // Revision 2, because the constructor already stored a document as revision 1.
    s.canvas.setContent(stage({}, {{100, 100, 20}, {1000, 500, 20}}), "c", "", 0, 2);
    struct Case {
        int mode;
        QPointF offset; // from a lamp centre, widget pixels
        bool inked;
    };
    // The offsets tell the modes apart on a lamp of radius 10: mode 3 fills the disc, mode 1 draws
    // only its rim, mode 2 a small dot in the middle, and mode 0 nothing. An offset of 14 is
    // outside the lamp.
    const Case cases[] = {
        {3, {0, 0}, true},   {3, {6, 0}, true},  {3, {14, 0}, false},
        {1, {0, 0}, false},  {1, {10, 0}, true}, {1, {0, -10}, true}, {1, {14, 0}, false},
        {2, {0, 0}, true},   {2, {2, 0}, true},  {2, {6, 0}, false},  {2, {10, 0}, false},
        {0, {0, 0}, false},  {0, {10, 0}, false},
    };
    for (const Case& c : cases) {
        s.canvas.setLampReference(c.mode, 1.0);
        const QImage shot = s.canvas.grab().toImage();
        // Canvas (100, 100) and (1000, 500) in widget pixels: 16 + 50 = 66, 16 + 500 = 516 and 16
        // + 250 = 266.
        for (const QPointF centre : {QPointF(66, 66), QPointF(516, 266)}) {
            const QColor seen = pixel(shot, centre + c.offset);
            EXPECT_TRUE(c.inked ? inked(seen) : clear(seen))
                << "mode " << c.mode << " offset " << c.offset.x() << "," << c.offset.y() << " saw " << seen.red()
                << "," << seen.green() << "," << seen.blue();
        }
    }

    // A pan redraws the cached overlay where the lamps now are.
    s.canvas.setLampReference(3, 1.0);
    EXPECT_TRUE(near(pixel(s.canvas.grab().toImage(), {66, 66}), pen));
    drag(s.canvas, {300, 300}, {340, 330}, Qt::MiddleButton);
    const QImage moved = s.canvas.grab().toImage();
    // The pan of (40, 30) takes the first lamp from (66, 66) to (106, 96). The old place must be
    // clear again, or a stale overlay would be left on screen.
    EXPECT_TRUE(near(pixel(moved, {106, 96}), pen));
    EXPECT_TRUE(clear(pixel(moved, {66, 66})));

    // Half opacity blends the pen colour half into the black canvas.
    s.canvas.setLampReference(3, 0.5);
    const QColor half = pixel(s.canvas.grab().toImage(), {106, 96});
    // Half of (157, 194, 207) over black is about (79, 97, 104). The view is still panned, so the
    // lamp is sampled at its new place.
    EXPECT_TRUE(near(half, QColor(79, 97, 104), 4)) << half.red() << "," << half.green() << "," << half.blue();
}

// The stamped overlay must put every lamp where the plain painter puts it, at every size.
TEST(AnimationLampOverlayTest, StampedLampsMatchThePainterAtEverySize)
{
    const double radii[] = {0.2, 1.0, 3.3, 11.7, 70.0, 200.0}; // the last beyond the stamped sizes
    const QPointF places[] = {{300.3, 400.6}, {1500.8, 700.1}}; // the largest lamps inside the clip
    for (const int mode : {1, 2, 3}) {
        for (const double radius : radii) {
          for (const QPointF place : places) {
            ProjectDocument document = stage({}, {{place.x(), place.y(), radius}});
            AnimationLampOverlay overlay;
            overlay.rebuild(document, buildAnimationCanvasMapping(document));
            ASSERT_EQ(overlay.size(), 1u);
            QTransform view;
            // Fractional offsets and scale put lamp centres between whole pixels, where placing a
            // ready-made stamp is most likely to differ from painting.
            view.translate(13.4, 7.8);
            view.scale(0.37, 0.37);
            // The mapped canvas ends at about (723.8, 407.4), so the 740 x 420 picture holds all
            // of it.
            const QRectF clip = view.mapRect(QRectF(0, 0, 1920, 1080));
            const QImage stamped = overlay.render(QSize(740, 420), 1.0, view, clip, mode, 1.0);
            QImage painted(QSize(740, 420), QImage::Format_ARGB32_Premultiplied);
            // A new QImage holds undefined pixels, and any left over would count as ink in the
            // measurement.
            painted.fill(Qt::transparent);
            {
                // The inner block ends the painter before the picture is measured.
                QPainter painter(&painted);
                overlay.paint(painter, view, clip, mode, 1.0);
            }
            // Ink centre and extent of each picture.
            auto measure = [](const QImage& image) {
                // The centre is the mean position weighted by alpha, so soft edges shift it by
                // fractions of a pixel. The extent counts only alpha above 96, because the faint
                // outer rim may differ between the two ways of drawing. A picture without ink
                // gives the centre (0, 0).
                double sum = 0, sx = 0, sy = 0;
                QRect extent;
                for (int y = 0; y < image.height(); ++y)
                    for (int x = 0; x < image.width(); ++x)
                        if (const int a = qAlpha(image.pixel(x, y)); a > 0) {
                            sum += a;
                            sx += a * x;
                            sy += a * y;
                            if (a > 96)
                                extent |= QRect(x, y, 1, 1);
                        }
                return std::tuple(sum > 0 ? QPointF(sx / sum, sy / sum) : QPointF(), extent);
            };
            const auto [stampedCentre, stampedExtent] = measure(stamped);
            const auto [paintedCentre, paintedExtent] = measure(painted);
            const std::string label = "mode " + std::to_string(mode) + " radius " + std::to_string(radius) + " at " +
                                      std::to_string(place.x());
            EXPECT_NEAR(stampedCentre.x(), paintedCentre.x(), 0.35) << label;
            EXPECT_NEAR(stampedCentre.y(), paintedCentre.y(), 0.35) << label;
            // A very small lamp may have no pixel above the alpha limit. It then has no extent to
            // compare, and only its centre is checked.
            if (!paintedExtent.isEmpty()) {
                EXPECT_LE(std::abs(stampedExtent.left() - paintedExtent.left()), 1) << label;
                EXPECT_LE(std::abs(stampedExtent.right() - paintedExtent.right()), 1) << label;
                EXPECT_LE(std::abs(stampedExtent.top() - paintedExtent.top()), 1) << label;
                EXPECT_LE(std::abs(stampedExtent.bottom() - paintedExtent.bottom()), 1) << label;
            }
          }
        }
    }
}

TEST(AnimationLampOverlayTest, TemplateCellsPlaceLampsAndLampsBeyondThemUseTheRectangle)
{
    ProjectDocument document = stage({}, {{100, 100, 1}});
    // A second lamp without a cell of its own: placed by the sampling rectangle.
    document.editableGraph(0).points.push_back(test::lamp(9, 400, 300, 1));
    AnimationLampOverlay overlay;
    overlay.rebuild(document, buildAnimationCanvasMapping(document));
    ASSERT_EQ(overlay.size(), 2u);
    // An identity view makes one canvas pixel one picture pixel, so the lamps can be looked up at
    // their canvas coordinates.
    const QImage picture = overlay.render(QSize(1920, 1080), 1.0, QTransform(), QRectF(0, 0, 1920, 1080), 3, 1.0);
    EXPECT_GT(qAlpha(picture.pixel(100, 100)), 200);
    EXPECT_GT(qAlpha(picture.pixel(400, 300)), 200);
    // The midpoint between the two lamps, which must stay transparent.
    EXPECT_EQ(qAlpha(picture.pixel(250, 200)), 0);
    // Lamps outside the clip are left out.
    const QImage clipped = overlay.render(QSize(1920, 1080), 1.0, QTransform(), QRectF(200, 0, 1720, 1080), 3, 1.0);
    EXPECT_EQ(qAlpha(clipped.pixel(100, 100)), 0);
    EXPECT_GT(qAlpha(clipped.pixel(400, 300)), 200);
}

} // namespace
} // namespace orvane
