// Asset covers: loaded for the records on screen, four at a time, each on its own worker; kept in
// a small cache; failures keep the placeholder until a refresh; results of another account or a
// closed dialog are never applied.

#include "WorkspaceFixture.h"

#include <QCryptographicHash>
#include <QTest>
#include <QUuid>

namespace orvane::test {
namespace {

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Each case starts signed in as an uploader. The storeCover helpers prepare the works, choosePage
// makes the dialog load them, and the result is read from the requests the service received, the
// thumbnail cache and the images on the cards.
class WorkspaceCovers : public WorkspaceTest {
protected:
    void SetUp() override
    {
        WorkspaceTest::SetUp();
        signInWith(uploader());
    }

    // A work whose current version, an image, has `cover` as its thumbnail; the service fails to
    // send an empty one (404).
    static SeedWork coverWork(const QByteArray& cover)
    {
        SeedWork work;
        work.id = newUuid();
        work.title = "封面 " + work.id.left(4);
        SeedVersion version;
        version.id = newUuid();
        version.kind = "image";
        version.fileName = "cover.png";
        version.bytes = "x";
        // Even a cover meant to fail gets a real 4 x 4 thumbnail here. Without one the client
        // would not ask for it at all, so the failure has to come from the fault rule that
        // storeCover adds.
        version.thumbnail = cover.isEmpty() ? png(4, 4) : cover;
        work.versions = {version};
        return work;
    }

    // Stores the work on `list`; its record as listed, as far as the covers need it.
    QJsonObject storeCover(const QString& list, const SeedWork& work, bool failing = false)
    {
        const QString id = storeWork(list, work);
        // Two ids are enough: coverPath needs the asset id, and the expected query and the cache
        // key also need the version id.
        const QJsonObject record{{"id", id}, {"current_version", QJsonObject{{"id", work.versions.back().id}}}};
        if (failing) {
            // The rule has to outlast a single request: the sign-in and sign-out case loads the
            // same stored cover in two rounds and expects it to fail in both.
            service().addFault(CloudFault::on("GET", coverPath(record))
                                   .answer(404, R"({"detail":"未找到。","code":"not_found"})")
                                   .times(-1));
        }
        return record;
    }
    QJsonObject storeCover(const QString& list, const QByteArray& cover)
    {
        // Empty bytes mark a cover that fails, so the seeded work and the fault rule both follow
        // from the one argument.
        return storeCover(list, coverWork(cover), cover.isEmpty());
    }

    QJsonArray storeCovers(const QString& list, int count)
    {
        QJsonArray records;
        for (int i = 0; i < count; ++i)
            records.append(storeCover(list, png(64, 48)));
        return records;
    }

    // `count` works listed on "mine" whose covers wait under "covers".
    QJsonArray storeHeldCovers(int count)
    {
        const QJsonArray assets = storeCovers("mine", count);
        // One rule for each asset path, set before the page is chosen, so that a worker's request
        // waits at the service until release("covers") and a test can look at the state in
        // between.
        for (const QJsonValue& record : assets)
            service().addFault(CloudFault::on("GET", coverPath(record.toObject())).heldAs("covers"));
        return assets;
    }

    static QString coverPath(const QJsonObject& record)
    {
        // The path stops before the query. The client adds ?version= with the version id, so the
        // fault rules go by this path while coverRequests compares path and query together.
        return "/api/v1/assets/" + record.value("id").toString() + "/files/thumbnail/";
    }

    // The cover requests the service received, "path?query", sorted.
    static QStringList coverRequests()
    {
        QStringList found;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.path.endsWith("/files/thumbnail/"))
                found.push_back(request.path + '?' + request.query);
        }
        // The workers run side by side and their requests arrive in no fixed order, so the lists
        // are compared sorted.
        found.sort();
        return found;
    }

    void waitForCovers()
    {
        // The count is also zero when nothing was started, so choose the page first; a case that
        // expects no covers passes straight through. A failed ASSERT leaves only this helper, and
        // the calling test goes on.
        ASSERT_TRUE(waitFor([&] { return access().thumbnailsRunning() == 0; }));
        QCoreApplication::processEvents();
    }

    // The cover lies one role above the record, which the card keeps under Qt::UserRole. A card
    // without a cover yields a null QImage, which is how the tests tell the two apart.
    QImage cardImage(int row) { return access().gallery()->item(row)->data(Qt::UserRole + 1).value<QImage>(); }
};

