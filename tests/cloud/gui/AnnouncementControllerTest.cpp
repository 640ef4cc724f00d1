// Announcements (offscreen) against the local test cloud service: which records are kept, read
// marks per service and account, failures, the information centre, detail dialogs and the ticker.

#include "cloud/AnnouncementController.h"
#include "cloud/social/CloudCommunityWidget.h"
#include "support/WaitFor.h"
#include "support/FakePrompter.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/ServerSeedsSocial.h"

#include <QDialogButtonBox>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>

namespace orvane::test {
namespace {

// Checks parseAnnouncements, the announcement ticker and AnnouncementController with small records
// made by the helpers below. The parsing and ticker tests work in memory; the tests on the fixture
// talk to the test service through a client. Such a test usually publishes records, refreshes,
// waits for the controller to finish, and then reads the ticker, the centre's widgets or the read
// marks. Marks live in QSettings under a key made of service address and account, so controllers
// made one after another in a test share them. Rejected dialogs are removed by sending the
// deferred deletions before the next lookup.
QString idOf(int n)
{
    // Zero-pads n to twelve decimal digits, so 90 ends the id with 000000000090. Ids therefore
    // sort as text in the order of n, which matters where they are keys of a QJsonObject, since
    // that keeps its keys sorted.
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0'));
}

// Gives a record that passes every check, so a test can alter one field and put the outcome down
// to that field. The id depends on n alone: a second call with another revision is a new revision
// of the same announcement.
QJsonObject record(int n, const QString& revision = QStringLiteral("r1"))
{
    return QJsonObject{{"id", idOf(n)}, {"revision", revision}, {"title", QStringLiteral("公告 %1").arg(n)},
                       {"body", QStringLiteral("正文 %1").arg(n)}, {"url", ""}};
}

QStringList idsOf(const QJsonArray& records)
{
    QStringList ids;
    for (const QJsonValue& value : records)
        ids << value.toObject().value("id").toString();
    return ids;
}

// Ten of the entries placed before record 2 must be dropped without using up the limit of ten.
// Counting raw entries instead would stop within the broken ones and keep record 1 alone.
TEST(AnnouncementParsing, TheFirstTenValidRecordsAreKept)
{
    QJsonArray results;
    results.append(QJsonObject{{"id", "not-a-uuid"}, {"revision", "1"}, {"title", "x"}});
    results.append(record(1));
    results.append(record(1, "r2")); // the same id again
    // QUuid can parse the braced form too, so this record checks that an id is taken only in its
    // plain form.
    QJsonObject braces = record(90);
    braces["id"] = "{" + idOf(90) + "}";
    results.append(braces);
    // Each pair spoils one field of a good record. The lengths 129, 501 and 65,537 are one past
    // the limits that the next test accepts, a title of spaces counts as empty, and the id 5 is a
    // number instead of a string.
    const std::pair<const char*, QJsonValue> breaks[] = {
        {"revision", ""},  {"revision", QString(129, 'r')}, {"title", "   "},
        {"title", QString(501, 't')}, {"body", QString(65'537, 'b')}, {"id", 5},
    };
    int n = 100;
    for (const auto& [key, value] : breaks) {
        // Ids 101 to 106 are used nowhere else in the input, so none of these records can be
        // dropped as a duplicate; the spoilt field has to be the reason.
        QJsonObject broken = record(++n);
        broken[QString::fromLatin1(key)] = value;
        results.append(broken);
    }
    results.append(42);
    // With record 1 this makes fifteen valid records, so 11 to 15 fall past the limit and the
    // expected list ends at 10.
    for (int i = 2; i <= 15; ++i)
        results.append(record(i));

    const QJsonArray kept = parseAnnouncements(results);
    QStringList expected;
    for (int i = 1; i <= 10; ++i)
        expected << idOf(i);
    EXPECT_EQ(idsOf(kept), expected);
    // Of two records with one id the first is kept: r1 stays and the later r2 is ignored.
    EXPECT_EQ(kept[0].toObject().value("revision"), "r1");
}

TEST(AnnouncementParsing, LimitsAreInclusiveAndFieldsAreCleaned)
{
    QJsonObject edge = record(1, QString(128, 'r'));
    // With two spaces in front and a newline behind, the raw title has 503 characters. It is
    // accepted only if the limit of 500 is applied after trimming.
    edge["title"] = "  " + QString(500, 't') + "\n";
    edge["body"] = QString(65'536, 'b');
    QJsonObject numericBody = record(2);
    // A body of the wrong type becomes an empty string and the record stays, unlike a bad title or
    // id, which drops the whole record.
    numericBody["body"] = 7;
    numericBody["extra"] = "dropped";
    const QJsonArray kept = parseAnnouncements({edge, numericBody});
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].toObject().value("title").toString(), QString(500, 't'));
    EXPECT_EQ(kept[1].toObject().value("body"), "");
    // QJsonObject returns its keys sorted, so this one comparison shows that the five known fields
    // are there and that the extra one is gone.
    EXPECT_EQ(kept[1].toObject().keys(), (QStringList{"body", "id", "revision", "title", "url"}));

    struct Case {
        QJsonValue url;
        QString kept;
    };
    // An address is kept when it is https, names a host and carries no user part; query and
    // fragment survive. A refused address empties the url field but does not drop the record.
    const Case cases[] = {
        {"https://example.invalid/news?id=1#top", "https://example.invalid/news?id=1#top"},
        {"http://example.invalid/news", ""},
        {"https://user:pw@example.invalid/", ""},
        {"https://user@example.invalid/", ""},
        {"https:///news", ""},
        {"javascript:alert(1)", ""},
        {"//example.invalid/news", ""},
        {"https://exa mple.invalid/", ""},
        {12, ""},
    };
    for (const Case& c : cases) {
        QJsonObject withUrl = record(3);
        withUrl["url"] = c.url;
        EXPECT_EQ(parseAnnouncements({withUrl})[0].toObject().value("url").toString(), c.kept)
            << c.url.toVariant().toString().toStdString();
    }
}

// Holds what a controller is constructed with: a shared client of the test service and the window
// under which the tests look for dialogs. A test can make several controllers in turn to imitate
// restarts of the program.
class Announcements : public CloudServiceTest {
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        client = std::shared_ptr<CloudClient>(makeClient());
        window = std::make_unique<QWidget>();
    }
    // Destroys the window and the widgets under it while the fixture still holds the client.
    void TearDown() override { window.reset(); }

    AnnouncementController* make() { return new AnnouncementController(client, window.get()); }
    static void publish(const QJsonArray& records)
    {
        service().server().publishAnnouncements(records);
    }
    // Waits for the end of the fetch, not for its success: a failed refresh also turns
    // isRefreshing false, so callers check the outcome themselves. The wait spares them from
    // reading the state before the answer has arrived.
    static void refreshNow(AnnouncementController& controller)
    {
        controller.refresh();
        ASSERT_TRUE(waitFor([&] { return !controller.isRefreshing(); }));
    }
    // Needs an open centre, because centre() is null once the dialog has been closed and deleted.
    static QStringList listTexts(const AnnouncementController& controller)
    {
        QStringList texts;
        auto* list = controller.centre()->findChild<QListWidget*>("AnnouncementList");
        for (int i = 0; i < list->count(); ++i)
            texts << list->item(i)->text();
        return texts;
    }
    static QString statusText(const AnnouncementController& controller)
    {
        return controller.centre()->findChild<QLabel*>("AnnouncementStatus")->text();
    }
    // Opens the detail of a record and closes it again.
    void readDetail(AnnouncementController& controller, const QJsonObject& shown)
    {
        controller.showDetail(shown);
        const QList<QDialog*> details = window->findChildren<QDialog*>("AnnouncementDetail");
        // Exactly one detail may exist here, so a dialog left over from an earlier call would fail
        // the test.
        ASSERT_EQ(details.size(), 1);
        details[0]->reject();
        // Carries out the pending deletion now. The rejected dialog would otherwise still be found
        // under the window by the next call.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    std::shared_ptr<CloudClient> client;
    std::unique_ptr<QWidget> window;
};

TEST_F(Announcements, ReadMarksLiveUnderTheServiceAndAccountAndANewRevisionIsUnread)
{
    publish({record(1), record(2)});
    AnnouncementController* controller = make();
    // The key joins the encoded service address and the account, 0 while signed out. Encoding
    // matters because a slash separates groups in a QSettings key. QString::arg replaces the
    // lowest-numbered marker only, here %1, so the %2F and %3A sequences stay as they are.
    EXPECT_EQ(controller->readMarksKey(),
              QStringLiteral("Announcements/v1/http%3A%2F%2F127.0.0.1%3A%1/0/read").arg(service().port()));
    auto* timer = controller->findChild<QTimer*>("AnnouncementPollTimer");
    ASSERT_NE(timer, nullptr);
    // The interval is 60 seconds in milliseconds. The timer must already run after construction,
    // before a refresh or the opening of the centre.
    EXPECT_EQ(timer->interval(), 60'000);
    EXPECT_EQ(timer->timerType(), Qt::PreciseTimer);
    EXPECT_TRUE(timer->isActive());

    AnnouncementTicker* ticker = controller->createTicker(window.get());
    refreshNow(*controller);
    EXPECT_EQ(idsOf(ticker->items()), (QStringList{idOf(1), idOf(2)}));
    EXPECT_FALSE(ticker->isHidden());

    readDetail(*controller, controller->items()[0].toObject());
    EXPECT_EQ(controller->readMarks(), (QJsonObject{{idOf(1), "r1"}}));
    // The mark is in the settings as soon as the detail has been read, as a compact JSON object
    // from id to revision. The later controller depends on this, since the first one still exists
    // when it is made.
    EXPECT_EQ(QSettings().value(controller->readMarksKey()).toByteArray(),
              QJsonDocument(QJsonObject{{idOf(1), "r1"}}).toJson(QJsonDocument::Compact));
    EXPECT_EQ(idsOf(ticker->items()), QStringList{idOf(2)});
    readDetail(*controller, controller->items()[1].toObject());
    EXPECT_TRUE(ticker->isHidden());

    // Another start reads the marks back; a new revision brings the record back to the ticker.
    AnnouncementController* later = make();
    AnnouncementTicker* laterTicker = later->createTicker(window.get());
    publish({record(1, "r2"), record(2)});
    refreshNow(*later);
    // The stored mark for record 1 says r1 while the service now sends r2, so it is unread again.
    // Record 2 still matches its mark and stays out of the ticker.
    EXPECT_EQ(idsOf(laterTicker->items()), QStringList{idOf(1)});

    // Another account has marks of its own; signing in switches to them.
    const qint64 user = signIn(*client);
    refreshNow(*later);
    EXPECT_EQ(later->account(), user);
    EXPECT_TRUE(later->readMarks().isEmpty());
    EXPECT_EQ(idsOf(laterTicker->items()), (QStringList{idOf(1), idOf(2)}));
    EXPECT_TRUE(later->readMarksKey().endsWith(QStringLiteral("/%1/read").arg(user)));

    // A detail opened for one account marks nothing once another is current.
    later->markRead(idOf(2), "r1", 0);
    // The last argument of markRead is the account the detail was opened for. It was 0 here, but
    // the signed-in user is current by now, so the call must change nothing.
    EXPECT_TRUE(later->readMarks().isEmpty());

    // The same account on another service address starts unread too.
    auto other = std::make_shared<CloudClient>(QStringLiteral("http://localhost:%1").arg(service().port()), nullptr);
    AnnouncementController* elsewhere = new AnnouncementController(other, window.get());
    EXPECT_NE(elsewhere->readMarksKey(), controller->readMarksKey());
    EXPECT_TRUE(elsewhere->readMarks().isEmpty());
}

// The program signed out and pointed at another service: that service's records and read marks,
// also when a fetch from the former one answers after the change.
TEST_F(Announcements, AnotherServiceAddressHasItsOwnRecordsAndReadMarks)
{
    TestCloudService other;
    ASSERT_TRUE(other.isListening()) << other.errorString().toStdString();
    publish({record(1), record(2)});
    other.server().publishAnnouncements(QJsonArray{record(3)});
    AnnouncementController* controller = make();
    AnnouncementTicker* ticker = controller->createTicker(window.get());
    refreshNow(*controller);
    readDetail(*controller, controller->items()[0].toObject());
    ASSERT_EQ(controller->readMarks(), (QJsonObject{{idOf(1), "r1"}}));
    // Taken before the address changes, because readMarksKey follows the client's current address
    // and would later give the other service's key.
    const QString formerKey = controller->readMarksKey();

    // Holding the answer keeps the fetch under way while the address is changed, so a late reply
    // from the former service is certain to occur.
    service().addFault(CloudFault::on("GET", "/api/v1/announcements/").heldAs("former"));
    controller->refresh();
    ASSERT_TRUE(service().waitForHeld("former"));
    ASSERT_EQ(client->setServiceAddress(other.baseAddress()), QString());
    service().release("former");
    // The test does not call refresh again: the controller has to fetch from the new address by
    // itself. Using the late answer would show records 1 and 2 instead of 3.
    ASSERT_TRUE(waitFor([&] { return idsOf(ticker->items()) == QStringList{idOf(3)}; }))
        << idsOf(ticker->items()).join('|').toStdString();
    EXPECT_TRUE(controller->readMarks().isEmpty());
    EXPECT_EQ(controller->readMarksKey(),
              QStringLiteral("Announcements/v1/http%3A%2F%2F127.0.0.1%3A%1/0/read").arg(other.port()));
    // Changing the address leaves the former service's stored marks untouched.
    EXPECT_EQ(QSettings().value(formerKey).toByteArray(),
              QJsonDocument(QJsonObject{{idOf(1), "r1"}}).toJson(QJsonDocument::Compact));
}

TEST_F(Announcements, AtTheMarkLimitTheFirstIdGoesForANewOne)
{
    QJsonObject marks;
    for (int i = 1; i <= 1000; ++i)
        marks.insert(idOf(i), "r1");
    // This controller only supplies the key. It read its marks before the thousand were stored, so
    // a second controller is made to load them.
    AnnouncementController* probe = make();
    QSettings().setValue(probe->readMarksKey(), QJsonDocument(marks).toJson(QJsonDocument::Compact));
    AnnouncementController* controller = make();
    ASSERT_EQ(controller->readMarks().size(), 1000);

    controller->markRead(idOf(500), "r2", 0); // already there: nothing is dropped
    EXPECT_EQ(controller->readMarks().size(), 1000);
    EXPECT_TRUE(controller->readMarks().contains(idOf(1)));
    // A new id would make 1001 marks, so one has to go. It is the first key in sorted order, that
    // of record 1, whatever the age of the mark.
    controller->markRead(idOf(2000), "r1", 0);
    EXPECT_EQ(controller->readMarks().size(), 1000);
    EXPECT_FALSE(controller->readMarks().contains(idOf(1)));
    EXPECT_TRUE(controller->readMarks().contains(idOf(2000)));

    // Unreadable stored marks count as none.
    QSettings().setValue(probe->readMarksKey(), QByteArray("[1,2]"));
    // The stored bytes are valid JSON but an array, and marks have to be an object. A new
    // controller is needed because marks are loaded when it is made.
    EXPECT_TRUE(make()->readMarks().isEmpty());
}

TEST_F(Announcements, AFailedRefreshKeepsTheListAndSaysWhy)
{
    publish({record(1)});
    AnnouncementController* controller = make();
    AnnouncementTicker* ticker = controller->createTicker(window.get());
    controller->showCenter();
    // Opening the centre starts a fetch of its own, so only the wait is needed here.
    ASSERT_TRUE(waitFor([&] { return !controller->isRefreshing(); }));
    EXPECT_EQ(listTexts(*controller), QStringList{"[未读] 公告 1"});
    EXPECT_EQ(statusText(*controller), "查看详情后标为已读；已读公告仍可在这里查看。");

    service().addFault(CloudFault::on("GET", "/api/v1/announcements/").answer(503, R"({"detail":"维护中"})"));
    refreshNow(*controller);
    EXPECT_EQ(listTexts(*controller), QStringList{"[未读] 公告 1"});
    EXPECT_EQ(idsOf(ticker->items()), QStringList{idOf(1)});
    EXPECT_EQ(statusText(*controller), "暂时无法刷新：" + controller->refreshError());
    EXPECT_EQ(controller->refreshError(), "维护中");

    // A 200 answer with the wrong shape counts as a failed refresh. It must not pass for an empty
    // list, which would clear the record shown so far.
    service().addFault(CloudFault::on("GET", "/api/v1/announcements/").answer(200, R"({"items":[]})"));
    refreshNow(*controller);
    EXPECT_EQ(statusText(*controller), "暂时无法刷新：公告数据格式无效。");
    EXPECT_EQ(controller->items().size(), 1);

    // The language switch relabels the list and the status line at once, not the window.
    controller->setEnglish(true);
    EXPECT_EQ(listTexts(*controller), QStringList{"[Unread] 公告 1"});
    // Only the text around the error is translated; the error itself keeps the wording it had when
    // the refresh failed.
    EXPECT_EQ(statusText(*controller), "Refresh unavailable: 公告数据格式无效。");
    EXPECT_EQ(controller->centre()->windowTitle(), "信息公告");

    // A valid answer without records does clear the list and hides the ticker, in contrast to the
    // failures above.
    publish({});
    refreshNow(*controller);
    EXPECT_EQ(statusText(*controller), "No announcements. Checks every 60 seconds.");
    EXPECT_TRUE(ticker->isHidden());
}

// The notifications tab loads the signed-in account's notifications; the centre stays open while
// that request runs, and the tab's boxes go through the controller's prompter.
TEST_F(Announcements, TheNotificationsTabLoadsWithTheCentreBusy)
{
    const qint64 user = signIn(*client);
    addNotification(service().server(), user, "<b>x</b>", "b");
    FakePrompter prompter;
    AnnouncementController* controller = make();
    // The return type is spelled out so that the lambda returns a reference; a deduced type would
    // be a copy, and the dialogs recorded there would be missing from the local prompter.
    controller->prompter = [&prompter]() -> Prompter& { return prompter; };
    controller->showCenter();
    ASSERT_TRUE(waitFor([&] { return !controller->isRefreshing(); }));
    InformationDialog* centre = controller->centre();
    auto* community = centre->findChild<CloudCommunityWidget*>();
    ASSERT_NE(community, nullptr);

    service().addFault(CloudFault::on("GET", "/api/v1/notifications/").heldAs("notifications"));
    centre->findChild<QTabWidget*>()->setCurrentIndex(1);
    ASSERT_TRUE(service().waitForHeld("notifications"));
    EXPECT_TRUE(community->isBusy());
    // QWidget::close returns false when the close event is refused, which is expected while the
    // held request keeps the community widget busy.
    EXPECT_FALSE(centre->close());
    service().release("notifications");
    ASSERT_TRUE(waitFor([&] { return !community->isBusy(); }));
    EXPECT_EQ(community->currentSection(), "notifications");
    auto* table = community->findChild<QTableWidget*>("CommunityTable");
    ASSERT_EQ(table->rowCount(), 1);
    // The markup arrives in the cell unchanged, as literal text.
    EXPECT_EQ(table->item(0, 1)->text(), "<b>x</b>");

    table->setCurrentCell(0, 0);
    community->findChild<QPushButton*>("CommunityAction")->click();
    EXPECT_EQ(prompter.dialogs, QStringList{"CommunityNotification"});
    EXPECT_TRUE(centre->close());
}

TEST_F(Announcements, OneCentreFetchesOnEveryOpeningAndHostsTheNotifications)
{
    publish({record(1)});
    AnnouncementController* controller = make();
    controller->showCenter();
    ASSERT_TRUE(waitFor([&] { return !controller->isRefreshing(); }));
    InformationDialog* centre = controller->centre();
    ASSERT_NE(centre, nullptr);
    EXPECT_EQ(centre->objectName(), "InformationAnnouncements");
    EXPECT_EQ(centre->size(), QSize(760, 520));
    EXPECT_FALSE(centre->isModal());
    // The first opening has already fetched, so the second is measured as an increase of one over
    // this count.
    const int fetches = countRequests("/api/v1/announcements/");
    controller->showCenter();
    ASSERT_TRUE(waitFor([&] { return !controller->isRefreshing(); }));
    EXPECT_EQ(controller->centre(), centre);
    EXPECT_EQ(window->findChildren<InformationDialog*>().size(), 1);
    EXPECT_EQ(countRequests("/api/v1/announcements/"), fetches + 1);

    // The notifications tab: its section, and no closing while its request runs.
    auto* tabs = centre->findChild<QTabWidget*>();
    auto* community = centre->findChild<CloudCommunityWidget*>();
    ASSERT_NE(community, nullptr);
    EXPECT_EQ(tabs->tabText(1), "消息通知");
    tabs->setCurrentIndex(1);
    EXPECT_EQ(community->currentSection(), "notifications");
    community->showSection("shop");
    // Reports the busy state by hand, so the refusal to close can be checked without holding a
    // request.
    community->busyChanged(true);
    centre->reject();
    EXPECT_FALSE(centre->close());
    // Lets queued events run, so that a close that was merely postponed would show in the next
    // checks.
    QCoreApplication::processEvents();
    ASSERT_EQ(controller->centre(), centre);
    EXPECT_TRUE(centre->isVisible());
    community->busyChanged(false);
    centre->reject();
    // The rejected centre is deleted later, not at once; sending the deletion now lets the
    // controller's pointer be seen to become null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(controller->centre(), nullptr);

    // Refresh and view buttons of a new centre.
    controller->showCenter();
    ASSERT_TRUE(waitFor([&] { return !controller->isRefreshing(); }));
    auto* list = controller->centre()->findChild<QListWidget*>("AnnouncementList");
    list->setCurrentRow(0);
    controller->centre()->findChild<QPushButton*>("AnnouncementViewDetail")->click();
    QWidget* detail = nullptr;
    for (QWidget* widget : controller->centre()->findChildren<QWidget*>("AnnouncementDetail"))
        detail = widget;
    ASSERT_NE(detail, nullptr);
    // With the centre open, the detail belongs to the centre and not directly to the window.
    EXPECT_EQ(detail->parentWidget(), controller->centre());
}

TEST_F(Announcements, TheDetailShowsPlainTextAndOffersOnlySafePages)
{
    AnnouncementController* controller = make();
    QJsonObject withPage = record(1);
    withPage["title"] = "<b>标题</b>";
    withPage["body"] = "<i>正文</i>";
    withPage["url"] = "https://example.invalid/news";
    for (const bool page : {true, false}) {
        // The record passes through the parser first, as fetched ones do, so the page button
        // depends on the address the parser kept.
        const QJsonObject shown = parseAnnouncements({page ? withPage : record(2)})[0].toObject();
        controller->showDetail(shown);
        QDialog* detail = window->findChildren<QDialog*>("AnnouncementDetail").last();
        EXPECT_EQ(detail->windowTitle(), shown.value("title").toString());
        EXPECT_EQ(detail->windowModality(), Qt::WindowModal);
        EXPECT_EQ(detail->findChild<QTextEdit*>("AnnouncementBody")->toPlainText(), shown.value("body").toString());
        for (QLabel* label : detail->findChildren<QLabel*>())
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(detail->findChild<QPushButton*>("AnnouncementOpenPage") != nullptr, page);
        detail->reject();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Showing the two details, ids 1 and 2, left one mark each although nothing was fetched.
    EXPECT_EQ(controller->readMarks().size(), 2);
}

TEST_F(Announcements, AFetchOverlappingASignInIsDroppedAndRepeated)
{
    publish({record(1)});
    AnnouncementController* controller = make();
    // The held fetch starts signed out and is answered after the sign-in, so its answer belongs to
    // the former account.
    service().addFault(CloudFault::on("GET", "/api/v1/announcements/").heldAs("fetch"));
    controller->refresh();
    ASSERT_TRUE(waitFor([] { return service().heldCount("fetch") > 0; }));
    const qint64 user = signIn(*client);
    service().release("fetch");
    // At least two requests must have been made: the dropped one and its repetition for the new
    // account.
    ASSERT_TRUE(waitFor([&] { return countRequests("/api/v1/announcements/") >= 2 && !controller->isRefreshing(); }));
    ASSERT_TRUE(waitFor([&] { return controller->items().size() == 1; }));
    EXPECT_EQ(controller->account(), user);
}

TEST(AnnouncementTickerMotion, FortyEightPixelsASecondAndNoJumpAfterAStall)
{
    AnnouncementTicker ticker;
    ticker.resize(200, 22);
    QJsonArray items;
    items.append(record(1));
    items.append(record(2));
    ticker.setItems(items);
    EXPECT_EQ(ticker.objectName(), "WorkbenchAnnouncementTicker");
    EXPECT_EQ(ticker.height(), 22);
    // A title starts at the right edge, so the first offset equals the width of 200.
    EXPECT_DOUBLE_EQ(ticker.offset(), 200.0);
    EXPECT_EQ(ticker.text(), "公告 1");
    ticker.advance(1000); // counts as 200 ms
    // The step is capped at 200 ms, and 0.2 s at 48 pixels a second is 9.6. Uncapped, the title
    // would have jumped 48 pixels.
    EXPECT_DOUBLE_EQ(ticker.offset(), 200.0 - 9.6);
    ticker.advance(125);
    // A step below the cap counts in full: 0.125 s times 48 is 6 pixels.
    EXPECT_DOUBLE_EQ(ticker.offset(), 200.0 - 9.6 - 6.0);

    // Past its own width the title gives way to the next, entering from the right.
    const int width = ticker.fontMetrics().horizontalAdvance("公告 1");
    // Advances by 9.6 pixels a time until the first title has left on the left side and the index
    // moves on.
    while (ticker.index() == 0)
        ticker.advance(200);
    EXPECT_EQ(ticker.index(), 1);
    EXPECT_DOUBLE_EQ(ticker.offset(), 200.0);
    EXPECT_EQ(ticker.text(), "公告 2");
    EXPECT_GT(width, 0);

    std::vector<QString> clicked;
    ticker.clickedHandler = [&](const QJsonObject& shown) { clicked.push_back(shown.value("id").toString()); };
    ticker.click();
    EXPECT_EQ(clicked, std::vector<QString>{idOf(2)});

    ticker.setItems({});
    EXPECT_TRUE(ticker.isHidden());
    ticker.click();
    // With no items there is nothing to hand over, so the click must not call the handler and the
    // count stays at one.
    EXPECT_EQ(clicked.size(), 1u);
}

} // namespace
} // namespace orvane::test
