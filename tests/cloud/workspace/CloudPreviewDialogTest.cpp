// The preview player: project preview documents with inline frames and with frame pages from the
// test service, images, painting and playback.

#include "cloud/workspace/CloudPreviewDialog.h"
#include "model/ProjectLimits.h"

#include "support/NamedChild.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>

namespace orvane {

// Lets the tests read the player's inner state and step it by hand. It holds a reference, so it
// must not outlive the dialog; the fixture's access() makes a new one for each use.
class CloudPreviewTestAccess {
public:
    explicit CloudPreviewTestAccess(CloudPreviewDialog& dialog) : d(dialog) {}

    int interval() const { return d.frameTimer_->interval(); }
    bool ticking() const { return d.frameTimer_->isActive(); }
    const std::vector<PreviewLamp>& lamps() const { return d.lamps_; }
    QByteArray frameBytes() const { return d.frameBytes_; }
    bool pageRequestRunning() const { return d.pageRequestRunning_; }
    // Moves on by one frame without the timer, which keeps the playback tests free of real time.
    void tick() { d.advanceFrame(); }

private:
    CloudPreviewDialog& d;
};

namespace test {
namespace {

const QString kAsset = QStringLiteral("7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6");
const QString kVersion = QStringLiteral("0a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3");
const QString kFramesUrl = QStringLiteral("/api/v1/assets/") + kAsset + QStringLiteral("/frames/");

QJsonObject lamp(const QString& id, double x, double y, const QJsonArray& rgb = {10, 20, 30}, double radius = 2)
{
    return QJsonObject{{"id", id}, {"x", x}, {"y", y}, {"radius", radius}, {"rgb", rgb}};
}

QJsonArray twoLamps()
{
    return QJsonArray{lamp("a", 0, 0), lamp("b", 100, 0)};
}

// A frame of one colour for `slots` slots, base64.
QString frame(int slots, char value)
{
    // A frame has three bytes per slot: frame(2, 1) is six bytes of value 1 before the encoding.
    return QString::fromLatin1(QByteArray(3 * slots, value).toBase64());
}

// Frame i is filled with the byte i, so the bytes on display tell which frame is shown. The values
// repeat after 256 frames.
QJsonObject inlinePattern(double fps, int frames, const QJsonArray& slotIds = {"a"})
{
    QJsonArray texts;
    for (int i = 0; i < frames; ++i)
        texts.append(frame(static_cast<int>(slotIds.size()), static_cast<char>(i)));
    return QJsonObject{{"name", "p"}, {"fps", fps}, {"lamp_ids_by_slot", slotIds}, {"frames_rgb_base64", texts}};
}

QJsonObject schema1(const QJsonArray& patterns, const QJsonArray& lamps = twoLamps())
{
    return QJsonObject{{"preview_schema", 1}, {"lamps", lamps}, {"patterns", patterns}};
}

// Holds no frames, just their number and how many make a page. The player has to work out from
// these two which page to ask for.
QJsonObject pagedPattern(int frameCount, int perPage)
{
    return QJsonObject{{"name", "paged"}, {"fps", 30}, {"frame_count", frameCount}, {"frames_per_page", perPage}};
}

// Two slots for two lamps, so a frame of these previews has six bytes.
QJsonObject schema2(const QJsonArray& patterns, const QString& framesUrl = kFramesUrl)
{
    return QJsonObject{{"preview_schema", 2},     {"lamps", twoLamps()},
                       {"patterns", patterns},    {"lamp_ids_by_slot", QJsonArray{"a", "b"}},
                       {"frames_url", framesUrl}, {"version_id", kVersion}};
}

class CloudPreview : public CloudServiceTest {
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        ASSERT_TRUE(folder_.isValid());
        client_ = std::shared_ptr<CloudClient>(makeClient());
        userId_ = signIn(*client_);
        dialog_ = std::make_unique<CloudPreviewDialog>();
        // Needed for paged previews alone; those with inline frames load without asking the
        // service.
        dialog_->client = client_;
    }