TEST_F(WorkspaceCovers, BeforeTheDialogIsShownTheFirstFourLoad)
{
    const QJsonArray assets = storeCovers("mine", 10);
    open();
    // Cleared after opening, so that the comparison below sees just what choosing the page caused.
    service().clearRequests();
    choosePage("mine");
    waitForCovers();

    QStringList expected;
    for (int i = 0; i < 4; ++i) {
        // The expected list takes the first four stored records, so the test relies on the page
        // listing works in the order they were stored.
        const QJsonObject record = assets.at(i).toObject();
        expected.push_back(coverPath(record) + "?version="
                           + record.value("current_version").toObject().value("id").toString());
    }
    expected.sort();
    EXPECT_EQ(coverRequests(), expected);
    EXPECT_EQ(access().thumbnailCache().size(), 4);
    for (int i = 0; i < 10; ++i) {
        // Rows 0 to 3 have a cover and rows 4 to 9 a null image. The table, in contrast, must have
        // an icon in all ten rows.
        EXPECT_EQ(cardImage(i).isNull(), i >= 4) << i;
        EXPECT_FALSE(access().table()->item(i, 0)->icon().isNull()) << i; // cover or placeholder
    }
    EXPECT_EQ(cardImage(0).size(), QSize(64, 48));
}

TEST_F(WorkspaceCovers, VisibleCoversLoadFourAtATimeUntilAllAreThere)
{
    storeHeldCovers(6);
    open();
    dialog_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
    choosePage("mine");
    QListWidget* gallery = access().gallery();
    // A precondition of the counts below: were one of the six cards outside the viewport, its
    // cover would not be due and the total of six would never be reached.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(gallery->visualItemRect(gallery->item(i)).intersects(gallery->viewport()->rect())) << i;

    ASSERT_TRUE(service().waitForHeld("covers", 4));
    // Scrolling and further passes start nothing more while four run.
    dialog_->loadThumbnails();
    QCoreApplication::processEvents();
    EXPECT_EQ(access().thumbnailsRunning(), 4);
    EXPECT_EQ(service().heldCount("covers"), 4);
    EXPECT_EQ(coverRequests().size(), 4);

    // Each applied cover starts the next one.
    service().release("covers");
    // The release lets the four waiting requests go, and the rules of the other two works then
    // hold theirs: 6 - 4 = 2. Asking for both counts at once avoids catching the moment between an
    // applied cover and the next request.
    ASSERT_TRUE(waitFor([&] { return service().heldCount("covers") == 2 && access().thumbnailsRunning() == 2; }));
    EXPECT_EQ(access().thumbnailCache().size(), 4);
    service().release("covers");
    waitForCovers();
    EXPECT_EQ(coverRequests().size(), 6);
    EXPECT_EQ(access().thumbnailCache().size(), 6);
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(cardImage(i).isNull()) << i;
}

TEST_F(WorkspaceCovers, NoCoverIsAskedForWithoutAReadyThumbnailOrOnTheTrash)
{
    SeedWork withoutThumbnail = coverWork(png(8, 8));
    withoutThumbnail.versions.back().thumbnail.clear();
    SeedWork processing = coverWork(png(8, 8));
    processing.versions.back().status = "processing";
    for (const SeedWork& work : {withoutThumbnail, processing, coverWork(png(8, 8)), coverWork(png(8, 8))})
        storeCover("mine", work);
    storeCovers("trash", 2);
    open();
    // Records the service never sends: a version id that is no UUID, a flag as text.
    QJsonArray listed = client_->request("GET", "/api/v1/assets/?scope=mine&page=1").data.value("results").toArray();
    ASSERT_EQ(listed.size(), 4);
    const auto misdescribe = [&](qsizetype row, const char* key, const QJsonValue& value) {
        // QJsonObject and QJsonArray hand out copies, so the changed version has to be put back
        // into the record and the record back into the array.
        QJsonObject record = listed.at(row).toObject();
        QJsonObject version = record.value("current_version").toObject();
        version.insert(key, value);
        record.insert("current_version", version);
        listed.replace(row, record);
    };
    // Rows 0 and 1 lack a ready thumbnail by their stored state; rows 2 and 3 are ordinary works
    // that become unusable only through these two edits.
    misdescribe(2, "id", "v1");
    misdescribe(3, "has_thumbnail", "true");
    service().addFault(CloudFault::on("GET", "/api/v1/assets/").withJsonFields({{"results", listed}}));
    service().clearRequests();
    choosePage("mine");
    waitForCovers();
    EXPECT_EQ(coverRequests(), QStringList());
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(cardImage(i).isNull()) << i;
        // The table shows the placeholder of the kind.
        const QImage icon = access().table()->item(i, 0)->icon().pixmap(QSize(96, 64)).toImage();
        // Images of different formats do not compare equal, so the icon is brought to one fixed
        // format before its pixels are compared.
        EXPECT_EQ(icon.convertToFormat(QImage::Format_ARGB32_Premultiplied),
                  renderCloudAssetPlaceholder("image", QSize(96, 64)))
            << i;
    }

    choosePage("trash");
    waitForCovers();
    EXPECT_EQ(coverRequests(), QStringList());
    EXPECT_TRUE(cardImage(0).isNull());
    EXPECT_TRUE(access().thumbnailCache().isEmpty());
}

