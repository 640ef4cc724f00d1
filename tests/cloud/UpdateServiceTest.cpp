// The update service: version rules, every refusal of a check reply, trusted addresses, and checks
// and verified downloads against the local test cloud service.

#include "cloud/UpdateService.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <optional>

namespace orvane::test {
namespace {

// The running version that parse() and the service tests start from. Against the 6.0.5 of
// validReply() it is older, because the third number decides (4 below 5) before the fourth number,
// 60, is looked at.
const QString kCurrent = QStringLiteral("6.0.4.60");
// 64 lowercase hexadecimal digits, the length the digest rule wants. The refusal table shortens it
// to 63, lengthens it to 65 and swaps in a "g".
const QString kDigest = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// A reply that passes every rule: release 6.0.5 on the default endpoint.
QJsonObject validReply()
{
    // Several fields depend on one another: the version appears again inside download_url, and
    // update_available has to agree with comparing that version to the running one. A test that
    // changes the version must change these too, or another rule refuses the reply first.
    return QJsonObject{{"protocol", "software-updates1"},
                       {"product", "Orvane-AE"},
                       {"platform", "windows-x64"},
                       {"available", true},
                       {"update_available", true},
                       {"version", "6.0.5"},
                       {"release_notes", "notes"},
                       {"file_name", "Orvane_Setup_6.0.5.exe"},
                       {"download_url", "https://127.0.0.1/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/"},
                       {"sha256", kDigest},
                       {"byte_size", 1000}};
}

// No port is written, so https implies 443. That is why a download address with an explicit :443
// still matches this endpoint while :8443 does not.
const QUrl kEndpoint(QStringLiteral("https://127.0.0.1"));

UpdateInfo parse(const QJsonObject& reply, const QString& current = kCurrent)
{
    // The platform is passed as a fixed text, so the expected results stay the same on whatever
    // system the tests run.
    return parseUpdateReply(reply, current, QStringLiteral("windows-x64"), kEndpoint);
}

TEST(UpdateVersions, ParseAndCompareNumberByNumber)
{
    EXPECT_EQ(parseUpdateVersion("6.0.4"), (std::array<int, 4>{6, 0, 4, 0}));
    EXPECT_EQ(parseUpdateVersion("99999.0.0.1"), (std::array<int, 4>{99999, 0, 0, 1}));
    // One to four numbers of at most five digits pass: 99999 is read above, while "123456" and a
    // fifth number are refused. The last entry is a full-width six, which Unicode counts as a
    // digit, so the parser has to accept ASCII digits alone.
    for (const char* invalid : {"", "6.", ".6", "6..0", "1.2.3.4.5", "123456", "6.0a", " 6.0", "-1", "６"})
        EXPECT_FALSE(parseUpdateVersion(QString::fromUtf8(invalid))) << invalid;

    struct Case {
        const char* release;
        const char* current;
        bool newer;
    };
    // The pairs with 10 and 9 would come out the wrong way round if versions were compared as
    // text, since "1" sorts before "9". In "6.1" against "6.0.99999" the second number decides,
    // however large the third is.
    const Case cases[] = {{"6.0.4", "6.0.4.0", false},  {"6.0.4.0", "6.0.4", false}, {"6.0.10", "6.0.9", true},
                          {"6.0.9", "6.0.10", false},   {"6.1", "6.0.99999", true},  {"6.0.4.60", "6.0.4.60", false},
                          {"6.0.4.61", "6.0.4.60", true}, {"7", "6.99.99.99", true}};
    for (const Case& c : cases) {
        QJsonObject reply = validReply();
        reply["version"] = c.release;
        // The claim and the address follow the release under test. With the values of validReply()
        // left in place, these rows would end in an inconsistency or address error instead of
        // reaching the comparison result.
        reply["update_available"] = c.newer;
        reply["download_url"] =
            QStringLiteral("https://127.0.0.1/api/v1/software/Orvane-AE/windows-x64/releases/%1/download/").arg(c.release);
        const UpdateInfo info = parse(reply, c.current);
        EXPECT_TRUE(info.error.isEmpty()) << c.release << " " << info.error.toStdString();
        EXPECT_EQ(info.updateAvailable, c.newer) << c.release << " against " << c.current;
    }
}

TEST(UpdateReply, AValidReplyIsTakenWhole)
{
    QJsonObject reply = validReply();
    // The digest is sent in capitals but expected in lowercase further down, so the parser must
    // normalise it. A later comparison with a computed lowercase digest relies on that.
    reply["sha256"] = kDigest.toUpper();
    reply["file_name"] = "ORVANE_SETUP.EXE";
    // 2147483648 is 2 to the power of 31, one more than a signed 32-bit integer holds, hence the
    // double. It equals kUpdateInstallerLimit, so the limit itself is allowed; the refusal table
    // uses 2147483649, the first size above it.
    reply["byte_size"] = 2147483648.0;
    reply["download_url"] = "https://127.0.0.1:443/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/";
    const UpdateInfo info = parse(reply);
    ASSERT_TRUE(info.error.isEmpty()) << info.error.toStdString();
    EXPECT_TRUE(info.updateAvailable);
    EXPECT_EQ(info.version, "6.0.5");
    EXPECT_EQ(info.releaseNotes, "notes");
    EXPECT_EQ(info.sha256, kDigest.toLatin1());
    EXPECT_EQ(info.byteSize, kUpdateInstallerLimit);
    EXPECT_EQ(info.downloadUrl.port(), 443);
}

TEST(UpdateReply, EveryRuleRefusesWithItsText)
{
    const QString product = "更新服务返回的产品、平台或协议无效。";
    const QString unreleased = "Halden 尚未发布当前平台的 Orvane-AE 版本。";
    const QString format = "当前平台的更新包格式不支持自动安装，请在 Halden 下载完整安装包。";
    const QString version = "版本号格式无效，无法比较版本。";
    const QString address = "更新地址无效，请通过 Halden 软件发布中心下载。";
    const QString payload = "更新文件的大小或校验信息无效，无法安全下载安装。";
    const QString inconsistent = "服务器版本比较结果不一致，请重新检查更新。";
    const QString releases = "https://127.0.0.1/api/v1/software/Orvane-AE/";

    struct Case {
        QString key;
        QJsonValue value; // Undefined removes the key
        QString error;
    };
    // Each row changes one field of an otherwise valid reply, so the text shows which rule refused
    // it. In the "6.0.5-beta" row the address still names 6.0.5, yet the version text is expected,
    // so the version has to be judged before the address. The last row denies an update although
    // 6.0.5 is newer than 6.0.4.60.
    const Case cases[] = {
        {"protocol", "software-updates2", product},
        {"product", "Orvane", product},
        {"platform", "macos-arm64", product},
        {"available", "true", product},
        {"update_available", QJsonValue::Undefined, product},
        {"available", false, unreleased},
        {"file_name", "", format},
        {"file_name", "setup/Orvane_Setup.exe", format},
        {"file_name", "setup\\Orvane_Setup.exe", format},
        {"file_name", "Orvane_Setup.msi", format},
        {"file_name", QJsonValue::Undefined, format},
        {"version", "6.0.5-beta", version},
        {"version", QJsonValue::Undefined, version},
        {"download_url", "http://127.0.0.1/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/", address},
        {"download_url", "https://127.0.0.1:8443/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/", address},
        {"download_url", releases + "windows-x64/releases/6.0.5/download/?token=1", address},
        {"download_url", releases + "windows-x64/releases/6.0.5/download/#top", address},
        {"download_url", "https://user@127.0.0.1/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/", address},
        {"download_url", "https://127.0.0.2/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/", address},
        {"download_url", releases + "macos-arm64/releases/6.0.5/download/", address},
        {"download_url", releases + "windows-x64/releases/6.0.6/download/", address},
        {"download_url", releases + "windows-x64/releases/6.0.5/download", address},
        {"download_url", releases + "windows-x64/releases/6.0.5/../6.0.5/download/", address},
        {"download_url", "/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/", address},
        {"byte_size", 0, payload},
        {"byte_size", -1, payload},
        {"byte_size", 2147483649.0, payload},
        {"byte_size", "1000", payload},
        {"byte_size", QJsonValue::Undefined, payload},
        {"sha256", kDigest.left(63), payload},
        {"sha256", kDigest + "0", payload},
        {"sha256", kDigest.left(63) + "g", payload},
        {"update_available", false, inconsistent},
    };
    for (const Case& c : cases) {
        // Built anew for each row, so a field broken by one case cannot be the reason the next one
        // is refused.
        QJsonObject reply = validReply();
        if (c.value.isUndefined())
            reply.remove(c.key);
        else
            reply[c.key] = c.value;
        const UpdateInfo info = parse(reply);
        EXPECT_EQ(info.error, c.error) << c.key.toStdString() << " = " << c.value.toVariant().toString().toStdString();
        // Checked apart from the error, because a caller that looks at this flag alone must not be
        // offered an update from a refused reply.
        EXPECT_FALSE(info.updateAvailable) << c.key.toStdString();
    }

    // The service claims an update for the running version itself.
    QJsonObject same = validReply();
    same["version"] = kCurrent;
    same["download_url"] = releases + "windows-x64/releases/6.0.4.60/download/";
    EXPECT_EQ(parse(same).error, inconsistent);
    // A running version the rules cannot read.
    EXPECT_EQ(parse(validReply(), "6.0.4.60.1").error, product);
}

TEST(UpdateEndpoint, HttpsOn443OrHttpOnLoopbackOnly)
{
    struct Case {
        const char* address;
        bool accepted;
    };
    // Plain http is accepted for loopback hosts on any of the ports tried here, https on 443
    // alone. A bare trailing slash is tolerated, but a user name, path, query or fragment is not,
    // because the endpoint is the base that fixed service paths are joined to.
    const Case cases[] = {{"https://127.0.0.1", true},          {"https://127.0.0.1:443/", true},
                          {"https://update.invalid", true},     {"https://127.0.0.1:8443", false},
                          {"http://127.0.0.1:8080", true},      {"http://127.0.0.5:81", true},
                          {"http://localhost:8080", true},      {"http://[::1]:8080", true},
                          {"http://10.0.0.1:8080", false},      {"http://update.invalid", false},
                          {"ftp://127.0.0.1", false},           {"https://u@127.0.0.1", false},
                          {"https://127.0.0.1/updates", false}, {"https://127.0.0.1?x=1", false},
                          {"https://127.0.0.1#x", false},       {"", false}};
    // acceptedUpdateEndpoint() reports a refusal by returning an empty value, so "not empty" means
    // accepted.
    for (const Case& c : cases)
        EXPECT_EQ(!acceptedUpdateEndpoint(QString::fromUtf8(c.address)).isEmpty(), c.accepted) << c.address;

    // Downloads of an http loopback endpoint must use its own scheme, host and port.
    const QUrl local(QStringLiteral("http://127.0.0.1:8080"));
    const QString path = QStringLiteral("/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/");
    EXPECT_TRUE(isTrustedUpdateUrl(QUrl("http://127.0.0.1:8080" + path), local));
    EXPECT_FALSE(isTrustedUpdateUrl(QUrl("http://127.0.0.1:8081" + path), local));
    // Without a port, http means 80, which differs from the endpoint's 8080.
    EXPECT_FALSE(isTrustedUpdateUrl(QUrl("http://127.0.0.1" + path), local));
    EXPECT_FALSE(isTrustedUpdateUrl(QUrl("https://127.0.0.1:8080" + path), local));
    EXPECT_FALSE(isTrustedUpdateUrl(QUrl("http://localhost:8080" + path), local));
}

TEST(UpdateEndpoint, TheSettingFallsBackToLoopbackWhenRefused)
{
    QTemporaryDir settings;
    // Must come before the first QSettings object below, since setPath() does not affect objects
    // that already exist. It moves file-based user settings into the temporary folder; on
    // platforms where native settings are not files it has no effect, which makes the remove()
    // calls matter.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings.path());
    QSettings().remove(kUpdateServiceUrlSetting);
    EXPECT_EQ(updateServiceEndpoint(), QUrl("https://127.0.0.1"));
    // Plain http to a host that is not loopback breaks the endpoint rules, so the stored value is
    // ignored and the default is returned instead of an empty address.
    QSettings().setValue(kUpdateServiceUrlSetting, "http://update.invalid:80");
    EXPECT_EQ(updateServiceEndpoint(), QUrl("https://127.0.0.1"));
    // The trailing slash is accepted but dropped from the result. QUrl treats an address with the
    // path "/" as different from one without a path, so the next comparison would fail if it were
    // kept.
    QSettings().setValue(kUpdateServiceUrlSetting, "http://127.0.0.1:9000/");
    EXPECT_EQ(updateServiceEndpoint(), QUrl("http://127.0.0.1:9000"));
    QSettings().remove(kUpdateServiceUrlSetting);
}

// Against the test service, whose update answers point back at itself.
class UpdateServiceAgainstService : public CloudServiceTest {
protected:
    void SetUp() override
    {
        CloudServiceTest::SetUp();
        // The application version is process-wide state that UpdateService reads for each check;
        // it turns up as current_version in the request. TearDown() clears it so that tests
        // outside this fixture do not inherit it.
        QCoreApplication::setApplicationVersion(kCurrent);
        ASSERT_TRUE(cache_.isValid());
    }
    void TearDown() override { QCoreApplication::setApplicationVersion({}); }

