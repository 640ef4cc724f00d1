// The overview's dashboard on its own: the check of a reply, the cards built from it, the online
// card, and the two charts painted into pictures.

#include "cloud/workspace/CloudDashboardCharts.h"
#include "cloud/workspace/CloudDashboardWidget.h"
#include "support/VisualOrder.h"
#include "support/cloud/CloudDashboardSample.h"

#include <QDate>
#include <QFrame>
#include <QJsonDocument>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace orvane::test {
namespace {

// Feeds hand-built JSON replies to a CloudDashboardWidget, reads the resulting labels, links,
// cards and meters back by object name, then paints the two chart widgets into images and samples
// their pixels. Most widget tests start from sampleDashboardReply() and change a copy of it, so
// the sample itself stays whole. showStatistics() swaps in new content when it accepts a reply, so
// widgets have to be looked up again through content() after each accepted one. The chart tests
// rely on render() leaving unpainted pixels transparent, which is how the pixel helpers tell
// drawing from background.
const QString kIncomplete = QStringLiteral("云端统计格式不完整，请刷新后重试。原有资源操作仍可使用。");

// Dates run on from 1 March 2026, one for each count, so the length of the list alone decides how
// many days the reply has: seven make a full week, while six or eight serve as rejected cases.
QJsonArray week(const QList<int>& counts)
{
    QJsonArray days;
    const QDate first(2026, 3, 1);
    for (qsizetype i = 0; i < counts.size(); ++i)
        days.push_back(QJsonObject{{"date", first.addDays(i).toString(Qt::ISODate)}, {"count", counts.at(i)}});
    return days;
}

// The reply with one array element's key replaced.
QJsonObject withElement(QJsonObject reply, const char* array, qsizetype index, const char* key, const QJsonValue& value)
{
    // value() and at() hand out copies, so the changed entry has to go back into the array and the
    // array back into the reply; without either step the reply would return unaltered. The index
    // must exist in the array.
    QJsonArray entries = reply.value(array).toArray();
    QJsonObject entry = entries.at(index).toObject();
    entry.insert(key, value);
    entries.replace(index, entry);
    reply.insert(array, entries);
    return reply;
}

// The reply is taken by value, so the caller's object keeps its old entry and one sample can serve
// many cases.
QJsonObject with(QJsonObject reply, const char* key, const QJsonValue& value)
{
    reply.insert(key, value);
    return reply;
}

// Removing a key that is not there does nothing, so a misspelt key would leave the reply complete
// and the case would be expecting the wrong outcome.
QJsonObject without(QJsonObject reply, const char* key)
{
    reply.remove(key);
    return reply;
}

// GoogleTest builds a new fixture object for each test, so every test begins with a dashboard that
// has seen no reply, message or callback.
class Dashboard : public ::testing::Test {
protected:
    // Asked anew on each call and not stored, because an accepted reply puts another widget in its
    // place.
    QWidget* content() const { return dashboard.widget(); }

    // The texts follow the order in which findChildren walks the object tree, and hidden labels
    // are included, so comparing the whole list pins the order and the absence of extra labels as
    // well as the wording.
    QStringList labelTexts() const
    {
        QStringList texts;
        for (const QLabel* label : content()->findChildren<QLabel*>())
            texts.push_back(label->text());
        return texts;
    }

    // The card with this title.
    QFrame* card(const QString& title) const
    {
        for (QFrame* frame : content()->findChildren<QFrame*>()) {
            // Only a direct child counts as the heading, so an outer frame that holds whole cards
            // is not mistaken for one of them. QLabel is itself a QFrame and turns up in this loop
            // too, but is passed over for want of such a child.
            const auto* heading = frame->findChild<QLabel*>("CloudCardTitle", Qt::FindDirectChildrenOnly);
            if (heading && heading->text() == title)
                return frame;
        }
        return nullptr;
    }

    QString labelText(const char* name) const
    {
        const auto* label = content()->findChild<QLabel*>(name);
        return label ? label->text() : QStringLiteral("<none>");
    }