    void TearDown() override
    {
        // The order matters: the dialog goes first so that it starts nothing new, then jobs still
        // in the global pool run to their end, and the service is taken down last.
        dialog_.reset();
        QThreadPool::globalInstance()->waitForDone();
        CloudServiceTest::TearDown();
    }

    QString write(const QJsonObject& document)
    {
        // The counter gives each document a file of its own. The QFile is closed when write()
        // returns, so the content is on the disk before a load reads it.
        const QString path = folder_.filePath(QStringLiteral("preview-%1.json").arg(++files_));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(document).toJson(QJsonDocument::Compact));
        return path;
    }

    // The load's error text; empty when it loaded.
    QString load(const QJsonObject& document)
    {
        QString error;
        const bool loaded = dialog_->loadProjectPreview(write(document), &error);
        // A load must either succeed without a text or fail with one. An empty result means that
        // the document was accepted; a fault in one of its patterns does not fail the load but
        // shows in info().
        EXPECT_EQ(loaded, error.isEmpty());
        return error;
    }

    // The signed-in user's work with a paged preview of two lamps, its pages in the server's store.
    void servePages(int frameCount, int pageSize, const QJsonArray& durations = {})
    {
        // The work belongs to the signed-in user. The pages are put into the store with a count
        // and size of their own, so a test can make them differ from what the preview document
        // claims.
        SeedWork work;
        work.id = kAsset;
        work.ownerId = userId_;
        SeedVersion version;
        version.id = kVersion;
        work.versions = {version};
        putWork(service().server(), work);
        putFramePages(service().server(), kVersion, frameCount, pageSize, 2, durations);
    }

    static QStringList frameRequests()
    {
        // Covers the whole test, since the list is not cleared between loads; value(1) is
        // therefore the second page asked for since the start.
        QStringList found;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.path.endsWith(QLatin1String("/frames/")))
                found.push_back(request.path + '?' + request.query);
        }
        return found;
    }

    void settle()
    {
        // A page may be answered at once or not asked for at all; both end this wait. The events
        // still queued are then handled, so the labels are up to date.
        ASSERT_TRUE(waitFor([&] { return !access().pageRequestRunning(); }));
        QCoreApplication::processEvents();
    }

    CloudPreviewTestAccess access() { return CloudPreviewTestAccess(*dialog_); }
    QString info() { return namedChild<QLabel>(*dialog_, "CloudPreviewInfo")->text(); }
    QPushButton* play() { return namedChild<QPushButton>(*dialog_, "CloudPreviewPlay"); }
    QSlider* slider() { return namedChild<QSlider>(*dialog_, "CloudPreviewPosition"); }
    QComboBox* chooser() { return namedChild<QComboBox>(*dialog_, "CloudPreviewPattern"); }

    // Draws the canvas into an image, so no window is needed. A new QImage has undefined content,
    // which means that the background has to come from paintCanvas too.
    QImage paint(int width, int height)
    {
        QImage image(width, height, QImage::Format_ARGB32);
        QPainter painter(&image);
        dialog_->paintCanvas(painter, QRect(0, 0, width, height));
        return image;
    }

    QTemporaryDir folder_;
    int files_ = 0;
    qint64 userId_ = 0;
    std::shared_ptr<CloudClient> client_;
    std::unique_ptr<CloudPreviewDialog> dialog_;
};

