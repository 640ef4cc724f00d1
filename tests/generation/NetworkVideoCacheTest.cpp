/*
 * Runs FfmpegFrameDecoder::cacheNetworkVideo against HTTP and HTTPS servers on the loopback
 * address and checks both the text it returns and the files it leaves. A duration of 0 downloads a
 * file, a positive one records a live stream, and an empty result means success. The handlers run
 * on the server's thread while the test thread is blocked in cache(), which lets them cancel the
 * shared control or scan processes in the middle of a transfer. Data that a handler captures by
 * reference is declared before its server, so that it outlives the server's thread.
 */
#include "generation/FfmpegFrameDecoder.h"

#include "LoopbackServer.h"
#include "TestVideos.h"
#include "generation/FfmpegTools.h"
#include "generation/VideoProbe.h"

#include <QDir>
#include <QFile>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

namespace orvane {
namespace {

using test::httpResponse;
using test::LoopbackServer;

// Gives an MPEG-TS clip of 6 s at 25 frames a second, more than the 2 s captures ask for. The
// static local runs ffmpeg once, at the first call, even if two threads arrive together.
QByteArray liveStream()
{
    static const QByteArray stream = test::runFfmpeg(
        {QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"), QStringLiteral("testsrc=s=64x48:r=25:d=6"),
         QStringLiteral("-c:v"), QStringLiteral("mpeg2video"), QStringLiteral("-f"), QStringLiteral("mpegts"),
         QStringLiteral("pipe:1")});
    return stream;
}

void respond(QTcpSocket& socket, const QByteArray& response)
{
    socket.write(response);
    // disconnectFromHost() closes once the pending bytes are written; abort() here would throw
    // away what is still queued.
    socket.disconnectFromHost();
}

// Any running process whose command line holds `text`.
bool commandLineAnywhereHolds(const QByteArray& text)
{
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        // Folders in /proc that are not processes have no cmdline, and a process may end after the
        // listing. In both cases open() fails and the entry is passed over.
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(text))
            return true;
    }
    return false;
}

// GoogleTest builds a new fixture object for each test, so the folder and the cancelled flag do
// not carry over.
class NetworkVideoCache : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Nothing may go through a proxy, here or in the tools started from here.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
            qunsetenv(name);
    }

    QString cache(const QString& url, int seconds = 0)
    {
        return FfmpegFrameDecoder::cacheNetworkVideo(url, target_, seconds, control_);
    }

    // Only the target may be left in the cache folder, and only after success.
    QStringList leftovers() const { return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden); }

    QTemporaryDir dir_;
    // Members are initialised in the order of declaration, so dir_ has to stay above this line.
    QString target_ = dir_.filePath(QStringLiteral("video.bin"));
    GenerationControl control_;
};

TEST_F(NetworkVideoCache, AddressesAndDurationsAreCheckedFirst)
{
    // The durations 601 and -1 are refused with the same text as a bad address. The upper-case
    // INDEX.M3U8 shows that the playlist suffix is matched without regard to case.
    const struct {
        const char* url;
        int seconds;
        const char* error;
    } cases[] = {
        {"http://127.0.0.1:9/a.mp4#part", 0, "请输入有效的 HTTP、HTTPS 或 RTSP 视频地址。"},
        {"ftp://127.0.0.1/a.mp4", 0, "请输入有效的 HTTP、HTTPS 或 RTSP 视频地址。"},
        {"http:///a.mp4", 0, "请输入有效的 HTTP、HTTPS 或 RTSP 视频地址。"},
        {"not an address", 0, "请输入有效的 HTTP、HTTPS 或 RTSP 视频地址。"},
        {"http://127.0.0.1:9/a.mp4", 601, "请输入有效的 HTTP、HTTPS 或 RTSP 视频地址。"},
        {"http://127.0.0.1:9/a.mp4", -1, "请输入有效的 HTTP、HTTPS 或 RTSP 视频地址。"},
        {"rtsp://127.0.0.1:9/stream", 0, "请将 RTSP / HLS 地址的来源类型设为摄像头 / 直播流。"},
        {"https://127.0.0.1:9/live/INDEX.M3U8", 0, "请将 RTSP / HLS 地址的来源类型设为摄像头 / 直播流。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache(QString::fromUtf8(c.url), c.seconds), QString::fromUtf8(c.error)) << c.url;
        EXPECT_EQ(leftovers(), QStringList()) << c.url;
    }
    // Cancelling comes last because the flag stays set for the rest of the test and would hide the
    // address errors.
    control_.cancelled = true;
    EXPECT_EQ(cache(QStringLiteral("http://127.0.0.1:9/a.mp4")), QStringLiteral("已取消"));
}

TEST_F(NetworkVideoCache, DownloadCommitsOnlyACompleteOrdinaryAnswer)
{
    // These are 300,003 bytes, just what the range 0-300002 of the 206 answer covers. The
    // different tail makes a cut copy visible.
    const QByteArray body = QByteArray(300'000, 'v') + "end";
    // The space after each path stops it from matching as the prefix of a longer one. /short
    // promises 1000 bytes, sends 10 and closes. /huge promises 3,000,000,000, above 2 GiB
    // (2,147,483,648), but sends 300,003 and stays open, so its refusal has to come from the
    // declared length.
    LoopbackServer server([&body](QTcpSocket& socket, const QByteArray& head) {
        if (head.startsWith("GET /whole "))
            respond(socket, httpResponse(200, "OK", body));
        else if (head.startsWith("GET /partial "))
            respond(socket, httpResponse(206, "Partial Content", body, "Content-Range: bytes 0-300002/900000\r\n"));
        else if (head.startsWith("GET /missing "))
            respond(socket, httpResponse(404, "Not Found", "no such video"));
        else if (head.startsWith("GET /empty "))
            respond(socket, httpResponse(200, "OK", {}));
        else if (head.startsWith("GET /short "))
            respond(socket, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + body.left(10));
        else if (head.startsWith("GET /huge "))
            socket.write("HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n" + body);
    });

    const struct {
        const char* path;
        const char* error;
    } failures[] = {
        {"/partial", "网络视频下载失败（HTTP 206），请检查地址、权限和网络连接。"},
        {"/missing", "网络视频下载失败（HTTP 404），请检查地址、权限和网络连接。"},
        {"/empty", "网络视频下载不完整。"},
        {"/short", "网络视频下载失败（HTTP 200），请检查地址、权限和网络连接。"},
        {"/huge", "网络视频超过2 GiB缓存上限。"},
    };
    // The failures run before /whole, since a successful download leaves the target in the folder
    // and leftovers() would no longer be empty.
    for (const auto& c : failures) {
        EXPECT_EQ(cache(server.url(QString::fromUtf8(c.path))), QString::fromUtf8(c.error)) << c.path;
        EXPECT_EQ(leftovers(), QStringList()) << c.path;
    }

    EXPECT_EQ(cache(server.url(QStringLiteral("/whole"))), QString());
    QFile saved(target_);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), body);
}