    CloudDashboardWidget dashboard;
};

TEST(DashboardValues, SafeIntegersAreWholeNonNegativeNumbersUpTo2To53Minus1)
{
    // Doubles hold every whole number up to 2^53, but 2^53 + 1 already rounds to 2^53, so
    // 9007199254740991 is the last value that cannot stand for a neighbour. Text and booleans are
    // refused, not converted.
    const std::pair<QJsonValue, bool> cases[] = {
        {QJsonValue(0), true},
        {QJsonValue(9007199254740991.0), true},
        {QJsonValue(9007199254740992.0), false},
        {QJsonValue(-1), false},
        {QJsonValue(1.5), false},
        {QJsonValue("5"), false},
        {QJsonValue(true), false},
        {QJsonValue(), false},
        {QJsonValue(QJsonValue::Undefined), false},
    };
    for (const auto& [value, safe] : cases)
        EXPECT_EQ(isSafeJsonInteger(value), safe) << QJsonDocument(QJsonArray{value}).toJson().toStdString();
}

TEST(DashboardValues, AMeterFillsItsShareOfAThousand)
{
    struct Case {
        qint64 value;
        qint64 total;
        int bar;
    };
    // 1 of 3 is 333.3 thousandths and shows as 333. A total of 0 gives an empty bar instead of a
    // division by zero. 15 of 10 would be 1500 and stops at 1000; -4 of 10 would be -400 and stops
    // at 0.
    const Case cases[] = {{1, 3, 333}, {0, 0, 0}, {5, 0, 0}, {15, 10, 1000}, {-4, 10, 0}, {10, 10, 1000}};
    for (const Case& c : cases) {
        QWidget parent;
        // The layout is installed on the parent, so widgets added to it become the parent's
        // children; the findChild calls below depend on that, and the parent deletes them all at
        // the end of the round.
        auto* layout = new QVBoxLayout(&parent);
        addUsageMeter(layout, QStringLiteral("c"), c.value, c.total, QStringLiteral("v"));
        const auto* bar = parent.findChild<QProgressBar*>();
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->value(), c.bar) << c.value << " of " << c.total;
        EXPECT_EQ(bar->maximum(), 1000);
        EXPECT_FALSE(bar->isTextVisible());
        // The value text stands in a label of its own, since the bar shows none.
        const auto* text = parent.findChild<QLabel*>("CloudMuted");
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text->text(), "v");
    }
}

TEST_F(Dashboard, StartsWithTheLoadingMessage)
{
    EXPECT_EQ(dashboard.objectName(), "cloudDashboard");
    EXPECT_EQ(content()->objectName(), "CloudDashboardContent");
    EXPECT_EQ(labelTexts(), (QStringList{"工作台概览", "正在读取云端统计…"}));
}

TEST_F(Dashboard, AnIncompleteReplyIsRejectedAndChangesNothing)
{
    const QJsonObject complete = sampleDashboardReply();
    // Each case spoils one thing in a complete reply, so a rejection can only come from that part.
    // 2026-02-30 has the right form but names no real day, and the day without a count keeps its
    // key with a null value, unlike the cases that remove a key.
    const std::pair<const char*, QJsonObject> cases[] = {
        {"six days", with(complete, "days", week({1, 1, 1, 1, 1, 1}))},
        {"eight days", with(complete, "days", week({1, 1, 1, 1, 1, 1, 1, 1}))},
        {"30 February", withElement(complete, "days", 3, "date", "2026-02-30")},
        {"a date in another form", withElement(complete, "days", 3, "date", "03/04/2026")},
        {"a fraction", withElement(complete, "types", 0, "count", 1.5)},
        {"a negative count", withElement(complete, "statuses", 1, "count", -1)},
        {"a count as text", withElement(complete, "roles", 0, "count", "3")},
        {"a day without a count", withElement(complete, "days", 0, "count", QJsonValue())},
        {"no recent works", without(complete, "recent_assets")},
        {"no scope label", with(complete, "scope_label", "")},
        {"no account figures", without(complete, "account_stats")},
        {"quota as text", with(complete, "quota_bytes", "1")},
        {"storage over 2^53", with(complete, "used_bytes", 9007199254740992.0)},
        {"a member's storage as text", withElement(complete, "capacity", 0, "used_bytes", "1")},
        {"types not a list", with(complete, "types", QJsonObject{})},
    };
    // Puts known content in place first: if a rejected reply rebuilt anything, the pointer
    // comparison in the loop or the label check after it would fail.
    dashboard.showMessage("t", "m");
    const QWidget* shown = content();
    for (const auto& [name, reply] : cases) {
        // Declared inside the loop so that a message left by an earlier case cannot pass for this
        // one's.
        QString error;
        EXPECT_FALSE(dashboard.showStatistics(reply, &error)) << name;
        EXPECT_EQ(error, kIncomplete) << name;
        EXPECT_EQ(content(), shown) << name;
    }
    // The error argument may be left out, and a rejection must then still leave the content alone.
    EXPECT_FALSE(dashboard.showStatistics(without(complete, "days")));
    EXPECT_EQ(labelTexts(), (QStringList{"t", "m"}));

    // The unspoilt reply has to pass; otherwise a check that turned everything away would satisfy
    // the loop above.
    QString error;
    EXPECT_TRUE(dashboard.showStatistics(complete, &error));
    EXPECT_TRUE(error.isEmpty());
    EXPECT_NE(content(), shown);
}

