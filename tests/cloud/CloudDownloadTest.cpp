// Downloads against the local test cloud service: verified and direct asset files, pictures and
// cover thumbnails. A failed download never touches the destination.

#include "cloud/CoverThumbnail.h"
#include "support/TestFiles.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/CloudTransferData.h"
#include "support/cloud/ServerSeedsAssets.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QtConcurrent/QtConcurrentRun>

#include <cstring>

namespace orvane::test {
namespace {

// Downloads files from a local service through the cloud client and checks what lands on disk,
// which error the caller gets and what was sent. The fixture signs in and seeds a work with one
// version, whose ids form the addresses used by the tests. Faults planted in the service change
// its answer for one path, and request counts tell a refusal before sending from one after the
// answer. Cover thumbnails take a further step: a cloned client loads them on a worker thread,
// where a shared flag can cancel the wait.
QByteArray pngOf(QSize size)
{
    // One bit per pixel keeps large pictures cheap: 4000 × 4000 takes 500 bytes a line, 2,000,000
    // bytes in memory instead of 64,000,000 at 32 bits.
    QImage image(size, QImage::Format_Mono);
    image.fill(0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "PNG"));
    return bytes;
}

// The ids of a seeded work and its version, with the service paths built from them.
struct SeededAsset {
    QString id;
    QString versionId;

    // Both places are filled in one arg() call, so a percent sign in the first value is not taken
    // for the second place. file("original") ends in "/files/original/".
    QString file(const char* kind) const { return QStringLiteral("/api/v1/assets/%1/files/%2/").arg(id, QLatin1String(kind)); }
    // The version belongs to the address: loadCoverThumbnail refuses one without it, as a test
    // below pins.
    QString thumbnail() const { return file("thumbnail") + QStringLiteral("?version=") + versionId; }
};

// Gives each test a signed-in client and an empty folder of its own. Sign-in comes before seeding,
// because a seeded work takes the client's account as its owner.
class CloudDownload : public CloudServiceTest {
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        client_ = makeClient();
        signIn(*client_);
    }

    // A work of the signed-in account with one version of `bytes` (also its package) and, when
    // given, its cover.
    SeededAsset seedAsset(const QByteArray& bytes, const QByteArray& thumbnail = {}) const
    {
        SeedWork work;
        work.ownerId = client_->accountId();
        work.title = QStringLiteral("seeded");
        SeedVersion version;
        version.kind = QStringLiteral("file");
        version.fileName = QStringLiteral("seeded.bin");
        version.bytes = bytes;
        version.keepFile = true;
        version.thumbnail = thumbnail;
        version.package = bytes; // the controller package of a plain file is the file itself
        version.status.clear();
        // The id is chosen here, so it can be returned with the asset without asking the service
        // for it.
        version.id = newUuid();
        work.versions = {version};
        return SeededAsset{putWork(service().server(), work), version.id};
    }

    QString target(const QString& name) const { return folder_.filePath(name); }
    // Hidden files are listed too, so a partial file left under a dotted name would show up.
    QStringList filesInFolder() const { return QDir(folder_.path()).entryList(QDir::Files | QDir::Hidden); }

    // Blocks until the worker is done. The clone is made in the capture, on the calling thread,
    // and the worker touches just that clone. Without a flag the load cannot be cancelled from
    // here.
    CloudThumbnailResult thumbnail(const QString& address, const CloudCancelFlag& cancel = {})
    {
        return QtConcurrent::run([clone = client_->cloneForWorker(), address, cancel] {
                   return loadCoverThumbnail(clone, address, cancel);
               })
            .result();
    }

    std::unique_ptr<CloudClient> client_;
    // The folder and what is left in it are removed when the fixture is destroyed.
    QTemporaryDir folder_;
};

