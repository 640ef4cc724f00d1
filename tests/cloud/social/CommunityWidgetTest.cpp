// The community page and its actions, offscreen against the local test cloud service.

#include "cloud/social/CloudCommunityWidget.h"

#include "cloud/CloudText.h"
#include "model/ToolTipText.h"
#include "support/FakePrompter.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/CloudServiceRoutes.h"
#include "support/cloud/ServerSeedsAssets.h"
#include "support/cloud/ServerSeedsSocial.h"

#include <QBuffer>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QThreadPool>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <thread>

namespace orvane::test {
namespace {

QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    // The buffer writes straight into bytes, so once save returns, bytes holds the whole PNG.
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Owns the page and everything its hooks write to. The hooks capture this fixture, so the page
// must not outlive the members they touch; TearDown sees to that order.
class CommunityTest : public CloudServiceTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first and torn down last, so the client and the page exist
        // only within its span.
        CloudServiceTest::SetUp();
        client = makeClient();
        userId = signIn(*client);
        page = std::make_unique<CloudCommunityWidget>(client);
        // The explicit reference return type matters: a deduced one would copy the prompter, and
        // the page would then talk to a copy that holds none of the scripts a test pushes later.
        page->prompter = [this]() -> Prompter& { return prompter; };
        // Returning true reports the link as opened, so the page sees a success while the address
        // is merely recorded.
        page->openUrl = [this](const QUrl& url) {
            opened << url;
            return true;
        };
        // Each change is kept in order, which lets a test tell one load (true, false) from two.
        page->busyChanged = [this](bool on) { busyCalls << on; };
        page->contentChanged = [this] { ++contentCalls; };
        page->resize(900, 600);
    }
    void TearDown() override
    {
        // The page goes first, while the prompter and the recording lists still exist. The wait
        // that follows lets pool threads finish before the base fixture is torn down under them.
        page.reset();
        waitFor([] { return QThreadPool::globalInstance()->activeThreadCount() == 0; });
        CloudServiceTest::TearDown();
    }

    // Looks a widget up by type and object name at any depth below the page. Renaming an object in
    // the page therefore breaks these tests at run time, not at compile time.
    template <typename T>
    T* child(const char* name) const
    {
        T* found = page->findChild<T*>(QLatin1String(name));
        // EXPECT is used because ASSERT does not compile in a function that returns a value.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QTableWidget* table() const { return child<QTableWidget>("CommunityTable"); }
    QString status() const { return child<QLabel>("CommunityStatus")->text(); }

    // Shows the section and waits for its answer.
    void show(const QString& key)
    {
        page->showSection(key);
        // A failed ASSERT leaves this helper but not the test that called it, so later checks in
        // that test still run. A held answer must be tested with showSection directly, since this
        // wait could not end before the release.
        ASSERT_TRUE(waitFor([&] { return !page->isBusy(); }));
    }
    void click(const char* name)
    {
        // Qt ignores click() on a disabled button, and the wait then ends at once. A test that
        // depends on the button being enabled has to check that itself. Dialog scripts run inside
        // this call.
        child<QPushButton>(name)->click();
        ASSERT_TRUE(waitFor([&] { return !page->isBusy(); }));
    }
    // Opens the table's row through the action button.
    void activateRow(int row)
    {
        // The action button works on the current row, so the row has to be selected before the
        // click.
        table()->setCurrentCell(row, 0);
        click("CommunityAction");
    }

    static CloudServerBridge& store() { return service().server(); }
    void setGrowth(qint64 points, qint64 convertibleReputation)
    {
        // The qualified name is needed: inside the class, plain setGrowth would find this member
        // and hide the free function. The three seed values between the points and the convertible
        // reputation stay zero.
        orvane::test::setGrowth(service(), userId, GrowthSeed{points, 0, 0, 0, convertibleReputation});
    }
    // Read from the service's own store, not from the page, so it proves what a request really
    // changed.
    QJsonObject growth() { return growthOf(store(), userId); }
    // "me" carries this "growth", whatever the service's own rules would make of it.
    void setAccountGrowth(const QJsonObject& growth)
    {
        // Inserting replaces an earlier "growth", so a second call describes the account afresh
        // and keeps no key of the first.
        service().withState([&](CloudServiceState& state) {
            state.user(userId)->extra.insert(QStringLiteral("growth"), growth);
        });
    }
    // The JSON of the answers to the next `times` requests on `path`.
    static void answerWith(const QString& path, const QJsonObject& body, int times = 1)
    {
        service().addFault(
            CloudFault::on("GET", path).answer(200, QJsonDocument(body).toJson(QJsonDocument::Compact)).times(times));
    }

    // The bodies of the POST requests on `path`, in order.
    static QList<QJsonObject> posted(const QString& path)
    {
        QList<QJsonObject> bodies;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.method == "POST" && request.path == path)
                bodies << QJsonDocument::fromJson(request.body).object();
        }
        return bodies;
    }
    // Unlike posted, this takes requests of every method on the path, in the order they were
    // logged.
    static QStringList queries(const QString& path)
    {
        QStringList found;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.path == path)
                found << request.query;
        }
        return found;
    }

    // A product as the catalogue loads it; the list shows an id of the service as it is.
    static QJsonObject product(const QJsonValue& id, const QString& kind, int points, int stock = 5)
    {
        // Ids may be text or numbers: 7 gives "商品 7" and "../x" gives "商品 ../x".
        const QString name = id.isString() ? id.toString() : QString::number(id.toInteger());
        return QJsonObject{{"id", id},           {"name", "商品 " + name}, {"kind", kind},
                           {"points", points},   {"stock", stock},         {"description", "说明 " + name},
                           {"shipping_note", "七日内发货"}, {"shipping_regions", "CN,HK"}};
    }
    // An order of the user in `state` ("pending" may be cancelled, "shipped" may ask for after-sales).
    OrderSeed order(const QString& state) const
    {
        OrderSeed seed;
        seed.userId = userId;
        seed.productId = 7;
        // Markup in the name shows whether the page prints service text literally or renders it.
        seed.productName = "<b>x</b>";
        seed.points = 30;
        seed.state = state;
        // Orders from this helper share one creation time unless a test changes it. In the details
        // test the order added last still comes first in the list.
        seed.createdAt = QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC);
        seed.tracking = "SF100";
        seed.shipping = QJsonObject{{"region", "CN"}, {"name", "林"}, {"contact", "139"}, {"address", "路 1 号"}};
        seed.shippingNote = "七日内发货";
        seed.events = {OrderEventSeed{"已下单", "n", seed.createdAt}};
        return seed;
    }

    std::shared_ptr<CloudClient> client;
    qint64 userId = 0;
    // Yes is the default answer, so confirmations pass unless a test pushes another answer first.
    FakePrompter prompter{PromptButton::Yes};
    // The lists and the counter declared below are destroyed before this member, though the page's
    // hooks write to them. That is why TearDown resets the page explicitly.
    std::unique_ptr<CloudCommunityWidget> page;
    QList<QUrl> opened;
    QList<bool> busyCalls;
    int contentCalls = 0;
};