TEST_F(NetworkVideoCache, CancelAbortsADownloadInFlight)
{
    LoopbackServer server([this](QTcpSocket& socket, const QByteArray&) {
        socket.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes");
        control_.cancelled = true; // the rest never comes
    });
    EXPECT_EQ(cache(server.url(QStringLiteral("/slow"))), QStringLiteral("已取消"));
    EXPECT_EQ(leftovers(), QStringList());
}

class SecureNetworkVideoCache : public NetworkVideoCache {
protected:
    static void SetUpTestSuite()
    {
        // This SetUpTestSuite hides the one of the base class, so without the explicit call the
        // proxy variables would stay set.
        NetworkVideoCache::SetUpTestSuite();
        identity_ = test::makeLoopbackIdentity();
    }

    // Lets this process (and not the ffmpeg child) trust the test certificate.
    void trustTestCertificate()
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        // Kept before the certificate is added, because the default configuration applies to the
        // whole process and later tests must find it as it was.
        previous_ = configuration;
        configuration.addCaCertificate(identity_->certificate);
        QSslConfiguration::setDefaultConfiguration(configuration);
        trusted_ = true;
    }
    void TearDown() override
    {
        // Without the flag, a test that never trusted the certificate would install the untouched
        // previous_ as the default.
        if (trusted_)
            QSslConfiguration::setDefaultConfiguration(previous_);
    }

    static inline std::optional<test::TlsIdentity> identity_; // made once the application runs
    QSslConfiguration previous_;
    bool trusted_ = false;
};

TEST_F(SecureNetworkVideoCache, HttpsDownloadNeverFollowsARedirectToPlainHttp)
{
    LoopbackServer plain([](QTcpSocket& socket, const QByteArray&) { respond(socket, httpResponse(200, "OK", "plain")); });
    const QByteArray plainUrl = plain.url(QStringLiteral("/video.bin")).toUtf8();
    // plain and plainUrl are declared first and so outlive this server, whose handler reads
    // plainUrl on another thread.
    LoopbackServer secure(
        [&plainUrl](QTcpSocket& socket, const QByteArray& head) {
            if (head.startsWith("GET /video.bin "))
                respond(socket, httpResponse(200, "OK", "secure video"));
            else
                respond(socket, httpResponse(302, "Found", {}, "Location: " + plainUrl + "\r\n"));
        },
        identity_);

    // Status 0 stands for no HTTP answer, as the TLS handshake fails before a request is sent.
    EXPECT_EQ(cache(secure.url(QStringLiteral("/video.bin"))), QStringLiteral("网络视频下载失败（HTTP 0），请检查地址、权限和网络连接。"))
        << "an untrusted certificate is refused";
    EXPECT_EQ(leftovers(), QStringList());

    trustTestCertificate();
    // The redirect itself becomes the error, and the zero count on the plain server proves that
    // its address was not tried.
    EXPECT_EQ(cache(secure.url(QStringLiteral("/moved"))), QStringLiteral("网络视频下载失败（HTTP 302），请检查地址、权限和网络连接。"));
    EXPECT_EQ(plain.requests(), 0);
    EXPECT_EQ(leftovers(), QStringList());

    EXPECT_EQ(cache(secure.url(QStringLiteral("/video.bin"))), QString());
    QFile saved(target_);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("secure video"));
}

