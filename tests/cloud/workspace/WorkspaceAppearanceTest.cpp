// Asset cards painted into pictures, their "more" button, and the workspace themes.

#include "WorkspaceFixture.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace orvane::test {
namespace {

// Checks how asset cards and the workspace dialog look and react by painting them and reading the
// result back. The card tests draw one record through the delegate into an image, then sample
// single pixels or compare whole pictures, so a fallback is proved by two records giving the same
// picture. The gallery and theme tests open the real dialog from the shared fixture, drive its
// combo boxes and buttons, and read colours, style sheet text and stored settings. The last tests
// measure the contrast of rendered buttons, so they depend on what reaches the screen and not on
// the sheet alone.
QColor pixel(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

// Close enough for antialiased or blended pixels.
bool near(const QColor& a, const QColor& b, int tolerance = 6)
{
    // The tolerance is inclusive and applies to each channel by itself: with 6, a red of 24
    // matches 30 but not 31. Alpha is not compared.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// GoogleTest builds a new fixture for every test, so a mode or colour set on the delegate in one
// test does not carry over to the next.
class AssetCard : public ::testing::Test {
protected:
    // One card painted on white at the item rectangle (0, 0, 244, 224) or (0, 0, 320, 280), left to
    // right.
    QImage paint(const QJsonObject& record, const QImage& cover = {}, QStyle::State state = {})
    {
        QStandardItemModel model;
        // appendRow hands the item to the model, which deletes it when the model goes out of
        // scope, so there is no delete here.
        auto* item = new QStandardItem;
        item->setData(record, Qt::UserRole);
        // Without a cover the role stays unset, which is how a test asks for the placeholder
        // picture.
        if (!cover.isNull())
            item->setData(cover, Qt::UserRole + 1);
        model.appendRow(item);
        QStyleOptionViewItem option;
        // The size comes from the delegate's current mode, so compact has to be set before paint
        // is called. Pictures from different modes differ in size and never compare equal.
        option.rect = QRect(QPoint(0, 0), delegate.sizeHint(option, model.index(0, 0)));
        option.state = state;
        QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        // As on a view's viewport, whose painter takes the widget's direction.
        painter.setLayoutDirection(Qt::LeftToRight);
        delegate.paint(&painter, option, model.index(0, 0));
        return image;
    }

    static QJsonObject record(const QJsonObject& owner, const QJsonObject& version, const QJsonObject& extra = {})
    {
        // The fixed keys are inserted after the extras and replace any of the same name. A test
        // that wants another title must therefore insert it into the returned record.
        QJsonObject result = extra;
        result.insert("title", "灯光秀");
        result.insert("owner", owner);
        result.insert("current_version", version);
        return result;
    }

    // A release of `button` at `position`; whether the delegate took it.
    bool release(const QPoint& position, Qt::MouseButton button = Qt::LeftButton,
                 QEvent::Type type = QEvent::MouseButtonRelease)
    {
        QStandardItemModel model(1, 1);
        QStyleOptionViewItem option;
        // The item rectangle keeps this size in both modes, so in these tests the place of the
        // button changes with the mode alone.
        option.rect = QRect(0, 0, 320, 280);
        QMouseEvent event(type, QPointF(position), QPointF(position), button, Qt::NoButton, Qt::NoModifier);
        return delegate.editorEvent(&event, &model, option, model.index(0, 0));
    }

    CloudAssetCardDelegate delegate;
};

TEST_F(AssetCard, SizeAndTheMoreButtonFollowTheMode)
{
    const QStyleOptionViewItem option;
    EXPECT_EQ(delegate.sizeHint(option, {}), QSize(244, 224));
    const QRect item(0, 0, 320, 280);
    const QRect compactButton = delegate.moreButtonRect(item);
    // The button covers x 277 to 304 and y 129 to 156, because QRect edges are inclusive. The full
    // mode adds 56 to y, the difference between the two card heights (280 - 224), and the button
    // then covers y 185 to 212.
    EXPECT_EQ(compactButton, QRect(277, 129, 28, 28));
    delegate.compact = false;
    EXPECT_EQ(delegate.sizeHint(option, {}), QSize(320, 280));
    EXPECT_EQ(delegate.moreButtonRect(item), compactButton.translated(0, 56));

    int clicks = 0;
    delegate.moreClicked = [&](const QModelIndex& index) {
        EXPECT_EQ(index.row(), 0);
        ++clicks;
    };
    delegate.compact = true;
    EXPECT_TRUE(release(compactButton.center()));
    // bottomRight() is (304, 156), the last pixel that still belongs to the button. One pixel
    // further right, at 305, must miss.
    EXPECT_TRUE(release(compactButton.bottomRight()));
    EXPECT_EQ(clicks, 2);
    // Outside the button, another button or a press: passed on.
    EXPECT_FALSE(release(compactButton.bottomRight() + QPoint(1, 0)));
    // The centre is (290, 142), so this point is (290, 198). It is below the compact button but
    // inside the full one, and the same point is accepted once the mode changes further down.
    EXPECT_FALSE(release(compactButton.center() + QPoint(0, 56)));
    EXPECT_FALSE(release(compactButton.center(), Qt::RightButton));
    EXPECT_FALSE(release(compactButton.center(), Qt::LeftButton, QEvent::MouseButtonPress));
    delegate.compact = false;
    EXPECT_TRUE(release(compactButton.center() + QPoint(0, 56)));
    EXPECT_EQ(clicks, 3);
}

TEST_F(AssetCard, WordsForKindsAndStates)
{
    // The last three entries cover the fallback: a kind without a word of its own, an empty kind,
    // and a known kind in the wrong case, since the lookup is case-sensitive.
    const std::pair<const char*, const char*> kinds[] = {
        {"project", "Orvane 工程"}, {"image", "图片"}, {"video", "视频"}, {"controller", "控制器文件"},
        {"font", "文件"},           {"", "文件"},      {"Project", "文件"}};
    for (const auto& [kind, word] : kinds)
        EXPECT_EQ(cloudAssetCardKindLabel(kind), QString::fromUtf8(word)) << kind;
    const std::pair<const char*, const char*> states[] = {
        {"ready", "可用"},           {"queued", "等待处理"},     {"processing", "正在处理"}, {"failed", "处理失败"},
        {"unsupported", "原件可下载"}, {"approved", "未生成预览"}, {"", "未生成预览"}};
    for (const auto& [status, word] : states)
        EXPECT_EQ(cloudAssetCardStatusLabel(status), QString::fromUtf8(word)) << status;
}

TEST_F(AssetCard, PlaceholdersShowTheKindAndUnknownKindsAChip)
{
    const QSize size(96, 64);
    const QImage chip = renderCloudAssetPlaceholder("controller", size);
    // A controller file has its own word in the label but shares the generic chip with unknown and
    // empty kinds.
    EXPECT_EQ(renderCloudAssetPlaceholder("font", size), chip);
    EXPECT_EQ(renderCloudAssetPlaceholder("", size), chip);
    for (const char* kind : {"project", "video", "image"})
        EXPECT_NE(renderCloudAssetPlaceholder(kind, size), chip) << kind;
    // The gradient runs from the top-left to the bottom-right corner.
    EXPECT_TRUE(near(pixel(chip, 0, 0), QColor("#233044"))) << pixel(chip, 0, 0).name().toStdString();
    // (95, 63) is the last pixel of a 96 × 64 image, the far end of the gradient.
    EXPECT_TRUE(near(pixel(chip, 95, 63), QColor("#4e6177"))) << pixel(chip, 95, 63).name().toStdString();
}

// A right-to-left title or owner is drawn in its own direction, as it is when it comes isolated.
TEST_F(AssetCard, TitlesAndOwnersAreDrawnInTheirOwnDirection)
{
    const QJsonObject ready{{"kind", "video"}, {"status", "ready"}, {"byte_size", 2048}};
    const QString title = QStringLiteral("שלום עולם!");
    const QString owner = QStringLiteral("דנה!");
    // U+2068 and U+2069 isolate the text and take its direction from its first strong character.
    // The closing "!" has no direction of its own, so it lands on the other side if the text is
    // laid out left to right, and the pictures would differ.
    const auto isolated = [](const QString& text) { return QChar(0x2068) + text + QChar(0x2069); };
    QJsonObject plain = record({{"display_name", owner}}, ready);
    plain.insert("title", title);
    QJsonObject apart = record({{"display_name", isolated(owner)}}, ready);
    apart.insert("title", isolated(title));
    EXPECT_EQ(paint(plain), paint(apart));
    // Guards against an empty success: if titles were not painted at all, the comparison above
    // would pass as well.
    EXPECT_NE(paint(plain), paint(record({{"display_name", owner}}, ready)));
}

TEST_F(AssetCard, OwnerStatusAndKindFallBack)
{
    const QJsonObject ready{{"kind", "video"}, {"status", "ready"}, {"byte_size", 2048}};
    const QImage named = paint(record({{"display_name", "bob"}, {"username", "x"}}, ready));
    // An empty display name counts as missing, so the username takes its place. The next check
    // shows that a display name that is present wins over the username.
    EXPECT_EQ(paint(record({{"display_name", ""}, {"username", "bob"}}, ready)), named);
    EXPECT_NE(paint(record({{"display_name", "ann"}, {"username", "bob"}}, ready)), named);

    const QJsonObject owner{{"username", "bob"}};
    // An unknown status must look exactly like a missing one. The check after it shows that the
    // status does change the picture, so this equality means something.
    EXPECT_EQ(paint(record(owner, {{"kind", "video"}, {"status", "weird"}})),
              paint(record(owner, {{"kind", "video"}})));
    EXPECT_NE(paint(record(owner, {{"kind", "video"}, {"status", "ready"}})),
              paint(record(owner, {{"kind", "video"}})));
    // Two different unknown kinds give one picture, so the raw kind string is not painted on the
    // card.
    EXPECT_EQ(paint(record(owner, {{"kind", "font"}})), paint(record(owner, {{"kind", "weird"}})));
    // A missing size counts as 0.
    EXPECT_EQ(paint(record(owner, {{"kind", "video"}})), paint(record(owner, {{"kind", "video"}, {"byte_size", 0}})));
}

TEST_F(AssetCard, CoverPinnedBadgeAndOutline)
{
    const QJsonObject plain = record({{"username", "bob"}}, {{"kind", "image"}});
    QImage cover(20, 20, QImage::Format_RGB32);
    cover.fill(QColor("#ff0000"));
    const QImage covered = paint(plain, cover);
    // Fitted into the 232 × 116 area (116 × 116) and centred on it, on the dark backing.
    EXPECT_TRUE(near(pixel(covered, 121, 63), QColor("#ff0000")));
    // The square cover is scaled to 116 pixels, which leaves (232 - 116) / 2 = 58 pixels of
    // backing on either side. x = 20 lies in the left strip.
    EXPECT_TRUE(near(pixel(covered, 20, 63), QColor("#18212d"))) << pixel(covered, 20, 63).name().toStdString();
    // Without a cover the same pixel belongs to the placeholder, so the dark backing comes with a
    // cover.
    EXPECT_FALSE(near(pixel(paint(plain), 20, 63), QColor("#18212d")));

    delegate.accentColor = QColor("#00ff00");
    const QImage pinned = paint(record({{"username", "bob"}}, {{"kind", "image"}}, {{"is_pinned", true}}));
    EXPECT_TRUE(near(pixel(pinned, 189, 26), QColor("#00ff00"))) << pixel(pinned, 189, 26).name().toStdString();
    // The same spot on an unpinned card, to show that the accent there comes from the badge.
    EXPECT_FALSE(near(pixel(paint(plain), 189, 26), QColor("#00ff00")));

    // The outline: two pixels of accent when selected, one of the border colour otherwise.
    delegate.borderColor = QColor("#0000ff");
    EXPECT_TRUE(near(pixel(paint(plain, {}, QStyle::State_Selected), 6, 150), QColor("#00ff00")));
    const QColor border = pixel(paint(plain), 6, 150);
    // A one-pixel line may be blended with what lies around it, so the test asks for a mostly blue
    // pixel instead of the exact colour. Blue mixed half with white is about (127, 127, 255) and
    // passes, while plain white fails on green and the accent fails on blue.
    EXPECT_TRUE(border.blue() > 200 && border.green() < 200) << border.name().toStdString();
}

using WorkspaceGallery = WorkspaceTest;

// The gallery paints with the card delegate, in the size of the chosen view, and a click on a
// card's "more" button opens the action menu for that card.
TEST_F(WorkspaceGallery, CardsFollowTheViewAndTheirMoreButtonOpensTheMenu)
{
    signInWith(uploader());
    // Works of another account, which the viewer may only look at.
    storeAssets("shared", QJsonArray{QJsonObject{{"title", "一"}}, QJsonObject{{"title", "二"}}});
    open();
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    choosePage("shared");
    QListWidget* gallery = access().gallery();
    EXPECT_EQ(gallery->itemDelegate(), access().cards());
    EXPECT_TRUE(access().cards()->compact);
    // The gallery is driven through the combo box, so this covers the whole path from the chosen
    // view to the delegate's mode and the grid size.
    access().view()->setCurrentIndex(access().view()->findData("large"));
    EXPECT_FALSE(access().cards()->compact);
    EXPECT_EQ(gallery->gridSize(), QSize(320, 280));
    access().view()->setCurrentIndex(access().view()->findData("small"));
    EXPECT_EQ(gallery->gridSize(), QSize(244, 224));

    QStringList listed;
    // The timer has to be set before the click. The menu runs its own event loop while the click
    // is being handled, and the timer fires inside it, notes the entries and closes the menu.
    // Without the close, mouseClick would not return.
    QTimer::singleShot(0, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (const QAction* action : menu->actions())
                listed.push_back(action->text());
            menu->close();
        }
    });
    // visualItemRect is in viewport coordinates, as is the click below, so the delegate's button
    // rectangle can be used without mapping.
    const QRect second = gallery->visualItemRect(gallery->item(1));
    const QPoint more = access().cards()->moreButtonRect(second).center();
    QTest::mouseClick(gallery->viewport(), Qt::LeftButton, {}, more);
    // The second card is used because row 0 could be current without any click. The click must
    // select the card as well as open its menu.
    EXPECT_EQ(gallery->currentRow(), 1);
    EXPECT_EQ(dialog_->selectedItem().value("title").toString(), "二");
    EXPECT_EQ(listed, QStringList{"查看详情"});
}

using WorkspaceTheme = WorkspaceTest;

// One row of expected colours for each theme. The rows are filled by position, so the order of the
// fields must match the table in the test.
struct ThemeColours {
    const char* key;
    const char* surface;
    const char* border;
    const char* text;
    const char* muted;
    const char* accent;
    const char* onAccent;
};

TEST_F(WorkspaceTheme, EachThemeColoursSheetCardsChartsAndRail)
{
    QList<QPair<QString, QColor>> painted;
    // Installed before open() so that icons painted while the dialog is being built are recorded
    // too. An empty icon is enough, since the test looks at names and colours.
    cloudWorkspaceHooks().paintNamedIcon = [&](const QString& name, const QColor& colour) {
        painted.push_back({name, colour});
        return QIcon();
    };
    open();
    // No setting: the dark theme.
    EXPECT_EQ(access().theme()->currentData().toString(), "dark");
    EXPECT_TRUE(dialog_->styleSheet().contains("color:#17212d;"));

    // The dark theme stands last on purpose of the loop: it is already current after open(), and a
    // combo box reports no change when its current index is set again. Put first, it would not be
    // stored and its colours would not be applied by the switch.
    const ThemeColours themes[] = {
        {"company", "#ffffff", "#d5deea", "#233344", "#788ba1", "#426b96", "#ffffff"},
        {"forest", "#ffffff", "#d6e1d3", "#293a2e", "#788674", "#486b55", "#ffffff"},
        {"blue", "#ffffff", "#cedfe9", "#283e50", "#768c9e", "#527fa0", "#ffffff"},
        {"graphite", "#ffffff", "#d4d8de", "#303842", "#808994", "#626e7b", "#ffffff"},
        {"dark", "#252525", "#3b3b3b", "#e8e8e8", "#aaaaaa", "#1686ed", "#17212d"},
    };
    for (const ThemeColours& theme : themes) {
        SCOPED_TRACE(theme.key);
        access().theme()->setCurrentIndex(access().theme()->findData(theme.key));
        // The theme is kept, and a second switch away and back would repaint the same.
        EXPECT_EQ(QSettings().value("cloud/workspaceTheme").toString(), theme.key);
        const QString sheet = dialog_->styleSheet();
        EXPECT_FALSE(sheet.contains('$')) << sheet.toStdString();
        // This is a literal text match, spaces included. For the dark theme it looks for
        // "background:#1686ed; color:#17212d;" after the selector.
        EXPECT_TRUE(sheet.contains(QStringLiteral("QPushButton[primary=\"true\"] { background:%1; color:%2;")
                                       .arg(theme.accent, theme.onAccent)));
        EXPECT_TRUE(sheet.contains("color:#31cd8d;"));
        EXPECT_EQ(dialog_->palette().color(QPalette::HighlightedText), QColor(theme.onAccent));
        // The rail paints its selected entry in the highlight colour of the theme.
        EXPECT_EQ(access().rail()->palette().color(QPalette::Highlight), QColor(theme.accent));
        CloudAssetCardDelegate* cards = access().cards();
        EXPECT_EQ(cards->cardColor, QColor(theme.surface));
        EXPECT_EQ(cards->borderColor, QColor(theme.border));
        EXPECT_EQ(cards->titleColor, QColor(theme.text));
        EXPECT_EQ(cards->secondaryColor, QColor(theme.muted));
        EXPECT_EQ(cards->accentColor, QColor(theme.accent));
        EXPECT_EQ(access().dashboard()->accentColor, QColor(theme.accent));
        EXPECT_EQ(access().dashboard()->trackColor, QColor(theme.border));
        EXPECT_EQ(access().dashboard()->textColor, QColor(theme.text));
        // Every rail icon is painted anew in the text colour.
        ASSERT_GE(painted.size(), access().rail()->count());
        for (int i = 0; i < access().rail()->count(); ++i) {
            // The list may hold earlier icons too, so the rail's are read from its end: with 12
            // recorded and 5 entries, i = 0 reads index 7. This needs the rail to be repainted in
            // row order and last in a switch.
            const auto& [name, colour] = painted.at(painted.size() - access().rail()->count() + i);
            EXPECT_EQ(name, access().rail()->item(i)->data(Qt::UserRole).toString());
            EXPECT_EQ(colour, QColor(theme.text));
        }
        // Pages added later are painted in the palette's text colour too.
        painted.clear();
        dialog_->showPage(QString());
        ASSERT_FALSE(painted.isEmpty());
        EXPECT_EQ(painted.first().second, QColor(theme.text));
    }
}

TEST_F(WorkspaceTheme, AStoredUnknownThemePaintsTheFirstOne)
{
    // Stored before open(), because the dialog picks its first theme from the setting while it
    // opens.
    QSettings().setValue("cloud/workspaceTheme", "nope");
    open();
    EXPECT_EQ(access().theme()->currentData().toString(), "company");
    EXPECT_EQ(access().cards()->accentColor, QColor("#426b96"));
    EXPECT_EQ(access().dashboard()->textColor, QColor("#233344"));
    EXPECT_TRUE(dialog_->styleSheet().contains("background:#f3f6fb;"));
    // Only a choice of the user writes the setting.
    EXPECT_EQ(QSettings().value("cloud/workspaceTheme").toString(), "nope");
}

// Relative luminance, from 0 for black to 1 for white. Each channel is made linear before
// weighting, so a middle grey of 128 gives about 0.216 and not 0.5.
double luminance(QRgb pixel)
{
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) + 0.0722 * channel(qBlue(pixel));
}