TEST(CommunitySections, NamesKindsAndValues)
{
    for (const char* key : {"growth", "ledger", "shop", "orders", "notifications"})
        EXPECT_TRUE(isCommunitySection(QString::fromLatin1(key))) << key;
    // The match is exact and case-sensitive: a capital letter or a missing final "s" is enough to
    // refuse a key.
    for (const char* key : {"Growth", "", "chat", "contacts", "notification"})
        EXPECT_FALSE(isCommunitySection(QString::fromLatin1(key))) << key;
    EXPECT_EQ(communityProductKindLabel("physical"), "实物");
    EXPECT_EQ(communityProductKindLabel("space"), "空间包");
    // A kind without a label is returned as it came, so a new kind of the service still shows
    // something.
    EXPECT_EQ(communityProductKindLabel("voucher"), "voucher");
    // Whole numbers lose their decimal part and fractions keep theirs. Null and booleans give an
    // empty text rather than a word such as "true".
    EXPECT_EQ(communityValueText(QJsonValue(120.0)), "120");
    EXPECT_EQ(communityValueText(QJsonValue(-2.5)), "-2.5");
    EXPECT_EQ(communityValueText(QJsonValue("七")), "七");
    EXPECT_EQ(communityValueText(QJsonValue()), "");
    EXPECT_EQ(communityValueText(QJsonValue(true)), "");
}

// A service id names the picture's file only when it is a plain name; anything else falls back to
// the row, and no path leaves the folder.
TEST(CommunitySections, PictureFilesStayInTheirFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDir dir(folder.path());
    // The row number plays no part when the id is usable: row 3 still gives "product-a_B-9" in the
    // next check.
    EXPECT_EQ(communityPictureFile(folder.path(), QJsonValue(7), 0), dir.filePath("product-7"));
    EXPECT_EQ(communityPictureFile(folder.path(), QJsonValue("a_B-9"), 3), dir.filePath("product-a_B-9"));
    // Refused here are ids with a slash or dots, one of 65 characters, an empty text, null, and a
    // number that is not whole. Row 4 then supplies the name "product-row4".
    for (const QJsonValue& id : {QJsonValue("../x"), QJsonValue("../../.config/autostart/x"), QJsonValue("a/b"),
                                 QJsonValue(QString(65, 'a')), QJsonValue(""), QJsonValue(), QJsonValue(1.5)})
        EXPECT_EQ(communityPictureFile(folder.path(), id, 4), dir.filePath("product-row4"))
            << QJsonDocument(QJsonArray{id}).toJson().toStdString();
    // Without a folder there is no file name, even for a good id, so the caller must handle an
    // empty path.
    EXPECT_EQ(communityPictureFile(QString(), QJsonValue(7), 0), QString());
}