    QUrl endpoint() const { return QUrl(service().baseAddress()); }

    // A release with `size` installer bytes; the bytes. `misdescribed`: what the update check
    // announces in place of the release's own fields.
    static QByteArray publish(const QString& version, qsizetype size, const QJsonObject& misdescribed = {})
    {
        const CloudUpdateRelease release = CloudUpdateRelease::withInstaller(version, size);
        service().server().publishRelease(release);
        // The fault rewrites fields in the check reply alone. The published release and its
        // installer bytes stay as they are, so a download later meets content that does not fit
        // what the check announced.
        if (!misdescribed.isEmpty())
            service().addFault(CloudFault::on("GET", QStringLiteral("/api/v1/software/%1/%2/update/").arg(release.product, release.channel)).withJsonFields(misdescribed).times(-1));
        return release.installer;
    }

    UpdateInfo check(UpdateService& updates)
    {
        std::optional<UpdateInfo> result;
        updates.check([&](UpdateInfo info) { result = std::move(info); });
        // The answer must arrive after check() has returned, even when no request is sent, as with
        // an unreadable running version. Callers can then finish their own set-up before the
        // callback runs.
        EXPECT_FALSE(result) << "answered inside the call";
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        // If waiting timed out, the optional is empty; value_or() lets the test go on to report
        // its failures instead of reading a missing value.
        return result.value_or(UpdateInfo{});
    }