TEST_F(Dashboard, FiguresAndTheirLinks)
{
    QStringList asked;
    ASSERT_TRUE(dashboard.showStatistics(sampleDashboardReply()));
    // Before the owner binds the callback a click does nothing.
    content()->findChildren<QPushButton*>("CloudTextLink").first()->click();

    // Bound after the links were built, yet the same buttons reach it, so a link has to look the
    // callback up when clicked and not copy it while the cards are made.
    dashboard.openSection = [&](const QString& key) { asked.push_back(key); };
    for (QPushButton* link : content()->findChildren<QPushButton*>("CloudTextLink"))
        link->click();
    EXPECT_EQ(asked, (QStringList{"profile", "all", "mine", "all"}));
    // These figures are those of the sample reply, so a change to the sample has to be carried
    // over here.
    EXPECT_EQ(labelText("cloudAccountCount"), "4");
    EXPECT_EQ(labelText("cloudResourceCount"), "5");
    EXPECT_EQ(labelText("cloudVersionCount"), "9");
    EXPECT_EQ(labelText("cloudWeekCount"), "8");
    EXPECT_TRUE(labelTexts().contains("今天新增 2"));
    EXPECT_TRUE(labelTexts().contains("2 已认证 · 1 待审核"));
    EXPECT_EQ(labelText("cloudSpaceUsage"), "2.0 KB / 1.0 MB");

    // The callback stays bound when the dashboard is rebuilt and keeps appending, so the earlier
    // keys are cleared first. With team_dashboard set, the first link leads to "users" where it
    // led to "profile" before.
    asked.clear();
    ASSERT_TRUE(dashboard.showStatistics(with(sampleDashboardReply(), "team_dashboard", true)));
    content()->findChildren<QPushButton*>("CloudTextLink").first()->click();
    EXPECT_EQ(asked, QStringList{"users"});
}

TEST_F(Dashboard, TheQuotaRingNamesTheShareUsed)
{
    struct Case {
        qint64 used;
        qint64 quota;
        const char* centre;
    };
    // Without a quota the centre says so, whatever is used. 1 of 10000 is 0.01%, which one decimal
    // would turn into 0.0%, so it reads <0.1% and stays apart from true zero. 15 of 10 is not
    // capped and reads 150.0%.
    const Case cases[] = {{0, 0, "无配额"},         {7, 0, "无配额"},          {1, 10000, "<0.1%"},
                          {0, 10000, "0.0%"},      {15, 10, "150.0%"},        {5, 10, "50.0%"}};
    for (const Case& c : cases) {
        QJsonObject reply = sampleDashboardReply();
        reply.insert("used_bytes", c.used);
        reply.insert("quota_bytes", c.quota);
        ASSERT_TRUE(dashboard.showStatistics(reply));
        QList<const Ring*> rings;
        // The object name does not tell which kind of chart a widget is, so the cast picks out the
        // rings.
        for (const QWidget* chart : content()->findChildren<QWidget*>("CloudChart")) {
            if (const auto* ring = dynamic_cast<const Ring*>(chart))
                rings.push_back(ring);
        }
        // The quota ring is expected as the first of the two; asserting the size also keeps
        // first() off an empty list.
        ASSERT_EQ(rings.size(), 2);
        EXPECT_EQ(rings.first()->accessibleName(), QString::fromUtf8(c.centre) + " 配额使用率") << c.used;
        // A quota of 0 must leave the meters empty even in the case with 7 bytes used.
        if (c.quota == 0) {
            for (const QProgressBar* bar : card("空间使用")->findChildren<QProgressBar*>())
                EXPECT_EQ(bar->value(), 0);
        }
    }
}