TEST_F(CloudDownload, AVerifiedDownloadReportsItsProgressAndWritesTheFile)
{
    // 2,097,652 bytes: large enough to arrive in pieces, and no whole number of mebibytes.
    const QByteArray bytes = randomBytes(2 * 1048576 + 500, 11);
    const SeededAsset asset = seedAsset(bytes);
    std::vector<TransferStep> steps;
    const CloudResponse response = client_->downloadVerifiedFile(
        asset.file("original"), target("out.bin"), bytes.size(), sha256Hex(bytes), client_->accountId(),
        client_->sessionEpoch(), [&](CloudDownloadStage stage, qint64 done, qint64 total) {
            steps.push_back(TransferStep{static_cast<int>(stage), done, total});
        });
    ASSERT_TRUE(response.isSuccess()) << response.error.toStdString();
    EXPECT_EQ(response.status, 200);
    // The body goes to the file; the response carries none of it.
    EXPECT_TRUE(response.data.isEmpty());
    EXPECT_TRUE(readAll(target("out.bin")) == bytes);
    // The destination is the sole file, so no temporary one stays beside it.
    EXPECT_EQ(filesInFolder(), QStringList{"out.bin"});

    const qint64 size = bytes.size();
    // The checks below take the first entry and the last two. With fewer than two entries the
    // unsigned index size() - 2 would wrap around.
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps.front(), (TransferStep{0, 0, size}));
    // Stage 0 covers the transfer and may not run backwards. The bound i + 1 < size() leaves out
    // the last entry, the single one in stage 1: {0, 0, size}, ..., {0, size, size}, {1, size,
    // size}.
    for (std::size_t i = 1; i + 1 < steps.size(); ++i) {
        EXPECT_EQ(steps[i].stage, 0);
        EXPECT_GE(steps[i].done, steps[i - 1].done);
    }
    EXPECT_EQ(steps[steps.size() - 2], (TransferStep{0, size, size}));
    EXPECT_EQ(steps.back(), (TransferStep{1, size, size}));

    // An interconnect reference file takes the same way.
    const QString reference = QStringLiteral("/api/v1/interop/connections/%1/references/%2/%3/original/")
                                  .arg(newUuid(), newUuid(), newUuid());
    // The hosted content "shared" is 6 bytes long, the length given to the download.
    hostFile(service(), reference, "shared");
    EXPECT_TRUE(client_->downloadVerifiedFile(reference, target("ref.bin"), 6, sha256Hex("shared"),
                                              client_->accountId(), client_->sessionEpoch())
                    .isSuccess());
    EXPECT_EQ(readAll(target("ref.bin")), "shared");
}

TEST_F(CloudDownload, FailuresLeaveTheDestinationAsItWas)
{
    const QByteArray thousand = randomBytes(1000, 5);
    const SeededAsset asset = seedAsset(thousand);
    const QString path = asset.file("original");
    const QString sha = sha256Hex(thousand);
    const auto verified = [&](qint64 length, const QString& digest) {
        return client_->downloadVerifiedFile(path, target("dest.bin"), length, digest, client_->accountId(),
                                             client_->sessionEpoch());
    };
    // Length -1 and an empty digest mean that nothing is expected. An empty body is refused even
    // so, as the "empty 200" case shows.
    const auto direct = [&] { return client_->downloadAssetFile(path, target("dest.bin"), -1, {}); };
    // Too much and wrong are told apart: against an expected 1000 bytes, 1001 give this text,
    // while 999 bytes or a wrong digest give the next one.
    const QString sizeText = "下载超过预期大小，文件未保存。";
    const QString checkText = "下载长度或 SHA-256 校验失败，文件未保存。";
    struct Case {
        const char* what;
        // Without a fault the service answers from its seeded data, and the failure comes from the
        // arguments.
        std::optional<CloudFault> fault;
        std::function<CloudResponse()> download;
        // Often 200 for a failed download: the service did answer, and the failure showed in the
        // body or its checks.
        int status;
        QString error; // empty: any network text
    };
    const std::vector<Case> cases{
        {"one byte more", CloudFault::on("GET", path).answer(200, thousand + 'x', "application/octet-stream"),
         [&] { return verified(1000, sha); }, 200, sizeText},
        {"one byte short", CloudFault::on("GET", path).answer(200, thousand.left(999), "application/octet-stream"),
         [&] { return verified(1000, sha); }, 200, checkText},
        {"wrong digest", std::nullopt, [&] { return verified(1000, sha256Hex("other")); }, 200, checkText},
        {"empty 200", CloudFault::on("GET", path).answer(200, {}, "application/octet-stream"), direct, 200,
         checkText},
        {"missing asset", std::nullopt,
         [&] { return client_->downloadAssetFile(SeededAsset{newUuid(), newUuid()}.file("thumbnail"), target("dest.bin"), -1, {}); },
         404,
         "未找到。"},
        {"connection dropped", CloudFault::on("GET", path).dropped(400), direct, 200, {}},
    };
    // Two rounds: the first shows that an earlier file keeps its content, the second that a
    // failure creates no file where none was.
    for (const bool existing : {true, false}) {
        for (const Case& c : cases) {
            if (existing)
                writeAll(target("dest.bin"), "the earlier file");
            else
                QFile::remove(target("dest.bin"));
            if (c.fault)
                service().addFault(*c.fault);
            const CloudResponse response = c.download();
            // Cleared after each case, so a fault that was not used up cannot reach the next one.
            service().clearFaults();
            EXPECT_EQ(response.status, c.status) << c.what;
            if (c.error.isEmpty())
                EXPECT_FALSE(response.error.isEmpty()) << c.what;
            else
                EXPECT_EQ(response.error, c.error) << c.what;
            if (existing) {
                EXPECT_EQ(readAll(target("dest.bin")), "the earlier file") << c.what;
                EXPECT_EQ(filesInFolder(), QStringList{"dest.bin"}) << c.what;
            } else {
                EXPECT_TRUE(filesInFolder().isEmpty()) << c.what;
            }
        }
    }
    // And a good one replaces it.
    ASSERT_TRUE(verified(1000, sha).isSuccess());
    EXPECT_TRUE(readAll(target("dest.bin")) == thousand);
}