    // Both callbacks of startDownload() write into this object by reference, so it has to outlive
    // the download it was passed to.
    struct Download {
        std::optional<UpdateDownloadResult> result;
        QList<QPair<qint64, qint64>> progress;
    };
    void startDownload(UpdateService& updates, const UpdateInfo& info, Download& download)
    {
        // The last argument is the cache root. The service creates the version folder beneath it,
        // so 6.0.5 ends up as 6.0.5/Orvane_Setup.exe inside cache_.
        updates.download(
            info, [&download](qint64 done, qint64 total) { download.progress.push_back({done, total}); },
            [&download](UpdateDownloadResult result) { download.result = std::move(result); }, cache_.path());
        EXPECT_FALSE(download.result) << "answered inside the call";
    }
    UpdateDownloadResult finish(Download& download)
    {
        EXPECT_TRUE(waitFor([&] { return download.result.has_value(); }));
        return download.result.value_or(UpdateDownloadResult{});
    }

    QString target(const QString& version) const { return cache_.filePath(version + "/Orvane_Setup.exe"); }
    void writeTarget(const QString& version, const QByteArray& bytes)
    {
        // QFile does not create missing folders, so the version folder has to exist before the
        // file is opened.
        QDir().mkpath(cache_.filePath(version));
        QFile file(target(version));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    QByteArray readTarget(const QString& version) const
    {
        QFile file(target(version));
        // A file that cannot be opened reads as empty. The comparisons in these tests expect
        // non-empty bytes, so a missing target fails them.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir cache_;
};

TEST_F(UpdateServiceAgainstService, ChecksAskForThePlatformWithoutSignIn)
{
    UpdateService updates(nullptr, endpoint());
    EXPECT_EQ(check(updates).error, "Halden 尚未发布当前平台的 Orvane-AE 版本。");
    const CloudServiceRequest sent = service().requests().last();
    EXPECT_EQ(sent.path, "/api/v1/software/Orvane-AE/windows-x64/update/");
    EXPECT_EQ(sent.query, "current_version=6.0.4.60");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_FALSE(sent.hasHeader("Authorization"));
    EXPECT_FALSE(sent.hasHeader("Cookie"));

    // A release equal to the running version is a normal answer: no error and no update. This
    // differs from the first check, where nothing was published and an error came back.
    publish(kCurrent, 10);
    UpdateInfo info = check(updates);
    EXPECT_TRUE(info.error.isEmpty()) << info.error.toStdString();
    EXPECT_FALSE(info.updateAvailable);

    const QByteArray bytes = publish("6.0.10", 100);
    info = check(updates);
    ASSERT_TRUE(info.error.isEmpty()) << info.error.toStdString();
    EXPECT_TRUE(info.updateAvailable);
    EXPECT_EQ(info.version, "6.0.10");
    EXPECT_EQ(info.byteSize, 100);
    EXPECT_EQ(info.sha256, sha256Hex(bytes).toLatin1());
    EXPECT_EQ(info.downloadUrl.toString(),
              service().baseAddress() + "/api/v1/software/Orvane-AE/windows-x64/releases/6.0.10/download/");

    // The service is not asked when the running version cannot be compared.
    QCoreApplication::setApplicationVersion("dev-build");
    // Forgets the requests of the checks above, so the count of 0 below speaks for the "dev-build"
    // check alone.
    service().clearRequests();
    EXPECT_EQ(check(updates).error, "当前平台或软件版本不支持自动更新。");
    EXPECT_EQ(service().requestCount(), 0);
}

TEST_F(UpdateServiceAgainstService, FailedChecksSayWhy)
{
    const QString path = "/api/v1/software/Orvane-AE/windows-x64/update/";
    const QString unreachable = "暂时无法检查更新：";
    struct Case {
        CloudFault fault;
        QString error; // a prefix when it ends with "："
    };
    // The first four cases fail in transport or by size, and their text ends in a detail that
    // varies, so only the prefix is compared. The last two arrive with status 200 but hold no JSON
    // object; "[1,2]" is valid JSON, yet an array.
    const Case cases[] = {
        {CloudFault::on("GET", path).answer(500, R"({"detail":"x"})"), unreachable},
        {CloudFault::on("GET", path).redirectTo(302, "https://127.0.0.1/elsewhere/"), unreachable},
        {CloudFault::on("GET", path).answer(200, jsonBodyOfSize(131'073)), unreachable},
        // Several times over: the network layer repeats a request whose reused connection closed.
        {CloudFault::on("GET", path).dropped().times(3), unreachable},
        {CloudFault::on("GET", path).answer(200, "not json"), "更新服务返回的数据无效。"},
        {CloudFault::on("GET", path).answer(200, "[1,2]"), "更新服务返回的数据无效。"},
    };
    UpdateService updates(nullptr, endpoint());
    for (const Case& c : cases) {
        service().clearFaults();
        service().addFault(c.fault);
        const UpdateInfo info = check(updates);
        if (c.error.endsWith("："))
            EXPECT_TRUE(info.error.startsWith(c.error)) << info.error.toStdString();
        else
            EXPECT_EQ(info.error, c.error);
        EXPECT_FALSE(info.updateAvailable);
    }
    // A body of exactly the limit is still read.
    service().clearFaults();
    // 131'072 is 128 times 1024, one byte less than the refused body above. The expected error now
    // concerns the content, which proves that the body passed the size limit and was parsed.
    service().addFault(CloudFault::on("GET", path).answer(200, jsonBodyOfSize(131'072)));
    EXPECT_EQ(check(updates).error, "更新服务返回的产品、平台或协议无效。");

    // Nothing listens on the endpoint.
    UpdateService closed(nullptr, QUrl(QStringLiteral("http://127.0.0.1:1")));
    EXPECT_TRUE(check(closed).error.startsWith(unreachable));
}

TEST_F(UpdateServiceAgainstService, ADownloadLandsVerifiedUnderItsVersion)
{
    const QByteArray bytes = publish("6.0.5", 300'000);
    UpdateService updates(nullptr, endpoint());
    const UpdateInfo info = check(updates);
    ASSERT_TRUE(info.updateAvailable) << info.error.toStdString();
    // An older file already sits at the target, so the test also shows that a verified download
    // replaces it.
    writeTarget("6.0.5", "an earlier download");

    Download download;
    startDownload(updates, info, download);
    EXPECT_TRUE(updates.isDownloading());
    const UpdateDownloadResult result = finish(download);
    ASSERT_TRUE(result.error.isEmpty()) << result.error.toStdString();
    EXPECT_FALSE(result.canceled);
    EXPECT_EQ(result.filePath, target("6.0.5"));
    EXPECT_EQ(readTarget("6.0.5"), bytes);
    EXPECT_FALSE(updates.isDownloading());
    // The installer must be the one file left in the folder; a leftover partial file would appear
    // in this list.
    EXPECT_EQ(QDir(cache_.filePath("6.0.5")).entryList(QDir::Files), QStringList{"Orvane_Setup.exe"});

    ASSERT_FALSE(download.progress.isEmpty());
    qint64 previous = 0;
    for (const auto& [done, total] : download.progress) {
        // Starting from 0, progress must rise strictly, so neither a report of 0 bytes nor a
        // repeated value is allowed. The total is the full size from the first report on.
        EXPECT_GT(done, previous);
        EXPECT_EQ(total, bytes.size());
        previous = done;
    }
    EXPECT_EQ(download.progress.last().first, bytes.size());
    // Qt otherwise offers compression and unpacks the reply by itself. Asking for identity keeps
    // the received bytes the same ones that the announced size and digest describe.
    EXPECT_EQ(service().requests().last().header("Accept-Encoding"), "identity");
}

TEST_F(UpdateServiceAgainstService, AFailedDownloadLeavesTheTargetAsItWas)
{
    const qsizetype size = 200'000;
    const QString download = "/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/";
    struct Case {
        const char* name;
        QJsonObject misdescribed;           // what the check announces instead
        std::optional<CloudFault> fault;    // what the download meets
        QStringList errors;                 // any of these; a prefix when it ends with "："
    };
    const QString otherDigest = sha256Hex("other");
    // The first three cases alter the announcement while the server still sends 200'000 correct
    // bytes: announcing 199'999 makes the download too long, 200'001 leaves it incomplete. The
    // others leave the announcement correct and disturb the download request itself.
    const Case cases[] = {
        {"one byte long", {{"byte_size", size - 1}}, {}, {"更新文件超过声明大小，已停止下载。"}},
        {"one byte short", {{"byte_size", size + 1}}, {}, {"更新文件不完整，请重新下载。"}},
        {"wrong digest", {{"sha256", otherDigest}}, {}, {"更新文件校验失败，安装程序未启动。请重新下载。"}},
        {"redirected", {}, CloudFault::on("GET", download).redirectTo(302, "https://127.0.0.1/x/"), {"更新服务器返回异常状态：302"}},
        {"missing", {}, CloudFault::on("GET", download).answer(404, "{}"), {"更新服务器返回异常状态：404"}},
        // The network layer reports a connection closed early either as an error or as a short body.
        {"cut off", {}, CloudFault::on("GET", download).dropped(size / 2), {"下载更新失败：", "更新文件不完整，请重新下载。"}},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left on the service, so it has to come before publishing
        // the release and adding this case's fault.
        service().reset();
        publish("6.0.5", size, c.misdescribed);
        if (c.fault)
            service().addFault(*c.fault);
        UpdateService updates(nullptr, endpoint());
        const UpdateInfo info = check(updates);
        // The altered size or digest still has a valid form, so the check accepts it. The mismatch
        // can show only once the bytes arrive.
        ASSERT_TRUE(info.updateAvailable) << c.name << ": " << info.error.toStdString();
        writeTarget("6.0.5", "the former file");
        Download attempt;
        startDownload(updates, info, attempt);
        const UpdateDownloadResult result = finish(attempt);
        const bool expected = std::any_of(c.errors.begin(), c.errors.end(), [&](const QString& error) {
            return error.endsWith("：") ? result.error.startsWith(error) : result.error == error;
        });
        EXPECT_TRUE(expected) << c.name << ": " << result.error.toStdString();
        EXPECT_TRUE(result.filePath.isEmpty()) << c.name;
        EXPECT_FALSE(result.canceled) << c.name;
        EXPECT_EQ(readTarget("6.0.5"), "the former file") << c.name;
        EXPECT_EQ(QDir(cache_.filePath("6.0.5")).entryList(QDir::Files), QStringList{"Orvane_Setup.exe"}) << c.name;
        EXPECT_FALSE(updates.isDownloading()) << c.name;
    }
}

TEST_F(UpdateServiceAgainstService, CancelKeepsNothingAndOneDownloadRunsAtATime)
{
    const QByteArray bytes = publish("6.0.5", 150'000);
    const QString path = "/api/v1/software/Orvane-AE/windows-x64/releases/6.0.5/download/";
    // Holds back the installer's answer so that the first download is still running when the
    // second starts. The update check uses another path and is answered normally.
    service().addFault(CloudFault::on("GET", path).heldAs("installer"));
    UpdateService updates(nullptr, endpoint());
    const UpdateInfo info = check(updates);
    ASSERT_TRUE(info.updateAvailable);
    writeTarget("6.0.5", "the former file");

    Download first;
    startDownload(updates, info, first);
    // Makes sure the first request has reached the service, so the cancel below interrupts a
    // transfer in progress and not one that has yet to be sent.
    ASSERT_TRUE(service().waitForHeld("installer"));
    Download second;
    startDownload(updates, info, second);
    const UpdateDownloadResult refused = finish(second);
    EXPECT_EQ(refused.error, "已有更新文件正在下载。");
    EXPECT_TRUE(updates.isDownloading());
    // Refusing the second download must not end the first or call its callback.
    EXPECT_FALSE(first.result);

    updates.cancelDownload();
    const UpdateDownloadResult cancelled = finish(first);
    // A cancelled download still reports back through its callback, with the flag set and no error
    // text, so callers can tell it apart from a failure.
    EXPECT_TRUE(cancelled.canceled);
    EXPECT_TRUE(cancelled.error.isEmpty()) << cancelled.error.toStdString();
    EXPECT_TRUE(cancelled.filePath.isEmpty());
    EXPECT_EQ(readTarget("6.0.5"), "the former file");
    EXPECT_FALSE(updates.isDownloading());

    // The next download starts at once and succeeds.
    Download again;
    startDownload(updates, info, again);
    EXPECT_TRUE(finish(again).error.isEmpty());
    EXPECT_EQ(readTarget("6.0.5"), bytes);
}

TEST_F(UpdateServiceAgainstService, UntrustworthyInformationIsRefusedBeforeAnyRequest)
{
    publish("6.0.5", 1000);
    UpdateService updates(nullptr, endpoint());
    const UpdateInfo good = check(updates);
    ASSERT_TRUE(good.updateAvailable);
    service().clearRequests();

    // Five copies of good information, each spoiled in one way, because download() has to judge
    // what it is given again and not rely on check() having done so. The second has a trailing
    // space in its version; the third keeps the right port and path but names another host.
    std::vector<UpdateInfo> bad(5, good);
    bad[0].updateAvailable = false;
    bad[1].version = "6.0.5 ";
    bad[2].downloadUrl = QUrl("http://127.0.0.2:" + QString::number(service().port()) + expectedUpdateDownloadPath(good, "windows-x64"));
    bad[3].byteSize = 0;
    UpdateInfo other;
    other.version = "6.0.6";
    // The address stays on the right host and port but names release 6.0.6, while the version
    // field still says 6.0.5.
    bad[4].downloadUrl.setPath(expectedUpdateDownloadPath(other, "windows-x64"));
    for (const UpdateInfo& info : bad) {
        Download attempt;
        startDownload(updates, info, attempt);
        EXPECT_EQ(finish(attempt).error, "更新信息无效，请重新检查更新。");
    }
    EXPECT_EQ(service().requestCount(), 0);

    // A file where the version folder belongs.
    QFile blocker(cache_.filePath("6.0.5"));
    // Opening for writing creates an empty file under the folder's name, so the folder cannot be
    // made. The information used next is the good one, which gets the download past the checks
    // above and as far as that step.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Download blocked;
    startDownload(updates, good, blocked);
    EXPECT_EQ(finish(blocked).error, "无法创建更新缓存目录。");
}

TEST(InstallerLaunch, AWindowsInstallerIsRefusedBeforeAnythingStarts)
{
    QTemporaryDir dir;
    EXPECT_EQ(launchInstaller(dir.filePath("missing.exe")), "更新文件不存在，请重新下载。");
    // The folder exists, so testing for existence alone would not be enough; the path has to be a
    // regular file.
    EXPECT_EQ(launchInstaller(dir.path()), "更新文件不存在，请重新下载。");

    // The same script twice: as a Windows installer it must not run, under another name it runs
    // with the program's process identifier.
    const auto script = [&](const QString& name, const QString& marker) {
        QFile file(dir.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // The script writes its first argument to the marker file, which shows both that it ran
        // and what it was given.
        file.write(QStringLiteral("#!/bin/sh\necho \"$1\" > '%1'\n").arg(dir.filePath(marker)).toUtf8());
        // Closed before the launch, because Linux refuses to execute a file that is still open for
        // writing.
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return file.fileName();
    };
    // The capital extension checks that Windows installers are recognised whatever the letter
    // case. The refusal expected here applies to systems other than Windows.
    const QString refused = launchInstaller(script("Orvane_Setup.EXE", "exe-ran"));
    EXPECT_EQ(refused, "此更新安装程序只能在 Windows 上运行，已下载的文件已通过校验，但未启动。");
    EXPECT_EQ(launchInstaller(script("orvane-installer.run", "script-ran")), "");
    // launchInstaller() does not wait for the script. The shell creates the marker before echo
    // writes to it, so the file merely existing is too early a sign; the final newline shows that
    // the whole line is there.
    ASSERT_TRUE(waitFor([&] {
        QFile marker(dir.filePath("script-ran"));
        return marker.open(QIODevice::ReadOnly) && marker.readAll().endsWith('\n');
    }));
    QFile marker(dir.filePath("script-ran"));
    ASSERT_TRUE(marker.open(QIODevice::ReadOnly));
    EXPECT_EQ(marker.readAll().trimmed(), "/UPDATEPID=" + QByteArray::number(QCoreApplication::applicationPid()));
    // Checked last: the refused script would have been started before the other one, which has
    // finished by now.
    EXPECT_FALSE(QFile::exists(dir.filePath("exe-ran")));
}

} // namespace
} // namespace orvane::test