TEST_F(Dashboard, MembersAndRecentWorksAreCappedAndRecentWorksOpenTheirRecord)
{
    QJsonArray capacity;
    QJsonArray recent;
    // Nine members and seven works are one more than the eight meters and six buttons expected
    // below, so each cap is exceeded by the smallest step. Member 0 has an empty display name, so
    // its user name "u0" has to appear instead.
    for (int i = 0; i < 9; ++i) {
        capacity.push_back(QJsonObject{{"display_name", i == 0 ? "" : QString("n%1").arg(i)},
                                       {"username", QString("u%1").arg(i)},
                                       {"used_bytes", 1},
                                       {"quota_bytes", 3}});
    }
    for (int i = 0; i < 7; ++i) {
        recent.push_back(QJsonObject{{"title", QString("w%1").arg(i)},
                                     {"owner", QJsonObject{{"username", "ann"}}},
                                     {"current_version", QJsonObject{{"byte_size", 2048}}}});
    }
    QJsonObject reply = sampleDashboardReply();
    reply.insert("capacity", capacity);
    reply.insert("recent_assets", recent);
    ASSERT_TRUE(dashboard.showStatistics(reply));

    const QList<QProgressBar*> meters = card("会员空间")->findChildren<QProgressBar*>();
    ASSERT_EQ(meters.size(), 8);
    EXPECT_EQ(meters.first()->value(), 333);
    QStringList names;
    // The member names are the labels without an object name; the card's title and the meters'
    // value texts carry names and drop out here.
    for (const QLabel* label : card("会员空间")->findChildren<QLabel*>()) {
        if (label->objectName().isEmpty())
            names.push_back(label->text());
    }
    EXPECT_EQ(names, (QStringList{"u0", "n1", "n2", "n3", "n4", "n5", "n6", "n7"}));

    const QList<QPushButton*> works = content()->findChildren<QPushButton*>("CloudRecentAsset");
    ASSERT_EQ(works.size(), 6);
    EXPECT_EQ(works.first()->text(), "w0    ·    ann    ·    2.0 KB");
    EXPECT_EQ(works.first()->toolTip(), "点击打开作品操作菜单");
    works.at(2)->click(); // nothing bound yet
    QJsonObject opened;
    dashboard.openItem = [&](const QJsonObject& record) { opened = record; };
    works.at(2)->click();
    // Each button hands over its own record in full, as it stood in the reply, not just the fields
    // shown in its text.
    EXPECT_EQ(opened, recent.at(2).toObject());

    // Without members or works the cards say so.
    reply.insert("capacity", QJsonArray());
    reply.insert("recent_assets", QJsonArray());
    ASSERT_TRUE(dashboard.showStatistics(reply));
    EXPECT_TRUE(labelTexts().contains("个人空间用量见上方“空间使用”。"));
    EXPECT_TRUE(labelTexts().contains("暂无作品，可通过右上角上传文件。"));
    EXPECT_TRUE(content()->findChildren<QPushButton*>("CloudRecentAsset").isEmpty());
}