TEST_F(CloudDownload, ParametersAreCheckedBeforeAnythingIsSent)
{
    const QByteArray bytes = "content";
    const SeededAsset asset = seedAsset(bytes, pngOf(QSize(8, 8)));
    const QString sha = sha256Hex(bytes);
    // The two ways differ on this form: the verified download refuses it, the asset download
    // lowers it and goes on.
    const QString upper = sha.toUpper();
    const qint64 account = client_->accountId();
    // The epoch names the session the caller started from; epoch + 1 below plays a different one
    // and is refused before sending.
    const quint64 epoch = client_->sessionEpoch();
    const QString verifiedText = "下载地址、容量或摘要无效。";
    const QString assetText = "无效的下载参数。";
    const QString version = QStringLiteral("?version=") + asset.versionId;
    struct Case {
        const char* what;
        std::function<CloudResponse()> download;
        QString error; // empty: sent and accepted
    };
    // The seeded content has 7 bytes, the length given in the valid calls. 2147483649 is one byte
    // more than 2 GiB.
    const std::vector<Case> cases{
        {"verified, upper-case digest",
         [&] { return client_->downloadVerifiedFile(asset.file("original"), target("a"), 7, upper, account, epoch); },
         verifiedText},
        {"verified, no length",
         [&] { return client_->downloadVerifiedFile(asset.file("original"), target("a"), 0, sha, account, epoch); },
         verifiedText},
        {"verified, beyond 2 GiB",
         [&] { return client_->downloadVerifiedFile(asset.file("original"), target("a"), 2147483649, sha, account, epoch); },
         verifiedText},
        {"verified, other path",
         [&] { return client_->downloadVerifiedFile("/api/v1/other/", target("a"), 7, sha, account, epoch); },
         verifiedText},
        {"verified, climbing path",
         [&] { return client_->downloadVerifiedFile("/api/v1/assets/../me/", target("a"), 7, sha, account, epoch); },
         verifiedText},
        {"verified, another session",
         [&] { return client_->downloadVerifiedFile(asset.file("original"), target("a"), 7, sha, account, epoch + 1); },
         "账号会话已改变。"},
        {"asset, length 0", [&] { return client_->downloadAssetFile(asset.file("original"), target("a"), 0, sha); },
         assetText},
        {"asset, short digest",
         [&] { return client_->downloadAssetFile(asset.file("original"), target("a"), 7, sha.left(63)); }, assetText},
        {"asset, unknown file kind",
         [&] { return client_->downloadAssetFile(asset.file("source"), target("a"), -1, {}); }, assetText},
        {"asset, version of other characters",
         [&] {
             // 36 characters is the length of a hyphenated UUID, but "g" is no hexadecimal digit,
             // so the characters are at fault and not the length.
             return client_->downloadAssetFile(asset.file("package") + "?version=" + QString(36, 'g'), target("a"), -1, {});
         },
         assetText},
        {"asset, upper-case digest is lowered",
         [&] { return client_->downloadAssetFile(asset.file("original"), target("a"), 7, upper); }, {}},
        {"asset, preview", [&] { return client_->downloadAssetFile(asset.file("preview"), target("a"), -1, {}); }, {}},
        {"asset, package of a version",
         [&] { return client_->downloadAssetFile(asset.file("package") + version, target("a"), 7, sha); }, {}},
    };
    for (const Case& c : cases) {
        // Forgets the requests of the case before, so the count below belongs to this one.
        service().clearRequests();
        const CloudResponse response = c.download();
        EXPECT_EQ(response.error, c.error) << c.what;
        // Ties both results together: a refused call sends nothing, an accepted one sends at least
        // one request.
        EXPECT_EQ(service().requestCount() > 0, c.error.isEmpty()) << c.what;
    }
}