TEST_F(CommunityTest, TheGrowthCardShowsTheAccountFromMe)
{
    // The picture is twice as wide as high, so the size check below can tell scaling that keeps
    // the ratio from scaling that distorts it.
    hostFile(service(), "/media/avatars/me.png", pngBytes(120, 60));
    service().withState([&](CloudServiceState& state) {
        CloudServiceUser* user = state.user(userId);
        user->displayName = "林";
        user->extra.insert("avatar_url", "/media/avatars/me.png");
    });
    // The odd values are deliberate inputs: 120.5 must keep its fraction in the text, while 42.9
    // must fit a bar that holds integers.
    setAccountGrowth({{"level", 3}, {"level_label", "熟练"}, {"reputation", 250}, {"points", 120.5}, {"frozen_points", 30},
                      {"pending_reputation", 12}, {"convertible_reputation", 150}, {"progress", 42.9}, {"next_threshold", 500}});
    show("growth");

    EXPECT_EQ(child<QLabel>("GrowthIdentity")->text(), "林\nL3 · 熟练");
    EXPECT_EQ(child<QLabel>("GrowthNumbers")->text(),
              "累计威望  250       可用积分  120.5       冻结积分  30\n待结算威望  12       可转换威望  150");
    auto* progress = child<QProgressBar>("GrowthProgress");
    // The progress is cut, not rounded: 42.9 becomes 42.
    EXPECT_EQ(progress->value(), 42);
    // format() returns the raw template. QProgressBar replaces %p with the percentage when it
    // draws the bar.
    EXPECT_EQ(progress->format(), "下一等级威望 500 · %p%");
    // This growth names no conversion_block, so 100 applies, and 150 holds one whole block.
    EXPECT_TRUE(child<QPushButton>("GrowthConvert")->isEnabled());
    const QPixmap picture = child<QLabel>("GrowthAvatar")->pixmap();
    // The 120 by 60 picture is scaled by 76/120, and 60 × 76/120 gives a height of 38.
    EXPECT_EQ(picture.size(), QSize(76, 38));
    // The account and its picture together count as one load: busy goes on and off once, and
    // contentChanged runs once.
    EXPECT_EQ(busyCalls, (QList<bool>{true, false}));
    EXPECT_EQ(contentCalls, 1);
    EXPECT_TRUE(status().isEmpty());

    // An administrator at the top: no bar; conversion needs a whole block (100 when missing).
    setAccountGrowth({{"is_administrator", true}, {"convertible_reputation", 99}, {"next_threshold", QJsonValue()},
                      {"conversion_block", QJsonValue()}});
    show("growth");
    // The page is not shown in these tests, so isVisible() would be false for every child.
    // isVisibleTo asks whether the child would show if the page did.
    EXPECT_FALSE(progress->isVisibleTo(page.get()));
    // A null next_threshold switches the text to the top level, even though the bar itself is
    // hidden.
    EXPECT_EQ(progress->format(), "已达最高等级");
    // 99 is one short of the block of 100, and a null conversion_block counts as a missing one.
    EXPECT_FALSE(child<QPushButton>("GrowthConvert")->isEnabled());
    EXPECT_TRUE(child<QLabel>("GrowthIdentity")->text().startsWith("林\n"));

    // The avatar editor: by default the real one through the prompter (cancelled: no reload);
    // a saved avatar reloads the card.
    const int loads = countRequests("/api/v1/auth/me/");
    prompter.dialogs.clear();
    click("CommunityAvatar");
    EXPECT_EQ(prompter.dialogs, QStringList{"CloudAvatarDialog"});
    EXPECT_TRUE(status().isEmpty());
    QList<QWidget*> editorParents;
    // Replaces the dialog with a function that returns whether an avatar was saved. The first call
    // finds one recorded parent and returns false, the second finds two and returns true.
    communityAvatarEditor() = [&](std::shared_ptr<CloudClient> editing, QWidget* parent) {
        EXPECT_EQ(editing, client);
        editorParents << parent;
        return editorParents.size() == 2;
    };
    click("CommunityAvatar");
    // The editor reported nothing saved, so the account must not be fetched again.
    EXPECT_EQ(countRequests("/api/v1/auth/me/"), loads);
    click("CommunityAvatar");
    // The hook lives outside this test and holds references to its local variables. Left in place,
    // it would let a later test call into a stack frame that is gone.
    communityAvatarEditor() = {};
    EXPECT_EQ(editorParents, (QList<QWidget*>{page.get(), page.get()}));
    EXPECT_EQ(countRequests("/api/v1/auth/me/"), loads + 1);

    // The rules link opens in the browser through the page's opener.
    for (QPushButton* button : page->findChildren<QPushButton*>()) {
        // The button is found by its visible text, so changing that label also means changing it
        // here. The size check after the loop proves that exactly one click opened a link.
        if (button->text() == "成长规则 ↗")
            button->click();
    }
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.front().path(), "/growth/");
    // The port shows that the path was resolved against the service the client uses, not against a
    // fixed address.
    EXPECT_EQ(opened.front().port(), service().port());
}

TEST_F(CommunityTest, PagingFollowsNextAndTheSection)
{
    // Pages of 20, newest first.
    for (int i = 1; i <= 45; ++i)
        addLedgerLine(store(), userId, i, 0, "n" + QString::number(i));
    show("ledger");
    auto* previous = child<QPushButton>("CommunityPrevious");
    auto* next = child<QPushButton>("CommunityNext");
    auto* label = child<QLabel>("CommunityPageLabel");
    EXPECT_FALSE(child<QPushButton>("CommunityAction")->isVisibleTo(page.get()));
    // The 45 lines fill pages of 20, 20 and 5.
    EXPECT_EQ(table()->rowCount(), 20);
    EXPECT_EQ(table()->horizontalHeaderItem(0)->text(), "积分变动");
    // Newest first puts n45 in row 0 and n44 in row 1.
    EXPECT_EQ(table()->item(1, 2)->text(), "n44");
    EXPECT_EQ(label->text(), "第 1 页 · 共 45 项");
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());

    click("CommunityNext");
    click("CommunityNext");
    EXPECT_EQ(page->currentPage(), 3);
    EXPECT_EQ(table()->rowCount(), 5);
    EXPECT_FALSE(next->isEnabled()); // "next" null
    EXPECT_TRUE(previous->isEnabled());
    // Each step asked for exactly one page, and no page was fetched twice or ahead of time.
    EXPECT_EQ(queries("/api/v1/growth/ledger/"), (QStringList{"page=1", "page=2", "page=3"}));

    // The same section keeps its page; another one starts at 1.
    show("ledger");
    EXPECT_EQ(page->currentPage(), 3);
    click("CommunityPrevious");
    EXPECT_EQ(page->currentPage(), 2);

    // "next" as an empty text and "count" missing: no further page, the rows are counted.
    answerWith("/api/v1/notifications/", QJsonObject{{"results", QJsonArray()}, {"next", ""}});
    show("notifications");
    EXPECT_EQ(page->currentPage(), 1);
    EXPECT_EQ(table()->rowCount(), 0);
    // The columns come from the section, so an empty answer still has its four headers.
    EXPECT_EQ(table()->columnCount(), 4);
    // The 45 items of the ledger must not linger: without "count", the label uses the number of
    // rows received, here 0.
    EXPECT_EQ(label->text(), "第 1 页 · 共 0 项");
    EXPECT_FALSE(next->isEnabled());
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_TRUE(child<QPushButton>("NotificationsReadAll")->isVisibleTo(page.get()));
    // The ledger starts at page 1 again because another section was shown in between.
    show("ledger");
    click("CommunityNext");
    // Queued only after page 2 has loaded, as the answer serves the next request on this path. Any
    // earlier and page 1 or 2 would use it up.
    answerWith("/api/v1/growth/ledger/",
               QJsonObject{{"results", QJsonArray{QJsonObject{{"delta", 1}, {"note", "n1"}}}}, {"next", ""}});
    click("CommunityNext");
    // The total follows the latest answer: one row without a "count" gives 1, although earlier
    // pages said 45.
    EXPECT_EQ(label->text(), "第 3 页 · 共 1 项");
    EXPECT_FALSE(next->isEnabled());
}