TEST_F(SecureNetworkVideoCache, LiveCaptureVerifiesTheServerCertificate)
{
    LoopbackServer secure(
        [](QTcpSocket& socket, const QByteArray&) { respond(socket, httpResponse(200, "OK", liveStream())); }, identity_);
    // The 2 s make this a live capture. The certificate is not trusted here, and
    // trustTestCertificate() would not reach the ffmpeg child anyway.
    const QString error = cache(secure.url(QStringLiteral("/live.ts")), 2);
    EXPECT_TRUE(error.startsWith(QStringLiteral("直播录制失败："))) << error.toStdString();
    EXPECT_EQ(secure.requests(), 0) << "no request may pass an unverified connection";
    EXPECT_EQ(leftovers(), QStringList());

    // The same source is fine once the credentials path (a private file) carries the options.
    const QString withUser = cache(secure.url(QStringLiteral("/live.ts"), QStringLiteral("viewer:pass1234")), 2);
    EXPECT_TRUE(withUser.startsWith(QStringLiteral("直播录制失败："))) << withUser.toStdString();
    EXPECT_FALSE(withUser.contains(QStringLiteral("pass1234")));
    EXPECT_EQ(secure.requests(), 0);
}

TEST_F(NetworkVideoCache, LiveCaptureRecordsMatroskaAndLeavesNoPartFile)
{
    LoopbackServer server([](QTcpSocket& socket, const QByteArray&) { respond(socket, httpResponse(200, "OK", liveStream())); });
    ASSERT_EQ(cache(server.url(QStringLiteral("/live.ts")), 2), QString());
    EXPECT_EQ(leftovers(), QStringList{QStringLiteral("video.bin")});

    QFile saved(target_);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.read(4) == QByteArray::fromHex("1a45dfa3")) << "a Matroska (EBML) file";
    GenerationControl control;
    const VideoInfo info = readInfo(ffprobeToolPath(), target_, control);
    EXPECT_EQ(info.size, QSize(64, 48));
}

TEST_F(NetworkVideoCache, CredentialsReachTheServerButNeverACommandLine)
{
    const QByteArray expected = "Authorization: Basic " + QByteArray("viewer:s3cr3t-pw").toBase64();
    // Guards leaked, which the handler writes on the server thread and the test reads at the end.
    std::mutex mutex;
    bool leaked = false;
    LoopbackServer server([&](QTcpSocket& socket, const QByteArray& head) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            // Scanning before the answer catches the client while it still waits for one. Once a
            // leak is seen, || skips later scans.
            leaked = leaked || commandLineAnywhereHolds("s3cr3t-pw");
        }
        // A request without the expected header gets a challenge, so a client may send the
        // credentials at once or after a 401. The request count below is therefore checked as at
        // least 1.
        if (!head.contains(expected))
            respond(socket, httpResponse(401, "Unauthorized", {}, "WWW-Authenticate: Basic realm=\"camera\"\r\n"));
        else
            respond(socket, httpResponse(200, "OK", liveStream()));
    });

    EXPECT_EQ(cache(server.url(QStringLiteral("/live.ts"), QStringLiteral("viewer:s3cr3t-pw")), 2), QString());
    EXPECT_GE(server.requests(), 1);
    EXPECT_TRUE(QFileInfo(target_).size() > 0);
    // Removed so that the final leftovers() check speaks for the refused capture alone.
    QFile::remove(target_);

    const QString refused = cache(server.url(QStringLiteral("/live.ts"), QStringLiteral("viewer:wrong-s3cr3t")), 2);
    EXPECT_TRUE(refused.startsWith(QStringLiteral("直播录制失败："))) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("[视频地址]"))) << refused.toStdString();
    EXPECT_FALSE(refused.contains(QStringLiteral("wrong-s3cr3t"))) << refused.toStdString();
    EXPECT_EQ(leftovers(), QStringList());

    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(leaked);
}

TEST_F(NetworkVideoCache, FailedOrCancelledCaptureLeavesNothing)
{
    LoopbackServer closed([](QTcpSocket& socket, const QByteArray&) { socket.abort(); });
    const QString error = cache(closed.url(QStringLiteral("/live.ts?token=abc123"), QStringLiteral("cam:hunter22")), 1);
    EXPECT_TRUE(error.startsWith(QStringLiteral("直播录制失败："))) << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("hunter22")));
    EXPECT_FALSE(error.contains(QStringLiteral("abc123")));
    EXPECT_EQ(leftovers(), QStringList());

    LoopbackServer stalling([this](QTcpSocket& socket, const QByteArray&) {
        // Transport stream packets are 188 bytes long, so this sends 40 of them, 7520 bytes, and
        // then nothing while the socket stays open. The cancelled flag has to end the capture, not
        // the 10 s limit.
        socket.write("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n" + liveStream().left(188 * 40));
        control_.cancelled = true;
    });
    EXPECT_EQ(cache(stalling.url(QStringLiteral("/live.ts")), 10), QStringLiteral("已取消"));
    EXPECT_EQ(leftovers(), QStringList());
}

} // namespace
} // namespace orvane