TEST_F(CloudPreview, FrameRateSetsTheIntervalWithinOneTo120)
{
    // The interval is 1000 / fps in milliseconds, rounded to the nearest: 1000 / 7 = 142.86 gives
    // 143 and 1000 / 120 = 8.33 gives 8. Both ends of the range, 1 and 120, are accepted.
    const std::pair<double, int> accepted[] = {{120, 8}, {1, 1000}, {30, 33}, {7, 143}};
    for (const auto& [fps, interval] : accepted) {
        ASSERT_EQ(load(schema1({inlinePattern(fps, 3)})), "") << fps;
        EXPECT_EQ(access().interval(), interval) << fps;
        EXPECT_TRUE(play()->isEnabled()) << fps;
        // The first number counts the lamps, 2, although the pattern covers one slot. The last is
        // the index of the final frame, so three frames end at 2.
        EXPECT_EQ(info(), QStringLiteral("2 灯 · 帧 0 / 2 · %1 FPS").arg(fps)) << fps;
    }
    // The document still loads with such a rate; the pattern alone is refused, and the reason
    // stands in the info line.
    for (const double fps : {0.5, 121.0, 0.0}) {
        ASSERT_EQ(load(schema1({inlinePattern(fps, 3)})), "") << fps;
        EXPECT_EQ(info(), "帧率或帧规模无效。") << fps;
        EXPECT_FALSE(play()->isEnabled()) << fps;
    }
}

TEST_F(CloudPreview, AFrameThatIsNotThreeBytesPerSlotIsRefused)
{
    QJsonObject pattern = inlinePattern(30, 2);
    // The star is no base64 character. Even if a decoder skips it, the three characters left give
    // two bytes, one short of the slot's three. The second frame is right, so the first must be
    // the cause.
    pattern["frames_rgb_base64"] = QJsonArray{"AAA*", frame(1, 1)};
    ASSERT_EQ(load(schema1({pattern})), "");
    EXPECT_EQ(info(), "工程帧长度无效。");
    EXPECT_TRUE(access().frameBytes().isEmpty());
    EXPECT_FALSE(play()->isEnabled());
    // A whole frame of another slot count is refused the same way.
    pattern["frames_rgb_base64"] = QJsonArray{frame(2, 1), frame(1, 1)};
    ASSERT_EQ(load(schema1({pattern})), "");
    EXPECT_EQ(info(), "工程帧长度无效。");
}

TEST_F(CloudPreview, StaticLampsWithoutPatterns)
{
    // No patterns is a valid preview: the lamps are shown and the controls have nothing to act on.
    ASSERT_EQ(load(schema1({})), "");
    EXPECT_EQ(info(), "静态灯位");
    EXPECT_FALSE(play()->isEnabled());
    EXPECT_FALSE(slider()->isEnabled());
    EXPECT_FALSE(chooser()->isEnabled());
    EXPECT_EQ(access().lamps().size(), 2u);
}