TEST_F(CommunityTest, TimesAreShownAsLocalDateAndTime)
{
    const QDateTime sent(QDate(2026, 3, 6), QTime(9, 0), Qt::UTC);
    addLedgerLine(store(), userId, 100, 0, "推荐", sent);
    OrderSeed placed = order("completed");
    placed.createdAt = sent;
    addOrder(store(), placed);
    addNotification(store(), userId, "t", "b", {}, sent);
    // The expected text is computed in the machine's own time zone, so the test holds anywhere. At
    // UTC+8, for example, 09:00 UTC becomes "2026-03-06 17:00:00".
    const QString shown = QDateTime(QDate(2026, 3, 6), QTime(9, 0), Qt::UTC)
                              .toLocalTime()
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    for (const char* section : {"ledger", "orders", "notifications"}) {
        show(section);
        ASSERT_EQ(table()->rowCount(), 1) << section;
        // Column 3 holds the time in all three sections, though their other columns differ.
        EXPECT_EQ(table()->item(0, 3)->text(), shown) << section;
        EXPECT_EQ(table()->item(0, 3)->toolTip(), shown) << section;
    }
}

TEST_F(CommunityTest, ShowSectionIsIgnoredWhileARequestRuns)
{
    // Holding the answer keeps the page busy for as long as the checks below need, with no race
    // against a fast reply.
    service().addFault(CloudFault::on("GET", "/api/v1/shop/products/").heldAs("shop"));
    page->showSection("shop");
    ASSERT_TRUE(service().waitForHeld("shop"));
    EXPECT_TRUE(page->isBusy());
    EXPECT_FALSE(page->isEnabled());
    EXPECT_EQ(status(), "正在读取云端数据…");
    page->showSection("orders");
    // The second call is dropped, not queued: the section is still the shop here, and after the
    // release the action button carries the shop's text.
    EXPECT_EQ(page->currentSection(), "shop");
    service().release("shop");
    ASSERT_TRUE(waitFor([&] { return !page->isBusy(); }));
    EXPECT_TRUE(page->isEnabled());
    EXPECT_EQ(child<QPushButton>("CommunityAction")->text(), "查看并兑换");
}

// The account changes while a list loads: the page is cleared and the answer is dropped.
TEST_F(CommunityTest, AnotherAccountDropsTheAnswer)
{
    addLedgerLine(store(), userId, 5, 0, "mine");
    service().addFault(CloudFault::on("GET", "/api/v1/growth/ledger/").heldAs("ledger"));
    page->showSection("ledger");
    ASSERT_TRUE(service().waitForHeld("ledger"));
    // The client's lock is held by the request: the other account signs in as soon as it ends,
    // and before this thread sees the answer.
    std::thread other([&] { signIn(*client); });
    service().release("ledger");
    // Joining before waitFor matters. This thread handles no events while it is blocked, so the
    // page cannot take the ledger answer before the account has changed.
    other.join();
    ASSERT_TRUE(waitFor([&] { return !page->isBusy(); }));
    // The first account does have one ledger line, so an empty table means the answer was dropped,
    // not that it was empty.
    EXPECT_EQ(table()->rowCount(), 0);
    EXPECT_EQ(contentCalls, 1);
    // An answer dropped for this reason is not an error, so no message is left for the new
    // account.
    EXPECT_TRUE(status().isEmpty());
}