TEST_F(CloudDownload, TheDirectWayRefreshesOnceOn401)
{
    const SeededAsset asset = seedAsset("direct");
    const QString path = asset.file("original");
    service().addFault(CloudFault::on("GET", path).expiringToken());
    const CloudResponse fetched = client_->downloadAssetFile(path, target("d.bin"), -1, {});
    ASSERT_TRUE(fetched.isSuccess()) << fetched.error.toStdString();
    EXPECT_EQ(readAll(target("d.bin")), "direct");
    // The refused request and its repeat make two, with one token refresh between them.
    EXPECT_EQ(countRequests(path), 2);
    EXPECT_EQ(countRequests("/api/v1/auth/refresh/"), 1);

    // Two answers are needed to make the refusal final: the first leads to a refresh, the second
    // meets the repeated request. The client then passes on the service's own text and signs out.
    service().addFault(CloudFault::on("GET", path).answer(401, R"({"detail":"拒绝"})").times(2));
    const CloudResponse refused = client_->downloadAssetFile(path, target("e.bin"), -1, {});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.error, "拒绝");
    EXPECT_FALSE(client_->isLoggedIn());
    EXPECT_FALSE(QFile::exists(target("e.bin")));
}

TEST_F(CloudDownload, PicturesComeOnlyFromTheServicesPictureFolders)
{
    hostFile(service(), "/media/products/lamp.png", "picture");
    ASSERT_TRUE(client_->fetchImage("/media/products/lamp.png", target("lamp.png"), 5000).isSuccess());
    EXPECT_EQ(readAll(target("lamp.png")), "picture");

    // Drops the successful fetch above from the count, so that zero at the end speaks for the
    // refused addresses.
    service().clearRequests();
    struct Case {
        const char* address;
        const char* error;
    };
    // A path on the service outside the picture folders gets one text; a foreign host or an
    // encoded ".." gets the other. "/Media" shows that case matters, and "//host" is an address
    // without a scheme that still names another host.
    for (const Case& c : {Case{"/downloads/lamp.png", "不支持的图片地址。"}, Case{"/Media/lamp.png", "不支持的图片地址。"},
                          Case{"https://elsewhere.example/media/lamp.png", "图片地址无效。"},
                          Case{"//elsewhere.example/media/lamp.png", "图片地址无效。"},
                          Case{"/media/%2e%2e/secret", "图片地址无效。"}}) {
        EXPECT_EQ(client_->fetchImage(QString::fromUtf8(c.address), target("x.png"), 5000).error,
                  QString::fromUtf8(c.error))
            << c.address;
    }
    EXPECT_EQ(service().requestCount(), 0);
}