// The most common colour of a rendered button: its plate.
QRgb plateOf(const QImage& image)
{
    // Smoothed caption edges spread over many colours with small counts, while the flat background
    // gathers in one. The image must not be empty, or the search below would dereference the end
    // iterator.
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    return std::max_element(counts.keyValueBegin(), counts.keyValueEnd(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// The contrast between the plate of a rendered button and the pixel of its caption that stands
// out most.
double captionContrast(QWidget& button)
{
    const QImage image = button.grab().toImage();
    const QRgb plate = plateOf(image);
    // 1.0 is the lowest possible ratio, that of two equal colours. It is also the result for a
    // button without a visible caption.
    double best = 1.0;
    const QRect inner = image.rect().adjusted(4, 4, -4, -4); // inside the border
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
        for (int x = inner.left(); x <= inner.right(); ++x) {
            const double a = luminance(plate);
            const double b = luminance(image.pixel(x, y));
            // The lighter value is always divided by the darker, so the order of plate and caption
            // does not matter. The 0.05 keeps black from dividing by zero, and black against white
            // gives 1.05 / 0.05 = 21.
            best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
        }
    }
    return best;
}

TEST_F(WorkspaceTheme, DisabledButtonsStandApartFromEnabledOnesAndStayReadable)
{
    open().show();
    auto* previous = dialog_->findChild<QPushButton*>("Cloud_previous");
    auto* refresh = dialog_->findChild<QPushButton*>("Cloud_refresh");
    ASSERT_FALSE(previous->isEnabled()); // the first page
    ASSERT_TRUE(refresh->isEnabled());
    // Runs over the entries of the combo box and not over a fixed table, so a theme added there is
    // measured too.
    for (int i = 0; i < access().theme()->count(); ++i) {
        access().theme()->setCurrentIndex(i);
        const QString key = access().theme()->currentData().toString();
        const double enabled = captionContrast(*refresh);
        const double disabled = captionContrast(*previous);
        // The two limits work together: with the disabled caption at 2.2 or more, the enabled one
        // needs at least 6.6.
        EXPECT_GE(enabled, 3 * disabled) << key.toStdString() << ": " << enabled << " vs " << disabled;
        EXPECT_GE(disabled, 2.2) << key.toStdString();
    }
}

TEST_F(WorkspaceTheme, ADisabledPrimaryButtonLooksDisabledToo)
{
    open().show();
    auto* previous = dialog_->findChild<QPushButton*>("Cloud_previous");
    auto* upload = dialog_->findChild<QPushButton*>("Cloud_upload");
    ASSERT_TRUE(upload->property("primary").toBool());
    ASSERT_FALSE(previous->isEnabled());
    for (int i = 0; i < access().theme()->count(); ++i) {
        access().theme()->setCurrentIndex(i);
        const QString key = access().theme()->currentData().toString();
        // The round before left the button disabled, so it is enabled again before its accent
        // plate is read.
        upload->setEnabled(true);
        const QRgb accent = plateOf(upload->grab().toImage());
        upload->setEnabled(false);
        const QRgb plate = plateOf(upload->grab().toImage());
        EXPECT_NE(plate, accent) << key.toStdString();
        // The primary rule matches a disabled button as well, so its accent would stay unless a
        // disabled rule overrides it. Comparing with an ordinary disabled button checks that both
        // end up with the same plate.
        EXPECT_EQ(plate, plateOf(previous->grab().toImage())) << key.toStdString();
        EXPECT_GE(captionContrast(*upload), 2.2) << key.toStdString();
    }
}

} // namespace
} // namespace orvane::test