TEST_F(CommunityTest, NotificationsShowServiceTextLiterallyAndAreMarkedRead)
{
    // The last argument stores this one as already read. Its link points to another host, which
    // the page must not offer to open.
    const qint64 older = addNotification(store(), userId, "旧", "b", "https://example.org/",
                                         QDateTime(QDate(2026, 12, 1), QTime(0, 0), Qt::UTC), true);
    const qint64 newer = addNotification(store(), userId, "<b>x</b>", "<i>正文</i>", "/community/threads/5/",
                                         QDateTime(QDate(2026, 12, 2), QTime(0, 0), Qt::UTC));
    show("notifications");
    ASSERT_EQ(table()->rowCount(), 2);
    EXPECT_EQ(table()->item(0, 0)->text(), "未读");
    EXPECT_EQ(table()->item(1, 0)->text(), "已读");
    EXPECT_EQ(table()->item(0, 1)->text(), "<b>x</b>");
    // Qt guesses whether a tooltip is rich text, so the markup has to be escaped there. The cell's
    // own text needs no escaping and stays as the service sent it.
    EXPECT_EQ(table()->item(0, 1)->toolTip(), plainToolTip("<b>x</b>"));
    EXPECT_TRUE(table()->item(0, 1)->toolTip().contains("&lt;b&gt;x&lt;/b&gt;"));
    EXPECT_EQ(table()->item(1, 1)->toolTip(), "旧");
    EXPECT_EQ(child<QPushButton>("CommunityAction")->text(), "查看通知");

    // The unread one: plain body, its link through the opener, then marked read.
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        EXPECT_EQ(dialog.windowTitle(), "<b>x</b>");
        auto* body = dialog.findChild<QLabel*>("NotificationBody");
        EXPECT_EQ(body->textFormat(), Qt::PlainText);
        EXPECT_EQ(body->text(), "<i>正文</i>");
        EXPECT_TRUE(dialog.findChild<QPushButton*>("NotificationRead")->isEnabled());
        dialog.findChild<QPushButton*>("NotificationLink")->click();
        // Following the link must not close the dialog as accepted, or the page would mark the
        // notification read before the user chose to.
        EXPECT_FALSE(dialog.isHidden() && dialog.result() == QDialog::Accepted);
        dialog.findChild<QPushButton*>("NotificationRead")->click();
        return dialog.result();
    });
    activateRow(0);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.front().path(), "/community/threads/5/");
    EXPECT_EQ(posted(QStringLiteral("/api/v1/notifications/%1/read/").arg(newer)), (QList<QJsonObject>{QJsonObject()}));
    EXPECT_EQ(table()->item(0, 0)->text(), "已读");
    // Marking as read is silent: it brings neither a question nor a success box.
    EXPECT_TRUE(prompter.messages.empty());

    // A read one with a foreign link: no link button, "标为已读" disabled, closing sends nothing.
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        EXPECT_EQ(dialog.findChild<QPushButton*>("NotificationLink"), nullptr);
        EXPECT_FALSE(dialog.findChild<QPushButton*>("NotificationRead")->isEnabled());
        return int(QDialog::Rejected);
    });
    activateRow(1);
    EXPECT_EQ(opened.size(), 1);

    // Makes the older one unread again behind the page's back, so that marking all as read has
    // something to change. The page sees it only after the list is loaded again.
    setNotificationRead(store(), older, false);
    show("notifications");
    EXPECT_EQ(table()->item(1, 0)->text(), "未读");
    click("NotificationsReadAll");
    EXPECT_EQ(posted("/api/v1/notifications/read-all/"), (QList<QJsonObject>{QJsonObject()}));
    EXPECT_EQ(table()->item(1, 0)->text(), "已读");
    EXPECT_EQ(service().requestCount(), service().requests().size());
}

TEST_F(CommunityTest, AnIdFromTheServiceStaysOneSegmentOfThePath)
{
    // An id holding "/" or "?" must not turn "mark read" into a request for another address.
    answerWith("/api/v1/notifications/",
               QJsonObject{{"results", QJsonArray{QJsonObject{{"id", "5/x?all=1"},
                                                              {"read_at", QJsonValue()},
                                                              {"title", "t"},
                                                              {"body", "b"},
                                                              {"created_at", "2026-12-02"}}}},
                           {"count", 1},
                           {"next", QJsonValue()}},
               -1);
    show("notifications");
    ASSERT_EQ(table()->rowCount(), 1);
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        dialog.findChild<QPushButton*>("NotificationRead")->click();
        return dialog.result();
    });
    activateRow(0);
    QStringList postedPaths;
    for (const CloudServiceRequest& request : service().requests()) {
        if (request.method == "POST")
            postedPaths << request.path;
    }
    // The id is percent-encoded as one piece: "/" becomes %2F, "?" becomes %3F and "=" becomes
    // %3D. Comparing the whole list also proves that no other POST was sent.
    EXPECT_EQ(postedPaths, QStringList{"/api/v1/notifications/5%2Fx%3Fall%3D1/read/"});
}

// Fills the shipping form of the redeem dialog and presses OK; the dialog's result.
struct ShippingForm {
    QString region;
    QString name;
    QString contact;
    QString address;
};

int fillAndConfirm(QDialog& dialog, const ShippingForm& form)
{
    auto* region = dialog.findChild<QComboBox*>("ShippingRegion");
    // A region the form does not offer makes findText return -1, which clears the selection
    // instead of choosing a wrong one.
    region->setCurrentIndex(region->findText(form.region));
    dialog.findChild<QLineEdit*>("ShippingName")->setText(form.name);
    dialog.findChild<QLineEdit*>("ShippingContact")->setText(form.contact);
    dialog.findChild<QPlainTextEdit*>("ShippingAddress")->setPlainText(form.address);
    // OK runs the dialog's own check. If the form is refused, the dialog stays open with its
    // result still Rejected, so the caller can fill it in again.
    dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    return dialog.result();
}