TEST_F(CloudPreview, ThePreviewOfTheMostLampsAProjectMayHoldIsRead)
{
    // Two million lamps far from the origin, to a thousandth of a unit: more than 128 MiB of text.
    const QString path = folder_.filePath(QStringLiteral("largest.json"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray text = R"({"preview_schema":1,"lamps":[)";
        // The lamps lie in rows of 1000: lamp 2500 is number 500 of row 2. The long coordinates
        // are there to make the text large.
        for (qint64 lamp = 0; lamp < static_cast<qint64>(kMaxProjectLamps); ++lamp) {
            text += (lamp ? ",{\"id\":\"" : "{\"id\":\"") + QByteArray::number(lamp) + "\",\"x\":"
                + QByteArray::number(-123456.125 - static_cast<double>(lamp % 1000), 'f', 3) + ",\"y\":"
                + QByteArray::number(654321.875 + static_cast<double>(lamp / 1000), 'f', 3)
                + R"(,"radius":0.75,"rgb":[255,128,64]})";
            // Written out in pieces of about 1 MiB, so the whole text is never held in memory by
            // the test.
            if (text.size() > (1 << 20)) {
                ASSERT_EQ(file.write(text), text.size());
                text.clear();
            }
        }
        text += R"(],"patterns":[]})";
        ASSERT_EQ(file.write(text), text.size());
        // Guards the test itself: with shorter records or a lower lamp limit the file could fall
        // below 128 MiB, and the load would no longer prove what it is meant to.
        ASSERT_GT(file.size(), qint64{128} << 20);
    }
    QString error;
    ASSERT_TRUE(dialog_->loadProjectPreview(path, &error)) << error.toStdString();
    EXPECT_EQ(access().lamps().size(), kMaxProjectLamps);
    EXPECT_EQ(info(), "静态灯位");
}

TEST_F(CloudPreview, BadLampsAreRefusedAndTheFormerLampsKept)
{
    // Three lamps of a valid preview, loaded first. They have to survive each refusal below.
    ASSERT_EQ(load(schema1({}, QJsonArray{lamp("x", 0, 0), lamp("y", 1, 1), lamp("z", 2, 2)})), "");
    // The texts keep two faults apart: a number that is no whole value from 0 to 255 is out of
    // range, while a value that is no number is invalid. Too few colour values, an empty id and a
    // radius of 0 share a third text.
    const std::pair<QJsonValue, const char*> cases[] = {
        {lamp("a", 0, 0, {256, 0, 0}), "灯点颜色超出范围。"},
        {lamp("a", 0, 0, {-1, 0, 0}), "灯点颜色超出范围。"},
        {lamp("a", 0, 0, {1.5, 0, 0}), "灯点颜色超出范围。"},
        {lamp("a", 0, 0, {"1", 0, 0}), "灯点颜色无效。"},
        {lamp("a", 0, 0, {1, 0}), "灯点坐标、半径或颜色无效。"},
        {lamp("", 0, 0), "灯点坐标、半径或颜色无效。"},
        {lamp("a", 0, 0, {1, 2, 3}, 0), "灯点坐标、半径或颜色无效。"},
        {QJsonValue("lamp"), "灯点记录无效。"},
    };
    for (const auto& [bad, text] : cases) {
        // A good lamp stands before the bad one. If the lamps were replaced while reading, one
        // lamp would be left here and not three.
        EXPECT_EQ(load(schema1({}, QJsonArray{lamp("ok", 0, 0), bad})), QString::fromUtf8(text));
        EXPECT_EQ(access().lamps().size(), 3u) << text;
    }
    // An empty lamp list is refused, although an empty pattern list is not. The next document
    // lacks its preview_schema and gets the same text.
    EXPECT_EQ(load(schema1({}, QJsonArray{})), "工程预览版本或规模不支持。");
    EXPECT_EQ(load(QJsonObject{{"lamps", twoLamps()}}), "工程预览版本或规模不支持。");
    EXPECT_EQ(access().lamps().front().id, "x");
}

TEST_F(CloudPreview, FramesColourTheirSlotsAndOtherLampsKeepTheirBase)
{
    // "b" is listed twice: its last slot counts; "c" is not listed.
    const QJsonArray lamps{lamp("a", 0, 0, {10, 20, 30}, 5), lamp("b", 100, 0, {10, 20, 30}, 5),
                           lamp("c", 50, 50, {40, 50, 60}, 5)};
    // Slots are matched to lamps by id, not by position. The nine bytes below give 1, 2, 3 to "b",
    // 4, 5, 6 to "a" and 7, 8, 9 to "b" again, which replaces its first colour.
    QJsonObject pattern{{"name", "p"}, {"lamp_ids_by_slot", QJsonArray{"b", "a", "b"}}};
    const QByteArray bytes("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
    pattern["frames_rgb_base64"] = QJsonArray{QString::fromLatin1(bytes.toBase64()), frame(3, 0)};
    ASSERT_EQ(load(schema1({pattern}, lamps)), "");
    const QImage image = paint(200, 160);
    // Scale min(160/110, 120/60) centres the extent (-5..105, -5..55) on (100, 80).
    const double scale = 160.0 / 110.0;
    // Turns lamp coordinates into pixels by the scale and centre above. Lamp "a" at (0, 0) falls
    // on (27, 43): -50 * 1.4545 + 100 = 27.3 and -25 * 1.4545 + 80 = 43.6, both cut to whole
    // pixels.
    const auto at = [&](double x, double y) {
        return image.pixelColor(static_cast<int>((x - 50) * scale + 100), static_cast<int>((y - 25) * scale + 80));
    };
    EXPECT_EQ(at(0, 0), QColor(4, 5, 6));
    EXPECT_EQ(at(100, 0), QColor(7, 8, 9));
    // "c" has no slot, so it keeps the colour from its own record.
    EXPECT_EQ(at(50, 50), QColor(40, 50, 60));
    EXPECT_EQ(image.pixelColor(2, 2), QColor(Qt::black));

    // A canvas of a few pixels still draws a disc of at least 1.5 pixels.
    const QImage tiny = paint(4, 4);
    EXPECT_NE(tiny.pixelColor(2, 2), QColor(Qt::black));
}

TEST_F(CloudPreview, PlaybackWrapsToTheFirstFrame)
{
    ASSERT_EQ(load(schema1({inlinePattern(30, 3)})), "");
    play()->click();
    EXPECT_TRUE(access().ticking());
    EXPECT_EQ(play()->text(), "暂停");
    // The ticks are called directly and the event loop does not run in between, so the started
    // timer adds no step of its own.
    for (const int expected : {1, 2, 0}) {
        access().tick();
        EXPECT_EQ(slider()->value(), expected);
        // Slider and bytes are checked together: the position must not move without the frame that
        // belongs to it.
        EXPECT_EQ(access().frameBytes(), QByteArray(3, static_cast<char>(expected)));
    }
    play()->click();
    EXPECT_FALSE(access().ticking());
    EXPECT_EQ(play()->text(), "播放");
}

TEST_F(CloudPreview, OneFramePatternShowsItWithoutPlayback)
{
    ASSERT_EQ(load(schema1({inlinePattern(30, 1)})), "");
    // The last index of a single frame is 0. The frame is shown, but there is nothing to play or
    // to move to.
    EXPECT_EQ(info(), "2 灯 · 帧 0 / 0 · 30 FPS");
    EXPECT_FALSE(play()->isEnabled());
    EXPECT_FALSE(slider()->isEnabled());
}

// The 10,000-frame limit once tested the pattern shown before: a short pattern after a long one
// was refused.
TEST_F(CloudPreview, AShortPatternAfterALongOnePlays)
{
    QJsonObject longPattern = inlinePattern(30, 20'000);
    ASSERT_EQ(load(schema1({longPattern, inlinePattern(30, 10)})), "");
    EXPECT_EQ(info(), "2 灯 · 帧 0 / 19999 · 30 FPS");
    chooser()->setCurrentIndex(1);
    EXPECT_EQ(info(), "2 灯 · 帧 0 / 9 · 30 FPS");
    EXPECT_TRUE(play()->isEnabled());
    // The slider's range must follow the chosen pattern; with the old maximum of 19998 or more it
    // could ask for frames that this one lacks.
    EXPECT_EQ(slider()->maximum(), 9);
}

TEST_F(CloudPreview, PagedPreviewsNeedAClientAndTheirOwnFramesAddress)
{
    // Without a client there is no way to fetch pages, so the document itself is refused, not just
    // its first page.
    dialog_->client.reset();
    EXPECT_EQ(load(schema2({pagedPattern(10, 5)})), "工程预览版本或规模不支持。");
    dialog_->client = client_;
    servePages(10, 5);
    // The accepted form is the asset path with one UUID and nothing after "/frames/". A check of
    // the start and end of the address would let all of these pass but the last, which differs in
    // case: the others hide a query, another path segment, a step upwards or an empty id between
    // the two.
    const QString refused[] = {
        "/api/v1/assets/?scope=mine&x=/frames/",
        "/api/v1/assets/" + kAsset + "/x/frames/",
        "/api/v1/assets/" + kAsset + "/frames/?page=9&x=/frames/",
        "/api/v1/assets/../auth/me/frames/",
        "/api/v1/assets//frames/",
        "/API/v1/assets/" + kAsset + "/frames/",
    };
    for (const QString& url : refused) {
        EXPECT_EQ(load(schema2({pagedPattern(10, 5)}, url)), "工程预览版本或规模不支持。") << url.toStdString();
        settle();
    }
    // The refusal has to come before any request, not from the service's answer to one.
    EXPECT_EQ(frameRequests(), QStringList());
    QJsonObject badVersion = schema2({pagedPattern(10, 5)});
    badVersion["version_id"] = "v1";
    EXPECT_EQ(load(badVersion), "工程预览版本或规模不支持。");

    ASSERT_EQ(load(schema2({pagedPattern(10, 5)})), "");
    settle();
    EXPECT_EQ(frameRequests(), QStringList{kFramesUrl + "?preview_version=" + kVersion + "&pattern=0&page=0"});
    // The time comes from the page, which gives a duration in milliseconds for the frame. The
    // pattern's own 30 FPS is not shown.
    EXPECT_EQ(info(), "2 灯 · 帧 0 / 9 · 40 ms");
}

TEST_F(CloudPreview, PagesAreRequestedByFrameAndCheckedAgainstThePattern)
{
    servePages(250, 100);
    ASSERT_EQ(load(schema2({pagedPattern(250, 100)})), "");
    settle();
    // Frame 249 lies on page 249 / 100 = 2, the last one, which holds 50 frames. Page 1 is skipped
    // and never asked for, so page 2 is the second request.
    slider()->setValue(250 - 1);
    settle();
    EXPECT_EQ(frameRequests().value(1), kFramesUrl + "?preview_version=" + kVersion + "&pattern=0&page=2");
    EXPECT_EQ(info(), "2 灯 · 帧 249 / 249 · 40 ms");
    // Six bytes for two slots, each byte being the frame's number, so this is frame 249 and not
    // merely a frame of its page.
    EXPECT_EQ(access().frameBytes(), QByteArray(6, static_cast<char>(249)));

    // The service holds 250 frames; a pattern of 240 cannot take its last page.
    ASSERT_EQ(load(schema2({pagedPattern(240, 100)})), "");
    settle();
    // By the pattern, page 2 has 240 - 200 = 40 frames, but the service sends 50. Page 0 was full
    // in both counts, which is why the fault shows only here.
    slider()->setValue(239);
    settle();
    EXPECT_EQ(info(), "云端帧页格式无效。");

    // A page of another version than the one asked for.
    service().addFault(CloudFault::on("GET", kFramesUrl)
                           .withJsonFields({{"version_id", "1a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3"}})
                           .times(-1));
    // The rest of the page is what the service would send, so the version id alone has to be
    // enough to refuse it.
    ASSERT_EQ(load(schema2({pagedPattern(250, 100)})), "");
    settle();
    EXPECT_EQ(info(), "云端帧页格式无效。");
    EXPECT_EQ(play()->text(), "播放");
}

TEST_F(CloudPreview, PageDurationsMustLieWithinOneMinute)
{
    // The values just outside the range on either side; 1 and 60,000 themselves are accepted
    // below, both on one page.
    for (const int duration : {0, 60'001}) {
        servePages(4, 2, QJsonArray{duration, 40});
        ASSERT_EQ(load(schema2({pagedPattern(4, 2)})), "");
        settle();
        EXPECT_EQ(info(), "云端帧时长无效。") << duration;
    }
    servePages(4, 2, QJsonArray{60'000, 1});
    ASSERT_EQ(load(schema2({pagedPattern(4, 2)})), "");
    settle();
    EXPECT_EQ(info(), "2 灯 · 帧 0 / 3 · 60000 ms");
}

TEST_F(CloudPreview, AFailedPageShowsTheServiceTextAsItIs)
{
    servePages(10, 5);
    service().addFault(CloudFault::on("GET", kFramesUrl).answer(400, R"({"detail": "<b>x</b>"})"));
    ASSERT_EQ(load(schema2({pagedPattern(10, 5)})), "");
    settle();
    QLabel* label = namedChild<QLabel>(*dialog_, "CloudPreviewInfo");
    EXPECT_EQ(label->text(), "<b>x</b>");
    // The service's text is shown as it came. A QLabel left to detect the format itself would take
    // these tags as markup and show a bold x.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
}

// A page of the pattern shown before asks for the chosen pattern's page, unless that pattern
// failed its checks: a page size of 0 once reached the page number's division.
TEST_F(CloudPreview, ALatePageForAFailedPatternRequestsNothing)
{
    servePages(300, 100);
    service().addFault(CloudFault::on("GET", kFramesUrl).heldAs("page"));
    ASSERT_EQ(load(schema2({pagedPattern(300, 100), pagedPattern(300, 0)})), "");
    // The request must have reached the service before the pattern is changed; otherwise the page
    // would not be late and the case would not be tested.
    ASSERT_TRUE(service().waitForHeld("page"));
    // The second pattern has a page size of 0, so it fails its check at once, while the first
    // pattern's page is still on its way.
    chooser()->setCurrentIndex(1);
    EXPECT_EQ(info(), "工程帧页索引无效。");
    service().release("page");
    settle();
    // The late page asks for nothing more, leaves the error text standing and puts no frame of the
    // first pattern on display.
    EXPECT_EQ(frameRequests().size(), 1);
    EXPECT_EQ(info(), "工程帧页索引无效。");
    EXPECT_TRUE(access().frameBytes().isEmpty());
}

TEST_F(CloudPreview, ALatePageForAnotherPatternLoadsTheChosenOnesPage)
{
    servePages(300, 100);
    service().addFault(CloudFault::on("GET", kFramesUrl).heldAs("page"));
    // The same start as above, but the second pattern passes its checks, so now the late page has
    // to be followed by a request for it.
    ASSERT_EQ(load(schema2({pagedPattern(300, 100), pagedPattern(300, 50)})), "");
    ASSERT_TRUE(service().waitForHeld("page"));
    chooser()->setCurrentIndex(1);
    service().release("page");
    settle();
    // settle() may return between the end of the late request and the start of the next, so the
    // count of two is waited for as well.
    ASSERT_TRUE(waitFor([&] { return frameRequests().size() == 2 && !access().pageRequestRunning(); }));
    EXPECT_TRUE(frameRequests().value(1).endsWith("&pattern=1&page=0"));
}

TEST_F(CloudPreview, ImagesAreFittedIntoTheCanvas)
{
    const QString path = folder_.filePath("p.png");
    QImage picture(40, 20, QImage::Format_RGB32);
    picture.fill(QColor(200, 10, 10));
    ASSERT_TRUE(picture.save(path));
    QString error;
    ASSERT_TRUE(dialog_->loadImagePreview(path, &error));
    EXPECT_EQ(info(), "图片 · 40 × 20");
    // At 2 to 1 the picture is at most 100 wide and 50 high here, which leaves row 10 above it in
    // the background, while the centre shows the picture.
    const QImage image = paint(100, 100);
    EXPECT_EQ(image.pixelColor(50, 50), QColor(200, 10, 10));
    EXPECT_EQ(image.pixelColor(50, 10), QColor(Qt::black));

    // Each loader is given the other's kind of file, a JSON document as an image and a PNG as a
    // project, and must refuse it by its content with its own text.
    EXPECT_FALSE(dialog_->loadImagePreview(write(QJsonObject{{"a", 1}}), &error));
    EXPECT_EQ(error, "图片预览格式无效。");
    EXPECT_FALSE(dialog_->loadProjectPreview(path, &error));
    EXPECT_EQ(error, "工程预览不是有效 JSON 对象。");
    // A file that can't be opened shares its text with one above the size limit.
    EXPECT_FALSE(dialog_->loadProjectPreview(folder_.filePath("missing.json"), &error));
    EXPECT_EQ(error, "无法读取工程预览，或文件超过 256 MiB。");
}

} // namespace
} // namespace test
} // namespace orvane