TEST_F(WorkspaceCovers, FailedCoversKeepThePlaceholderUntilARefresh)
{
    storeCover("mine", QByteArray());
    // No fault rule applies to this one. The service sends the image, and the client still leaves
    // the placeholder because it does not accept a picture of 9000 x 100.
    storeCover("mine", png(9000, 100));
    open();
    service().clearRequests();
    choosePage("mine");
    waitForCovers();
    EXPECT_EQ(coverRequests().size(), 2);
    EXPECT_EQ(access().status()->text(), "部分封面显示默认图，可继续操作或刷新重试。");
    EXPECT_TRUE(cardImage(0).isNull());
    EXPECT_TRUE(cardImage(1).isNull());
    EXPECT_TRUE(prompter_.messages.empty());

    // Scrolling does not try them again; a refresh does.
    dialog_->loadThumbnails();
    waitForCovers();
    EXPECT_EQ(coverRequests().size(), 2);
    dialog_->handleAction("refresh");
    settle();
    waitForCovers();
    // The requests were not cleared in between: two from the first load and two from the refresh
    // make four.
    EXPECT_EQ(coverRequests().size(), 4);
    EXPECT_EQ(access().status()->text(), "部分封面显示默认图，可继续操作或刷新重试。");
}

// The notice about covers belongs to the session that loaded them: signing out or in through
// the session the main window shares replaces it.
TEST_F(WorkspaceCovers, ASignInOrSignOutElsewhereEndsTheNoticeAboutCovers)
{
    const CloudServiceUser user = addUser();
    storeCover("public", QByteArray());
    struct Case {
        const char* name;
        bool signedInFirst;
        const char* after;
    };
    const Case cases[] = {{"signing in", false, "已连接云服务 · 公共资源"}, {"signing out", true, "已退出账号"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture has signed in already, and the round before may have too, so each round
        // starts from a signed-out client.
        client_->logout();
        if (c.signedInFirst) {
            ASSERT_TRUE(client_->login(user.username, user.password).isSuccess());
        }
        open();
        choosePage("public");
        waitForCovers();
        ASSERT_EQ(access().status()->text(), "部分封面显示默认图，可继续操作或刷新重试。");

        if (c.signedInFirst) {
            client_->logout();
        } else {
            ASSERT_TRUE(client_->login(user.username, user.password).isSuccess());
        }
        settle();
        // The public page can be read with or without an account, so the change of session leaves
        // the page as it is and only the notice goes.
        EXPECT_EQ(dialog_->currentPage(), "public");
        EXPECT_EQ(access().status()->text(), QString::fromUtf8(c.after));
    }
}

TEST_F(WorkspaceCovers, AFullCacheMakesRoomForOneCover)
{
    const QJsonObject record = storeCover("mine", png(16, 16));
    open();
    // This is the dialog's own cache, not a copy, so the fillers take up real places before the
    // page loads its cover.
    QHash<QString, QImage>& cache = access().thumbnailCache();
    QImage filler(2, 2, QImage::Format_RGB32);
    filler.fill(Qt::black);
    for (int i = 0; i < 128; ++i)
        cache.insert(QStringLiteral("held-%1/v").arg(i), filler);
    choosePage("mine");
    waitForCovers();
    EXPECT_EQ(cache.size(), 128);
    // The key joins asset id and version id, so a new version of a work does not find the cover of
    // the old one.
    const QString key = record.value("id").toString() + '/'
                        + record.value("current_version").toObject().value("id").toString();
    EXPECT_EQ(cache.value(key).size(), QSize(16, 16));
    int kept = 0;
    for (auto it = cache.cbegin(); it != cache.cend(); ++it)
        kept += it.key().startsWith("held-") ? 1 : 0;
    // 128 fillers and one new cover make 129, so exactly one filler had to go. Which one is left
    // open.
    EXPECT_EQ(kept, 127);
}

TEST_F(WorkspaceCovers, CoversArrivingForAnotherAccountAreDropped)
{
    storeHeldCovers(2);
    open();
    choosePage("mine");
    ASSERT_TRUE(service().waitForHeld("covers", 2));
    // The account changes while both requests are still held, so their answers can only arrive
    // afterwards.
    signInWith(uploader());
    service().release("covers");
    // The workers must have ended before the checks; otherwise the cache could be empty merely
    // because no answer had come in yet. waitForCovers then handles what they left for this
    // thread.
    QThreadPool::globalInstance()->waitForDone();
    waitForCovers();
    EXPECT_TRUE(access().thumbnailCache().isEmpty());
    for (int i = 0; i < access().gallery()->count(); ++i)
        EXPECT_TRUE(cardImage(i).isNull()) << i;
}

// The workers hold their own client copy and the cancel flag: closing the dialog ends their wait
// without an answer from the service.
TEST_F(WorkspaceCovers, ADestroyedDialogCancelsItsCovers)
{
    storeHeldCovers(3);
    open();
    choosePage("mine");
    ASSERT_TRUE(service().waitForHeld("covers", 3));
    dialog_.reset();
    // The covers are still held at this point, so the pool can only run empty if the workers gave
    // up waiting. Releasing them earlier would let them end by an answer and prove nothing.
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(kTestHangGuardMs));
    // Runs whatever the workers queued for this thread after the dialog was gone; none of it may
    // touch the destroyed dialog.
    QCoreApplication::processEvents();
    service().release("covers");
}

} // namespace
} // namespace orvane::test