TEST_F(CommunityTest, TheShippingFormIsCheckedBeforeAnythingIsSent)
{
    // The service's catalogue keeps a product it accepts, so the final redeem can succeed. Only
    // the list answer is altered below.
    loadProducts(store(), QJsonArray{product(7, "physical", 30)});
    // The list names regions the catalogue would refuse: the form offers the codes it can read.
    QJsonObject listed = product(7, "physical", 30);
    // The empty entry between the commas is skipped, while "X" is offered and refused later, when
    // the form is confirmed.
    listed.insert("shipping_regions", "CN,HK,,X");
    answerWith("/api/v1/shop/products/", QJsonObject{{"results", QJsonArray{listed}}, {"count", 1}, {"next", QJsonValue()}});
    setGrowth(100, 0);
    show("shop");
    ASSERT_EQ(table()->rowCount(), 1);
    EXPECT_EQ(table()->item(0, 1)->text(), "实物");

    const QString full(500, QChar(u'路'));
    // The accepted case has to stay last: once the dialog is accepted, its result stays so, and a
    // refused case after it would look accepted.
    const struct {
        ShippingForm form;
        bool accepted;
    } cases[] = {
        {{"X", "林", "139", "路 1 号"}, false}, // not a two-letter region
        {{"CN", "  ", "139", "路 1 号"}, false},
        {{"CN", "林", "", "路 1 号"}, false},
        {{"CN", "林", "139", "   "}, false},
        {{"CN", "林", "139", full + "1"}, false},
        {{"CN", "林", "139", full}, true},
    };
    QStringList regions;
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        auto* region = dialog.findChild<QComboBox*>("ShippingRegion");
        for (int i = 0; i < region->count(); ++i)
            regions << region->itemText(i);
        auto* error = dialog.findChild<QLabel*>("RedeemError");
        for (const auto& [form, accepted] : cases) {
            // Cleared before each try, so an error left by the case before cannot pass for a new
            // one.
            error->clear();
            EXPECT_EQ(fillAndConfirm(dialog, form) == QDialog::Accepted, accepted) << form.address.size();
            EXPECT_EQ(error->text().isEmpty(), accepted);
            if (!accepted) {
                EXPECT_EQ(error->text(), "请填写完整收货信息，地址最多 500 字。");
            }
        }
        EXPECT_EQ(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->text(), "确认兑换 30 积分");
        return dialog.result();
    });
    activateRow(0);
    EXPECT_EQ(regions, (QStringList{"CN", "HK", "X"}));
    const QList<QJsonObject> bodies = posted("/api/v1/shop/products/7/redeem/");
    // Five refused forms and one accepted form make a single request, so the check happens before
    // anything is sent.
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies.front().value("shipping").toObject(),
              (QJsonObject{{"region", "CN"}, {"name", "林"}, {"contact", "139"}, {"address", full}}));
    EXPECT_EQ(prompter.shown(), QStringList{"兑换成功: 订单已创建，可在“我的订单”查看详情。"});
    // A redeemed physical product freezes its 30 points.
    EXPECT_EQ(growth().value("frozen_points").toDouble(), 30);
}

// A redeem whose outcome is unknown keeps its request: the retry sends the same path and body,
// and the service makes one order of it.
TEST_F(CommunityTest, AnUnconfirmedRedeemIsRetriedUnchanged)
{
    loadProducts(store(), QJsonArray{product(7, "space", 30), product(8, "space", 40)});
    setGrowth(100, 0);
    show("shop");
    const QString path = "/api/v1/shop/products/7/redeem/";
    for (const bool dropped : {false, true}) {
        SCOPED_TRACE(dropped ? "answer lost" : "503");
        // Both rounds use the same path, so the log and the messages are emptied to count this
        // round alone.
        service().clearRequests();
        prompter.messages.clear();
        CloudFault fault = CloudFault::on("POST", path);
        if (dropped)
            fault.dropped(-1).times(2); // the order is made, its answer never arrives (nor a resend's)
        else
            fault.answer(503, R"({"detail":"维护中"})");
        service().addFault(fault);
        // A product of kind "space" needs no shipping form here, so accepting the dialog is
        // enough.
        prompter.dialogAnswer = [](QDialog&) { return int(QDialog::Accepted); };
        activateRow(0);
        // Neither a 503 nor a lost answer tells whether the order was made, so the page keeps the
        // request and offers the retry.
        EXPECT_TRUE(page->hasPendingMutation());
        EXPECT_TRUE(child<QPushButton>("CommunityRetry")->isVisibleTo(page.get()));
        EXPECT_FALSE(status().isEmpty());

        // Another redeem before the retry is refused without a request.
        activateRow(1);
        // A new redeem would carry its own key, and letting it through could hide the open
        // question of the first one. The refusal appears in the status line, without a box.
        EXPECT_EQ(status(), "上次请求结果尚未确认，请先点击重试核对，避免重复操作。");
        EXPECT_TRUE(posted("/api/v1/shop/products/8/redeem/").isEmpty());

        click("CommunityRetry");
        const QList<QJsonObject> bodies = posted(path);
        // (A lost answer may also be re-sent once by the network layer itself.)
        ASSERT_GE(bodies.size(), 2);
        // The whole body must match, request_key included, as the key is what lets the service
        // recognise a repeat.
        for (const QJsonObject& body : bodies)
            EXPECT_EQ(body, bodies.front());
        EXPECT_EQ(bodies.at(0).value("expected_points"), QJsonValue(30));
        // Reading the key as a UUID and writing it back must give the same text. A malformed key
        // would turn into the null UUID and fail.
        EXPECT_EQ(QUuid(bodies.at(0).value("request_key").toString()).toString(QUuid::WithoutBraces),
                  bodies.at(0).value("request_key").toString());
        QStringList sentQueries;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.path == path)
                sentQueries << request.query;
        }
        // Builds as many copies of the client's query as there were requests, so a retry must
        // carry it just as the first try did.
        EXPECT_EQ(sentQueries, QStringList(bodies.size(), cloudClientQuery()));
        EXPECT_FALSE(page->hasPendingMutation());
        EXPECT_FALSE(child<QPushButton>("CommunityRetry")->isVisibleTo(page.get()));
        EXPECT_EQ(prompter.shown(), QStringList{"兑换成功: 订单已创建，可在“我的订单”查看详情。"});
    }
    // One order for each redeem, however often it was sent.
    EXPECT_EQ(orderCount(store(), userId), 2);
    // Two orders at 30 points each leave 100 − 60 = 40, even in the round where the request
    // reached the service more than once.
    EXPECT_EQ(growth().value("points").toDouble(), 40);
}

