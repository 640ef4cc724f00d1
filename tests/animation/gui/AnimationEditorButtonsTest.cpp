/*
 * Builds the editor's buttons and icons through their factories and checks them by behaviour and
 * by pixels, then drives an asset list with synthetic drags. Buttons are clicked and grabbed at a
 * fixed size so that single pixels can be compared with exact colours. Icons are rendered to
 * images and mostly judged by alpha, which tells where there is ink without fixing every shade.
 * The drop tests record what the list hands to its handler. Widgets and pixmaps need a running
 * QApplication, so one must exist before these tests start.
 */
#include "animation/AnimationEditorButtons.h"
#include "animation/AssetList.h"

#include "InputEvents.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QImage>
#include <QMimeData>
#include <QPixmap>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvane {
namespace {

// The size is logical: 16 by 16 at ratio 2.0 gives 32 by 32 device pixels. Callers therefore
// double a logical point before probing, so (8, 3) is read at (16, 6).
QImage deviceImage(const QIcon& icon, QSize logical, qreal ratio)
{
    return icon.pixmap(logical, ratio).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Even a faint antialiased pixel counts as ink, so probes for empty spots must keep clear of
// stroke edges.
bool inkedAt(const QImage& image, int x, int y) { return qAlpha(image.pixel(x, y)) > 0; }

int inkCount(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    return count;
}

TEST(EditorToolButtons, TheCaptionChoosesTheButtonKind)
{
    enum Kind { Plain, Tab, Capture };
    struct Case {
        const char* caption;
        Kind kind;
    };
    // A closing slash makes a tab, with or without a blank before it. The capture caption has to
    // match exactly: one trailing blank turns it into a plain button.
    const Case cases[] = {
        {"工程浏览 /", Tab},
        {"属性参数/", Tab},
        {"采集到综合", Capture},
        {"采集到综合 ", Plain},
        {"播放", Plain},
        {"", Plain},
    };
    QWidget parent;
    for (const Case& c : cases) {
        // The action refers to this local counter, while the button lives on under parent until
        // the test ends. It must not be clicked after its own iteration.
        int clicks = 0;
        const QString caption = QString::fromUtf8(c.caption);
        QToolButton* button = makeEditorToolButton(&parent, caption, [&clicks] { ++clicks; });
        EXPECT_EQ(button->parent(), &parent);
        // The cast yields null for other classes, so each row also proves what the button is not;
        // a Plain row must fail both casts.
        EXPECT_EQ(qobject_cast<AuthoringTab*>(button) != nullptr, c.kind == Tab) << c.caption;
        EXPECT_EQ(qobject_cast<CaptureToolButton*>(button) != nullptr, c.kind == Capture) << c.caption;
        EXPECT_EQ(button->text(), caption);
        EXPECT_EQ(button->toolTip(), caption);
        EXPECT_TRUE(button->autoRaise());
        EXPECT_EQ(button->minimumHeight(), 25);
        EXPECT_EQ(button->iconSize(), QSize(14, 14));
        button->click();
        EXPECT_EQ(clicks, 1) << c.caption;
    }
}

// Qt does not support exceptions thrown through its signal and slot calls, so the button has to
// stop them itself. An empty action must be just as harmless.
TEST(EditorToolButtons, AFailingActionDoesNotEscapeTheClick)
{
    QWidget parent;
    QToolButton* button = makeEditorToolButton(&parent, QStringLiteral("x"), [] { throw std::runtime_error("no"); });
    EXPECT_NO_THROW(button->click());
    QToolButton* empty = makeEditorToolButton(&parent, QStringLiteral("y"), {});
    EXPECT_NO_THROW(empty->click());
}

TEST(EditorToolButtons, AuthoringTabSizeAndLook)
{
    QWidget parent;
    QToolButton* tab = makeEditorToolButton(&parent, QString::fromUtf8("属性参数 /"), [] {});
    for (const int points : {8, 14, 30}) {
        QFont font = tab->font();
        font.setPointSize(points);
        tab->setFont(font);
        // The width follows the font, measured over the whole caption including the slash that is
        // not painted. The height stays 24 even at 30 points.
        EXPECT_EQ(tab->sizeHint(), QSize(QFontMetrics(font).horizontalAdvance(tab->text()) + 22, 24)) << points;
    }
    QFont font = tab->font();
    font.setPointSize(9);
    tab->setFont(font);
    tab->setCheckable(true);
    tab->resize(120, 24);
    for (const bool checked : {false, true}) {
        tab->setChecked(checked);
        const QImage shot = tab->grab().toImage();
        const QColor plate(checked ? "#52596d" : "#3e4452");
        // These coordinates are device pixels of the grab, which match widget coordinates only at
        // a device pixel ratio of 1.
        EXPECT_EQ(shot.pixelColor(110, 4), plate) << checked;
        EXPECT_NE(shot.pixelColor(1, 1), plate) << "the slanted edge";
        EXPECT_EQ(shot.pixelColor(60, 23) != plate, checked) << "the underline";
    }
    // The caption is drawn without its trailing "/": the same picture as the caption without it.
    QToolButton* bare = makeEditorToolButton(&parent, QString::fromUtf8("属性参数/"), [] {});
    // The loop left the first tab checked, so font, state and size must be equal here for the
    // images to differ by caption alone. One caption has a blank before the slash and the other
    // has none, so that blank must not shift the text either.
    bare->setFont(tab->font());
    bare->setCheckable(true);
    bare->setChecked(true);
    bare->resize(120, 24);
    EXPECT_EQ(bare->grab().toImage(), tab->grab().toImage());
}

TEST(EditorToolButtons, CaptureButtonLook)
{
    QWidget parent;
    QToolButton* capture = makeEditorToolButton(&parent, QString::fromUtf8(kCaptureCaption), [] {});
    capture->resize(120, 80);
    const QImage shot = capture->grab().toImage();
    EXPECT_EQ(shot.pixelColor(60, 5), QColor("#496171"));
    EXPECT_NE(shot.pixelColor(3, 5), QColor("#496171")) << "the slanted edge";
    // setDown shows the pressed look without emitting clicked, so the action does not run.
    capture->setDown(true);
    EXPECT_EQ(capture->grab().toImage().pixelColor(60, 5), QColor("#3b5668"));
}

TEST(EditorIcons, GlyphsAreThirtyTwoPixelsAtRatioTwo)
{
    for (int glyph = 0; glyph <= 7; ++glyph) {
        const QIcon icon = makeEditorGlyphIcon(glyph);
        ASSERT_EQ(icon.availableSizes(), QList<QSize>{QSize(32, 32)}) << glyph;
        const QPixmap pixmap = icon.pixmap(QSize(16, 16), 2.0);
        EXPECT_EQ(pixmap.size(), QSize(32, 32)) << glyph;
        EXPECT_EQ(pixmap.devicePixelRatio(), 2.0) << glyph;
        EXPECT_GT(inkCount(deviceImage(icon, {16, 16}, 2.0)), 20) << glyph;
    }
    // An unknown glyph still gives a full-size image, fully transparent, and not a null icon.
    for (const int unknown : {-1, 8, 100}) {
        const QImage empty = deviceImage(makeEditorGlyphIcon(unknown), {16, 16}, 2.0);
        EXPECT_EQ(empty.size(), QSize(32, 32));
        EXPECT_EQ(inkCount(empty), 0) << unknown;
    }
    // Down is up mirrored (up to antialiasing); collapsed points right, expanded down.
    const QImage down = deviceImage(makeEditorGlyphIcon(kGlyphDown), {16, 16}, 2.0);
    const QImage mirroredUp = deviceImage(makeEditorGlyphIcon(kGlyphUp), {16, 16}, 2.0).mirrored(false, true);
    int differing = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            differing += std::abs(qAlpha(down.pixel(x, y)) - qAlpha(mirroredUp.pixel(x, y))) > 48 ? 1 : 0;
    EXPECT_LE(differing, 4);
    const QImage up = deviceImage(makeEditorGlyphIcon(kGlyphUp), {16, 16}, 2.0);
    EXPECT_TRUE(inkedAt(up, 16, 6));   // the arrow's tip at (8, 3)
    EXPECT_FALSE(inkedAt(up, 16, 29)); // nothing below its foot at (8, 13)
    const QImage collapsed = deviceImage(makeEditorGlyphIcon(kGlyphCollapsed), {16, 16}, 2.0);
    const QImage expanded = deviceImage(makeEditorGlyphIcon(kGlyphExpanded), {16, 16}, 2.0);
    // Each starts where the other has no stroke: collapsed at (6, 3), expanded at (3, 6).
    EXPECT_TRUE(inkedAt(collapsed, 12, 6));
    EXPECT_FALSE(inkedAt(collapsed, 6, 12));
    EXPECT_TRUE(inkedAt(expanded, 6, 12));
    EXPECT_FALSE(inkedAt(expanded, 12, 6));
}

TEST(EditorIcons, KeyframeAndRecordingIcons)
{
    struct Case {
        bool clock;
        bool keyed;
        int edge;
        // Read only for the diamond. The clock rows expect ink at the centre whether keyed or not.
        bool filledCentre;
    };
    for (const Case& c : {Case{true, false, 32, false}, Case{true, true, 32, false}, Case{false, false, 36, false},
                          Case{false, true, 36, true}}) {
        const QIcon icon = makeKeyframeIcon(c.clock, c.keyed);
        ASSERT_EQ(icon.availableSizes(), QList<QSize>{QSize(c.edge, c.edge)});
        // Halving the edge and asking at ratio 2.0 returns the stored pixels: 36 becomes 18
        // logical, then 36 again, and the centre (9, 9) lands on (18, 18).
        const QImage image = deviceImage(icon, QSize(c.edge, c.edge) / 2, 2.0);
        EXPECT_GT(inkCount(image), 20);
        if (!c.clock) // the diamond's centre (9, 9)
            EXPECT_EQ(inkedAt(image, 18, 18), c.filledCentre) << c.keyed;
        else // the clock's hands meet at (8, 8)
            EXPECT_TRUE(inkedAt(image, 16, 16));
    }

    const QIcon recording = makeRecordingIcon();
    ASSERT_EQ(recording.availableSizes(), QList<QSize>{QSize(40, 40)});
    // At ratio 1.0 the probes are plain icon coordinates. They compare exact colours, so they must
    // hit flat areas and not blended edges.
    const QImage image = deviceImage(recording, {40, 40}, 1.0);
    EXPECT_EQ(image.pixelColor(20, 17), QColor(245, 78, 78));
    EXPECT_EQ(image.pixelColor(20, 33), QColor(196, 215, 230)); // the stand
    EXPECT_EQ(qAlpha(image.pixel(1, 1)), 0);
}

TEST(EditorIcons, IconSourceWithStandardFallback)
{
    QWidget widget;
    const QStyle* style = widget.style();
    const QIcon painted = makeRecordingIcon();
    // Answers for 151 only. Index 7 gets a null icon, which must lead to the standard one just as
    // an empty source does.
    const AnimationIconSource source = [&painted](int index) { return index == 151 ? painted : QIcon(); };
    // Copies of a QIcon share their cache key, so equality proves that the source's own icon came
    // back.
    EXPECT_EQ(animationEditorIcon(source, 151, QStyle::SP_FileIcon, style).cacheKey(), painted.cacheKey());
    EXPECT_FALSE(animationEditorIcon(source, 7, QStyle::SP_FileIcon, style).isNull());
    EXPECT_FALSE(animationEditorIcon({}, 151, QStyle::SP_MediaPlay, style).isNull());
    EXPECT_TRUE(animationEditorIcon({}, 184, std::nullopt, style).isNull()); // menu actions stay bare
}

// A list holding one media entry for /media/clip.mp4, its handler recording every drop.
struct Library {
    Library()
    {
        // Passing the list as parent both adds the item and gives the list ownership of it.
        auto* item = new QListWidgetItem(QStringLiteral("clip"), &list);
        item->setData(AssetList::kAssetIdRole, QStringLiteral("asset-1"));
        item->setData(AssetList::kAssetPathRole, QStringLiteral("/media/clip.mp4"));
        list.setDragEnabled(true); // as the editor sets it up
        list.setAcceptDrops(true);
        // The handler holds this, so a Library has to stay where it was constructed.
        list.setFilesDroppedHandler([this](const QStringList& paths) { drops.push_back(paths); });
    }

    AssetList list;
    std::vector<QStringList> drops;
};

TEST(AssetListDragAndDrop, ADraggedEntryCarriesItsFileAsOneUrl)
{
    Library library;
    EXPECT_EQ(library.list.makeDragData(), nullptr); // no current item yet
    library.list.setCurrentRow(0);
    // The caller owns the returned data, hence the unique_ptr.
    const std::unique_ptr<QMimeData> data(library.list.makeDragData());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->urls(), QList<QUrl>{QUrl::fromLocalFile("/media/clip.mp4")});
    EXPECT_TRUE(data->hasUrls());

    // Dropped back on the list, it goes to the import again.
    EXPECT_TRUE(test::dropOn(*library.list.viewport(), *data));
    EXPECT_EQ(library.drops, std::vector<QStringList>{QStringList{"/media/clip.mp4"}});
}

TEST(AssetListDragAndDrop, DropsPassLocalFilesOnlyAndTextIsRefused)
{
    struct Case {
        const char* name;
        QList<QUrl> urls;
        QStringList handed;
    };
    // Local files keep their order and web addresses are left out. With web addresses only, the
    // drop is still accepted and the handler runs once with an empty list, so a handler must cope
    // with that.
    const Case cases[] = {
        {"files and a web address", {QUrl::fromLocalFile("/a.mp4"), QUrl("https://127.0.0.1/b.mp4"),
                                     QUrl::fromLocalFile("/c.wav")}, {"/a.mp4", "/c.wav"}},
        {"web addresses only", {QUrl("https://127.0.0.1/b.mp4")}, {}},
    };
    for (const Case& c : cases) {
        Library library;
        const auto data = test::urlData(c.urls);
        EXPECT_TRUE(test::dragEnterAccepted(*library.list.viewport(), *data)) << c.name;
        EXPECT_TRUE(test::dropOn(*library.list.viewport(), *data)) << c.name;
        EXPECT_EQ(library.drops, std::vector<QStringList>{c.handed}) << c.name;
    }
    Library library;
    QMimeData text;
    // The text looks like a path, yet without URLs the drag is turned away on entering.
    text.setText(QStringLiteral("/a.mp4"));
    EXPECT_FALSE(test::dragEnterAccepted(*library.list.viewport(), text));

    // Without a handler a drop is still accepted.
    AssetList bare;
    bare.setAcceptDrops(true);
    const auto data = test::urlData({QUrl::fromLocalFile("/a.mp4")});
    EXPECT_TRUE(test::dropOn(*bare.viewport(), *data));
}

} // namespace
} // namespace orvane