// A recent work names its owner; an owner the service left out leaves no empty part behind.
TEST_F(Dashboard, RecentWorksNameTheirOwnerOrLeaveItOut)
{
    // The user name wins when both names are present, and an empty one falls back to the display
    // name. With neither, the separator goes along with the name, leaving one dot between title
    // and size.
    const struct {
        const char* what;
        QJsonValue owner;
        QString shown;
    } cases[] = {
        {"a user name", QJsonObject{{"username", "ann"}, {"display_name", "Ann"}}, "w    ·    ann    ·    19 B"},
        {"a display name only", QJsonObject{{"username", ""}, {"display_name", "Ann"}}, "w    ·    Ann    ·    19 B"},
        {"no names", QJsonObject{{"username", ""}}, "w    ·    19 B"},
        {"no owner", QJsonValue(), "w    ·    19 B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject work{{"title", "w"}, {"current_version", QJsonObject{{"byte_size", 19}}}};
        // QJsonValue() is null and not undefined, so the "no owner" case sends the key with a null
        // value.
        if (!c.owner.isUndefined())
            work.insert("owner", c.owner);
        QJsonObject reply = sampleDashboardReply();
        reply.insert("recent_assets", QJsonArray{work});
        ASSERT_TRUE(dashboard.showStatistics(reply));
        const QList<QPushButton*> works = content()->findChildren<QPushButton*>("CloudRecentAsset");
        ASSERT_EQ(works.size(), 1);
        EXPECT_EQ(works.first()->text(), c.shown);
    }

    // A title and an owner of right-to-left letters each keep their place: title, owner, size.
    QJsonObject work{{"title", "שלום!"},
                     {"owner", QJsonObject{{"username", "سارة42"}}},
                     {"current_version", QJsonObject{{"byte_size", 19}}}};
    QJsonObject reply = sampleDashboardReply();
    reply.insert("recent_assets", QJsonArray{work});
    ASSERT_TRUE(dashboard.showStatistics(reply));
    const QString shown = content()->findChild<QPushButton*>("CloudRecentAsset")->text();
    // isRightToLeft goes by the first character with a strong direction, and the title begins with
    // Hebrew letters, so the button text needs direction characters of its own to read left to
    // right.
    EXPECT_FALSE(shown.isRightToLeft()) << shown.toStdString();
    // Each probe occurs once in the text and stands for its part: "!" ends the title, "4" belongs
    // to the owner's 42 and "9" to the size, 19.
    EXPECT_TRUE(test::laidOutBeforeInLabel(shown, "!", "4")) << shown.toStdString();
    EXPECT_TRUE(test::laidOutBeforeInLabel(shown, "4", "9")) << shown.toStdString();
}

TEST_F(Dashboard, ServiceTextsShowAsPlainText)
{
    QJsonObject reply = withElement(sampleDashboardReply(), "capacity", 0, "display_name", "<b>n</b>");
    reply = withElement(reply, "types", 0, "label", "<i>t</i>");
    reply.insert("scope_label", "<u>s</u>");
    ASSERT_TRUE(dashboard.showStatistics(reply));
    const QStringList texts = labelTexts();
    // text() returns the raw string whatever the label's format, so this shows only that the tags
    // were neither stripped nor escaped; the format check below shows that they are not rendered.
    for (const char* shown : {"<b>n</b>", "<i>t</i>", "<u>s</u>"})
        EXPECT_TRUE(texts.contains(shown)) << shown;
    // A QLabel left at its default, AutoText, renders strings that look like HTML, so the format
    // is checked on each label in the content.
    for (const QLabel* label : content()->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}

TEST_F(Dashboard, TheTypeRingUsesTheFiveColoursInTurn)
{
    QJsonArray types;
    // Six types are one more than the palette has colours, so the sixth has to start again with
    // the first.
    for (int i = 0; i < 6; ++i)
        types.push_back(QJsonObject{{"label", QString("t%1").arg(i)}, {"count", 1}});
    ASSERT_TRUE(dashboard.showStatistics(with(sampleDashboardReply(), "types", types)));
    QStringList swatches;
    // The swatches are told apart from the card's other labels by their style sheet alone.
    for (const QLabel* label : card("资源分布")->findChildren<QLabel*>()) {
        if (label->styleSheet().startsWith("background:"))
            swatches.push_back(label->styleSheet());
    }
    const QStringList palette{"#486b55", "#5c8da8", "#c4a36a", "#9d8eb6", "#89959b", "#486b55"};
    ASSERT_EQ(swatches.size(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(swatches.at(i), "background:" + palette.at(i) + ";border-radius:2px;");
}

TEST_F(Dashboard, TheOnlineCardShowsWhatItsPermissionsAllow)
{
    const QJsonObject team{{"scope", "team"}, {"members", true}, {"pc", true}};
    // Both fields hold expected label texts, not numbers: count is the card's heading in
    // cloudOnlineCount, counts the line of figures in cloudPresenceCounts. Empty strings mean the
    // card is hidden.
    struct Case {
        const char* name;
        QJsonObject presence;
        const char* count;
        const char* counts;
    };
    // In the first case mobile_open and online are sent but not shown: the permissions do not name
    // mobile, and separate counts take the place of the total. The second case has no
    // member_online, so the total of 5 is used. A count sent as text or an unknown scope leaves
    // nothing to show.
    const Case cases[] = {
        {"members and computers",
         QJsonObject{{"permissions", team}, {"member_online", 3}, {"pc_open", 2}, {"mobile_open", 9}, {"online", 4}},
         "本人及下属在线", "会员在线 3 · PC 开启 2"},
        {"members only, a total",
         QJsonObject{{"permissions", QJsonObject{{"scope", "self"}, {"members", true}}}, {"online", 5}}, "个人在线",
         "在线 5"},
        {"the whole site",
         QJsonObject{{"permissions", QJsonObject{{"scope", "platform"}, {"guests", true}}}, {"guest_online", 7}},
         "全站在线", "游客在线 7"},
        {"a count as text", QJsonObject{{"permissions", team}, {"member_online", "3"}}, "", ""},
        {"an unknown scope", QJsonObject{{"permissions", QJsonObject{{"scope", "world"}, {"members", true}}},
                                         {"online", 5}},
         "", ""},
        {"nothing", QJsonObject{}, "", ""},
    };
    ASSERT_TRUE(dashboard.showStatistics(sampleDashboardReply()));
    // One pointer serves the whole loop, which relies on updateOnlineCard() changing the card in
    // place and not building a new one.
    auto* onlineCard = content()->findChild<QFrame*>("CloudOnlineCard");
    ASSERT_NE(onlineCard, nullptr);
    EXPECT_TRUE(onlineCard->isHidden()); // the sample has no presence
    for (const Case& c : cases) {
        // All cases run on the same card, so the empty ones, coming after filled ones, also prove
        // that old texts are cleared.
        dashboard.updateOnlineCard(c.presence);
        EXPECT_EQ(labelText("cloudOnlineCount"), QString::fromUtf8(c.count)) << c.name;
        EXPECT_EQ(labelText("cloudPresenceCounts"), QString::fromUtf8(c.counts)) << c.name;
        EXPECT_EQ(onlineCard->isHidden(), *c.counts == '\0') << c.name;
    }

    // The reply's own summary fills the card when it is built.
    ASSERT_TRUE(dashboard.showStatistics(with(sampleDashboardReply(), "presence", cases[0].presence)));
    EXPECT_EQ(labelText("cloudPresenceCounts"), "会员在线 3 · PC 开启 2");
    // A message has no card: nothing to update.
    dashboard.showMessage("t", "m");
    // The update after a message must neither fail nor bring the card back.
    dashboard.updateOnlineCard(cases[0].presence);
    EXPECT_EQ(labelTexts(), (QStringList{"t", "m"}));
}

// --- Charts --------------------------------------------------------------------------------

const QColor kBar(255, 0, 0);
// Any two of the three test colours differ by 255 in at least one channel, far beyond the
// tolerance of near(), so a match cannot be ambiguous.
const QColor kTrack(0, 0, 255);
const QColor kText(0, 160, 0);

QImage render(QWidget& widget)
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, so it is cleared before painting.
    image.fill(Qt::transparent);
    // Passing DrawChildren alone leaves out the window background. With it, every pixel would be
    // painted and inked() could no longer find the text.
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The alpha test keeps transparent pixels from matching by their colour channels; the tolerance of
// 40 allows for smoothed edges.
bool near(const QColor& a, const QColor& b)
{
    return a.alpha() > 200 && std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40
           && std::abs(a.blue() - b.blue()) < 40;
}

// The colour on the ring's middle line at `degrees` clockwise from 12 o'clock.
QColor ringAt(const QImage& image, double degrees)
{
    const double radians = degrees * M_PI / 180.0;
    const double radius = (image.width() - 22) / 2.0;
    const double centre = image.width() / 2.0;
    // The cosine is subtracted because y grows downwards in an image.
    return image.pixelColor(static_cast<int>(centre + radius * std::sin(radians)),
                            static_cast<int>(centre - radius * std::cos(radians)));
}

TEST(DashboardCharts, ARingOfAHalfCoversTheRightHalf)
{
    Ring half({0.5}, {kBar}, "50%", "c", kTrack, kText);
    EXPECT_EQ(half.size(), QSize(145, 145));
    EXPECT_EQ(half.objectName(), "CloudChart");
    EXPECT_EQ(half.accessibleName(), "50% c");
    const QImage image = render(half);
    // The samples stay at least 10 degrees away from 0 and 180, where the two colours meet.
    for (double degrees : {10.0, 45.0, 90.0, 135.0, 170.0})
        EXPECT_TRUE(near(ringAt(image, degrees), kBar)) << degrees;
    for (double degrees : {190.0, 225.0, 270.0, 315.0, 350.0})
        EXPECT_TRUE(near(ringAt(image, degrees), kTrack)) << degrees;

    // A second value without a colour of its own is drawn in the track's colour.
    Ring two({0.25, 0.25}, {kBar}, "", "", kTrack, kText);
    const QImage second = render(two);
    // Each quarter spans 90 degrees: 45 lies in the first value, 135 in the second, and 300 in the
    // part that no value covers.
    EXPECT_TRUE(near(ringAt(second, 45), kBar));
    EXPECT_TRUE(near(ringAt(second, 135), kTrack));
    EXPECT_TRUE(near(ringAt(second, 300), kTrack));
}

int countPixels(const QImage& image, const QRect& area, const std::function<bool(const QColor&)>& test)
{
    int count = 0;
    // bottom() and right() are the last row and column inside a QRect, so a height of 22 from y 0
    // covers rows 0 to 21. The clamps keep an area that reaches past the image from asking for
    // pixels it does not have.
    for (int y = std::max(area.top(), 0); y <= std::min(area.bottom(), image.height() - 1); ++y) {
        for (int x = std::max(area.left(), 0); x <= std::min(area.right(), image.width() - 1); ++x)
            count += test(image.pixelColor(x, y)) ? 1 : 0;
    }
    return count;
}

// Stricter than near(), for points well inside a bar, where no smoothed edge mixes colours.
bool exactly(const QColor& a, const QColor& b)
{
    return a.alpha() == 255 && a.rgb() == b.rgb();
}

// Any trace of paint counts, which holds only on an image that started out transparent, as those
// from render() do.
bool inked(const QColor& colour)
{
    return colour.alpha() > 0;
}

TEST(DashboardCharts, EmptyWeeksDrawTracksAndZeros)
{
    WeekBars bars(nullptr, week({0, 0, 0, 0, 0, 0, 0}), kBar, kTrack, kText);
    bars.resize(350, 200); // slots of 50, plot 150 high from y 24
    const QImage image = render(bars);
    for (int day = 0; day < 7; ++day) {
        const int centre = day * 50 + 25;
        EXPECT_TRUE(exactly(image.pixelColor(centre, 100), kTrack)) << day;
        // A count above and a date below the bar.
        EXPECT_GT(countPixels(image, QRect(day * 50, 0, 50, 22), inked), 0) << day;
        // The plot ends at y 174, so ink in rows 177 to 199 can only be the date.
        EXPECT_GT(countPixels(image, QRect(day * 50, 177, 50, 23), inked), 0) << day;
    }
    EXPECT_EQ(countPixels(image, image.rect(), [](const QColor& c) { return near(c, kBar); }), 0);

    // Counts fill their share of the plot from the bottom.
    WeekBars filled(nullptr, week({0, 0, 0, 0, 0, 0, 2}), kBar, kTrack, kText);
    filled.resize(350, 200);
    const QImage full = render(filled);
    // x 325 is the middle of the last slot, the only one with a count, and 275 the middle of the
    // slot before it.
    EXPECT_TRUE(exactly(full.pixelColor(325, 100), kBar));
    EXPECT_TRUE(exactly(full.pixelColor(275, 100), kTrack));
}

TEST(DashboardCharts, LowBarsKeepTheirCountsAndDates)
{
    WeekBars bars(nullptr, week({0, 1, 2, 3, 4, 5, 6}), kBar, kTrack, kText);
    // At a height of 200 the plot gets 150, 50 less than the widget; at 49 nothing is left for it,
    // so neither bars nor tracks may appear.
    bars.resize(350, 49);
    const QImage image = render(bars);
    EXPECT_EQ(countPixels(image, image.rect(), [](const QColor& c) { return near(c, kBar) || near(c, kTrack); }), 0);
    for (int day = 0; day < 7; ++day) {
        EXPECT_GT(countPixels(image, QRect(day * 50, 0, 50, 22), inked), 0) << day;
        // Rows 26 to 48 do not overlap rows 0 to 21, so the count cannot pass for the date; 26 is
        // 49 - 23, just as 177 was 200 - 23.
        EXPECT_GT(countPixels(image, QRect(day * 50, 26, 50, 23), inked), 0) << day;
    }
}

} // namespace
} // namespace orvane::test