TEST_F(CommunityTest, ARefusedConversionIsShownOnceAndForgotten)
{
    setGrowth(0, 250);
    show("growth");
    service().addFault(CloudFault::on("POST", "/api/v1/growth/convert/")
                           .answer(409, R"({"detail":"<b>x</b> 威望已变化"})"));
    click("GrowthConvert");
    EXPECT_EQ(prompter.messages.front().title, "转换威望");
    // The question comes first and the warning second; the default Yes let the request go out.
    ASSERT_EQ(prompter.messages.size(), 2u);
    EXPECT_EQ(prompter.messages.at(1).icon, PromptIcon::Warning);
    EXPECT_EQ(prompter.messages.at(1).title, "操作未完成");
    // The service's reason comes first, markup untouched, and the page adds its own hint on a new
    // line.
    EXPECT_EQ(prompter.messages.at(1).text, "<b>x</b> 威望已变化\n刷新后请重新确认价格和操作内容。");
    // Unlike a 503, a 409 is a definite answer: nothing is left open, so there is nothing to
    // retry.
    EXPECT_FALSE(page->hasPendingMutation());
    EXPECT_FALSE(child<QPushButton>("CommunityRetry")->isVisibleTo(page.get()));
    // One load for showing the card and one after the refusal, so the user decides again on
    // current numbers.
    EXPECT_EQ(countRequests("/api/v1/auth/me/"), 2); // reloaded

    // Accepted now: the key is sent, two whole blocks become points.
    click("GrowthConvert");
    const QList<QJsonObject> bodies = posted("/api/v1/growth/convert/");
    ASSERT_EQ(bodies.size(), 2);
    // The refused request was forgotten, so the second click is a new action with a key of its
    // own.
    EXPECT_NE(bodies.at(0).value("request_key"), bodies.at(1).value("request_key"));
    // Of 250 reputation, two blocks of 100 become 200 points and 50 remains, too little to enable
    // the button again.
    EXPECT_EQ(growth().value("points").toDouble(), 200);
    EXPECT_EQ(growth().value("convertible_reputation").toDouble(), 50);
    EXPECT_FALSE(child<QPushButton>("GrowthConvert")->isEnabled());
    EXPECT_EQ(prompter.messages.size(), 3u); // the question only; no box on success

    // Declined: nothing is sent.
    setGrowth(0, 100);
    // The card has to be loaded again first: its button is still disabled from the 50 left over,
    // and 100 enables it.
    show("growth");
    prompter.answers.push_back(PromptButton::No);
    click("GrowthConvert");
    // The count stays at the two earlier requests.
    EXPECT_EQ(posted("/api/v1/growth/convert/").size(), 2);
}