TEST_F(CloudDownload, CoverThumbnailsAreCheckedAndDecodedSmall)
{
    const SeededAsset square = seedAsset("v", pngOf(QSize(4000, 4000)));
    const CloudThumbnailResult decoded = thumbnail(square.thumbnail());
    ASSERT_TRUE(decoded.error.isEmpty()) << decoded.error.toStdString();
    EXPECT_EQ(decoded.status, 200);
    // The 4000-pixel sides come out at 360.
    EXPECT_EQ(decoded.image.size(), QSize(360, 360));

    // Noise does not compress: half of the file holds the header but not the picture.
    QImage noise(200, 200, QImage::Format_RGB32);
    const QByteArray pixels = randomBytes(200 * 200 * 4, 9);
    // A 32-bit line of 200 pixels is 800 bytes and needs no padding, so the 160,000 random bytes
    // fill the picture exactly.
    std::memcpy(noise.bits(), pixels.constData(), static_cast<std::size_t>(pixels.size()));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(noise.save(&buffer, "PNG"));
    struct Case {
        const char* what;
        QByteArray thumbnail;
        int status;
        QString error;
    };
    // The cases fail at different steps. Too wide a picture and plain text both stop at the size
    // check, the halved file passes it and fails in decoding, and 4,194,305 bytes are already too
    // many for the download. The status is 200 throughout because the service delivered them.
    for (const Case& c : {Case{"9000 × 100", pngOf(QSize(9000, 100)), 200, "封面图片尺寸无效。"},
                          Case{"not a picture", "plain text", 200, "封面图片尺寸无效。"},
                          Case{"cut short", png.left(png.size() / 2), 200, "封面图片解码失败。"},
                          Case{"over 4 MiB", QByteArray(4 * 1048576 + 1, 'x'), 200, "下载超过预期大小，文件未保存。"}}) {
        const CloudThumbnailResult result = thumbnail(seedAsset("v", c.thumbnail).thumbnail());
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_TRUE(result.image.isNull()) << c.what;
    }

    service().clearRequests();
    const QString base = QStringLiteral("/api/v1/assets/%1/files/").arg(square.id);
    const QString version = QStringLiteral("?version=") + square.versionId;
    // Varied from an accepted address: the letter case, an extra query item, a missing version or
    // one that is no id, another file kind, an extra path part and a foreign host.
    for (const QString& address :
         {base + "THUMBNAIL/" + version, base + "thumbnail/" + version + "&size=2", base + "thumbnail/",
          base + "thumbnail/?version=latest", base + "preview/" + version, base + "thumbnail/x/" + version,
          QStringLiteral("https://elsewhere.example") + base + "thumbnail/" + version}) {
        EXPECT_EQ(thumbnail(address).error, "封面地址或版本无效。") << address.toStdString();
    }
    EXPECT_EQ(service().requestCount(), 0);
}

TEST_F(CloudDownload, CancellingAThumbnailEndsItsWait)
{
    const SeededAsset asset = seedAsset("v", pngOf(QSize(300, 200)));
    // Set before the load starts, so the first call ends without a request.
    const auto cancel = std::make_shared<std::atomic<bool>>(true);
    EXPECT_EQ(thumbnail(asset.thumbnail(), cancel).error, "封面加载已取消。");
    EXPECT_EQ(service().requestCount(), 0);

    // One byte every 20 ms: the whole picture would take many seconds.
    cancel->store(false);
    // The fault names the path alone, while the address that is loaded also carries the version
    // query.
    service().addFault(CloudFault::on("GET", asset.file("thumbnail")).trickled(1, 20));
    // Started directly and not through thumbnail(), which would block this thread until the result
    // and leave no moment to set the flag.
    QFuture<CloudThumbnailResult> running = QtConcurrent::run(
        [clone = client_->cloneForWorker(), address = asset.thumbnail(), cancel] {
            return loadCoverThumbnail(clone, address, cancel);
        });
    // Waits until the request has reached the service, so the flag is raised during the load and
    // not before it, as in the first half.
    ASSERT_TRUE(service().waitForRequests(1));
    cancel->store(true);
    const CloudThumbnailResult result = running.result();
    // A cancelled load reports status 0, even though its request had reached the service.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.error, "封面加载已取消。");
    EXPECT_TRUE(result.image.isNull());
}

} // namespace
} // namespace orvane::test