TEST_F(CommunityTest, OrderDetailsCancelAndAfterSales)
{
    // Listed newest first: the pending one, the shipped one, the approved one.
    const qint64 approved = addOrder(store(), order("approved"));
    const qint64 shipped = addOrder(store(), order("shipped"));
    const qint64 pending = addOrder(store(), order("pending"));
    show("orders");
    ASSERT_EQ(table()->rowCount(), 3);
    EXPECT_EQ(child<QPushButton>("CommunityAction")->text(), "订单详情");

    // Read-only plain text; only the buttons the order allows.
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        auto* text = dialog.findChild<QPlainTextEdit*>("OrderDetailsText");
        EXPECT_TRUE(text->isReadOnly());
        // The time is shown here exactly as the service wrote it, in UTC, whereas the table
        // converts it to local time.
        EXPECT_TRUE(text->toPlainText().startsWith(QStringLiteral("<b>x</b>\n\n状态：已通过 · 30 积分\n\n订单：%1\n\n物流：SF100\n\n"
                                                                  "收货信息：CN / 林 / 139\n路 1 号\n\n七日内发货\n\n\n\n"
                                                                  "2026-12-01T10:00:00Z · 已下单 n")
                                                       .arg(approved)))
            << text->toPlainText().toStdString();
        EXPECT_EQ(dialog.findChild<QPushButton*>("OrderCancel"), nullptr);
        EXPECT_EQ(dialog.findChild<QPushButton*>("OrderAfterSales"), nullptr);
        EXPECT_NE(dialog.findChild<QPushButton*>("OrderClose"), nullptr);
        return int(QDialog::Rejected);
    });
    // Added first, the approved order is the last of the three rows.
    activateRow(2);
    EXPECT_EQ(prompter.dialogs, QStringList{"CommunityOrderDetails"});

    // Cancel after the question: no key.
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        dialog.findChild<QPushButton*>("OrderCancel")->click();
        return dialog.result();
    });
    activateRow(0);
    EXPECT_EQ(prompter.messages.back().text, "取消待审核订单并释放冻结积分？");
    // An empty body means that no request_key is sent, unlike redeeming, converting or asking for
    // after-sales.
    EXPECT_EQ(posted(QStringLiteral("/api/v1/shop/orders/%1/cancel/").arg(pending)), (QList<QJsonObject>{QJsonObject()}));
    EXPECT_EQ(table()->item(0, 1)->text(), "已取消");

    // After-sales: the reason must hold 5 to 500 characters after trimming.
    const QString longest(500, QChar(u'因'));
    // Each click on the button takes one choice and one text, so three tries need three of both.
    prompter.itemChoices = {"退款", "退款", "退款"};
    // "abcd " has five characters but four once trimmed, and the second text has 501. The third is
    // exactly 500 after its spaces and line break are removed.
    prompter.texts = {QString("abcd "), longest + "x", "  " + longest + "\n"};
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        auto* button = dialog.findChild<QPushButton*>("OrderAfterSales");
        button->click();
        // A refused reason leaves the dialog open, so the same button can be pressed again.
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        button->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        button->click();
        return dialog.result();
    });
    activateRow(1);
    QStringList warnings;
    // The list also holds the question from the cancelled order, so it is filtered by icon.
    for (const MessageRequest& message : prompter.messages) {
        if (message.icon == PromptIcon::Warning)
            warnings << message.title + ": " + message.text;
    }
    EXPECT_EQ(warnings, QStringList(2, "申请售后: 原因须为 5–500 字。"));
    EXPECT_EQ(prompter.items.back().items, (QStringList{"退款", "换货"}));
    EXPECT_EQ(prompter.inputLabels.back(), "说明原因（5–500 字）");
    QList<QJsonObject> bodies = posted(QStringLiteral("/api/v1/shop/orders/%1/after-sales/").arg(shipped));
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies.front().value("kind"), "refund");
    // The trimmed reason is what gets sent, not the text as typed.
    EXPECT_EQ(bodies.front().value("reason"), longest);
    EXPECT_FALSE(bodies.front().value("request_key").toString().isEmpty());

    // Five characters pass too; "换货" is a replacement.
    const qint64 delivered = addOrder(store(), order("completed"));
    show("orders");
    prompter.itemChoices = {"换货"};
    prompter.texts = {QString(" 12345 ")};
    prompter.dialogScripts.push_back([&](QDialog& dialog) {
        dialog.findChild<QPushButton*>("OrderAfterSales")->click();
        return dialog.result();
    });
    activateRow(0); // the newest
    bodies = posted(QStringLiteral("/api/v1/shop/orders/%1/after-sales/").arg(delivered));
    ASSERT_EQ(bodies.size(), 1);
    EXPECT_EQ(bodies.front().value("kind"), "replacement");
    EXPECT_EQ(bodies.front().value("reason"), "12345");

    // A failed details request opens nothing.
    service().addFault(CloudFault::on("GET", QStringLiteral("/api/v1/shop/orders/%1/").arg(delivered))
                           .answer(500, R"({"detail":"坏了"})"));
    // The details are fetched before the dialog is built, so a failed request must leave this
    // count unchanged and put the service's message in the status line.
    const int dialogs = static_cast<int>(prompter.dialogs.size());
    activateRow(0);
    EXPECT_EQ(prompter.dialogs.size(), dialogs);
    EXPECT_EQ(status(), "坏了");
}

// Product pictures are saved inside the page's folder only, whatever the service calls the product.
TEST_F(CommunityTest, ProductPicturesNeverLeaveTheTemporaryFolder)
{
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QByteArray picture = pngBytes(40, 40);
    hostFile(service(), "/api/v1/shop/products/7/image.png", picture);
    hostFile(service(), "/api/v1/shop/products/x/image.png", picture);
    // The three products cover a plain id, an id that points out of the folder, and a picture
    // address where nothing is hosted.
    QJsonObject plain = product("7", "space", 10);
    plain.insert("image_url", "/api/v1/shop/products/7/image.png");
    QJsonObject escaping = product("../x", "space", 10);
    escaping.insert("image_url", "/api/v1/shop/products/x/image.png");
    QJsonObject missing = product("9", "space", 10);
    missing.insert("image_url", "/api/v1/shop/products/9/none.png");
    // Ids and picture addresses the service's own catalogue never gives.
    answerWith("/api/v1/shop/products/",
               QJsonObject{{"results", QJsonArray{plain, escaping, missing}}, {"count", 3}, {"next", QJsonValue()}});
    show("shop");
    ASSERT_EQ(table()->rowCount(), 3);
    EXPECT_FALSE(table()->item(0, 0)->icon().isNull());
    EXPECT_TRUE(table()->item(2, 0)->icon().isNull()); // a failed picture fails nothing else
    // The row is higher than the 56-pixel icon, which leaves room around it.
    EXPECT_EQ(table()->rowHeight(0), 72);
    EXPECT_EQ(table()->iconSize(), QSize(56, 56));

    // Everything the page wrote is a plain file directly in its own folder; the odd id fell back
    // to its row.
    const QDir folder(page->pictureFolder());
    ASSERT_TRUE(folder.exists());
    // The id "../x" sits in row 1 and so becomes "product-row1". There is no "product-9", as a
    // failed download leaves no file behind, and hidden entries are listed so that a stray one
    // would show up.
    EXPECT_EQ(folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
              (QStringList{"product-7", "product-row1"}));
    // The fallback name must be used for reading as well as for writing, or this row would have no
    // icon.
    EXPECT_FALSE(table()->item(1, 0)->icon().isNull());

    // A reset empties the folder and keeps it.
    page->reset();
    // The reset above is the widget's own method, called through the arrow. With a dot it would be
    // the smart pointer's, and the page would be destroyed.
    EXPECT_TRUE(folder.exists());
    EXPECT_TRUE(folder.entryList(QDir::Files).isEmpty());
}

} // namespace
} // namespace orvane::test
