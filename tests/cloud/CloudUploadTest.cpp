// Uploads against the local test cloud service: progress, the multipart body, idempotency keys of
// retried uploads, the size limits, background uploads and the avatar.

#include "support/TestFiles.h"
#include "support/cloud/CloudMultipart.h"
#include "support/cloud/CloudServiceFixture.h"
#include "support/cloud/CloudTransferData.h"
#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/ServerSeedsTeam.h"
#include "store/Store.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtConcurrent/QtConcurrentRun>

#include <cmath>
#include <limits>

namespace orvane::test {
namespace {

// The account fields given to signIn. There is no max_upload_bytes among them, so tests that use
// this run without a limit stated by the service.
const QJsonObject kMayUpload{{"can_upload", true}};

class CloudUpload : public CloudServiceTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because the boards are written into the store of the
        // service.
        CloudServiceTest::SetUp();
        // New works go to a board; the service takes the usual file types there.
        addBoard(service().server(), board_, "板块", true);
        addBoard(service().server(), otherBoard_, "另一板块", true);
    }

    // An active connection between two programs of the client's account: what a background
    // upload is sent for.
    static QString liveConnection(const CloudClient& client)
    {
        return addLiveConnection(service().server(), client.accountId());
    }

    // Writes into the test's own folder and returns the full path. The last part of the path
    // matters: it becomes the file name of the upload and, without a title, the title as well.
    // Writing the same name again replaces the content.
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = folder_.filePath(name);
        writeAll(path, bytes);
        return path;
    }

    // The uploads the service received, in order.
    static QList<CloudServiceRequest> assetPosts()
    {
        QList<CloudServiceRequest> posts;
        for (const CloudServiceRequest& request : service().requests()) {
            if (request.method == "POST" && request.path == "/api/v1/assets/")
                posts.push_back(request);
        }
        return posts;
    }

    // A body that cannot be parsed fails the test but still yields a list. The list is then empty,
    // so a following comparison of part names fails too instead of an empty optional being read.
    static QList<MultipartPart> partsOf(const CloudServiceRequest& request)
    {
        const auto parts = parseMultipartFormData(request.header("Content-Type"), request.body);
        EXPECT_TRUE(parts.has_value());
        return parts.value_or(QList<MultipartPart>{});
    }

    // Keeps the order of the body, so comparing the result checks the order of the parts as well
    // as their presence.
    static QByteArrayList namesOf(const QList<MultipartPart>& parts)
    {
        QByteArrayList names;
        for (const MultipartPart& part : parts)
            names.push_back(part.name);
        return names;
    }

    // The key of the latest upload. Without any upload the index is -1, for which QList::value()
    // returns a default request instead of reading outside the list.
    static QByteArray lastKey() { return assetPosts().value(assetPosts().size() - 1).header("Idempotency-Key"); }

    // Works in the server's store, and versions of one.
    static std::size_t assetCount() { return storedCount("SELECT COUNT(*) FROM assets"); }
    static std::size_t versionCount(const QString& assetId)
    {
        return storedCount("SELECT COUNT(*) FROM asset_versions WHERE asset_id = ?", assetId);
    }
    // Counts directly in the server's store, so the tests see what was really kept and not what
    // the client was told. An empty parameter means that the statement has no placeholder to bind;
    // a query without a row counts as 0.
    static std::size_t storedCount(const char* sql, const QString& parameter = {})
    {
        server::Store::Lease lease = service().server().store().connection();
        const std::optional<server::SqlRow> row = parameter.isEmpty()
            ? lease->queryOne(sql)
            : lease->queryOne(sql, {parameter.toStdString()});
        return static_cast<std::size_t>(row ? row->integer(0) : 0);
    }

    QTemporaryDir folder_;
    // googletest builds a new fixture for each test, so these ids and the folder are fresh every
    // time and a board of one test cannot be met by another.
    const QString board_ = newUuid();
    const QString otherBoard_ = newUuid();
};

// The stages come in their order: checking, hashing up to the size, sending, then waiting once.
void expectUploadSequence(const std::vector<TransferStep>& steps, qint64 size)
{
    // Five is the least for a file that is not empty: checking, hashing at 0, hashing at the full
    // size, the start of sending and the final wait. The fixed indexes below depend on it.
    ASSERT_GE(steps.size(), 5u);
    EXPECT_EQ(steps[0], (TransferStep{0, 0, 0}));
    EXPECT_EQ(steps[1], (TransferStep{1, 0, size}));
    std::size_t i = 2;
    qint64 hashed = 0;
    // Progress may repeat a value but must not fall. The loop ends at the first step of another
    // stage and leaves i there for the checks that follow.
    while (i < steps.size() && steps[i].stage == 1) {
        EXPECT_EQ(steps[i].total, size);
        EXPECT_GE(steps[i].done, hashed);
        hashed = steps[i].done;
        ++i;
    }
    EXPECT_EQ(hashed, size) << "hashing ends at the file's size";
    ASSERT_LT(i, steps.size());
    EXPECT_EQ(steps[i], (TransferStep{2, 0, 0}));
    qint64 sent = 0;
    // Stops before the last step, which has to be the wait. A step with done equal to total would
    // fail: the end of sending is told by the change to stage 3. The total is not compared with
    // the file's size, since the multipart body holds more than the file.
    for (++i; i + 1 < steps.size(); ++i) {
        EXPECT_EQ(steps[i].stage, 2) << steps[i];
        EXPECT_GT(steps[i].total, 0);
        EXPECT_LT(steps[i].done, steps[i].total);
        EXPECT_GE(steps[i].done, sent);
        sent = steps[i].done;
    }
    EXPECT_EQ(steps.back(), (TransferStep{3, 0, 0}));
}

TEST_F(CloudUpload, ReportsEveryStageAndSendsThePartsInOrder)
{
    const auto client = makeClient();
    signIn(*client, {}, kMayUpload);
    // 3145745 bytes, an odd number: whatever power-of-two block above one byte the hashing reads
    // in, the last block is a short one and must still bring the progress to the full size.
    const QByteArray bytes = randomBytes(3 * 1048576 + 17, 7);
    const QString path = file("upload.bin", bytes);
    const QString board = board_;
    std::vector<TransferStep> steps;
    // Filled while uploadAsset runs, so the steps are complete once the call has returned.
    const auto record = [&](CloudUploadStage stage, qint64 done, qint64 total) {
        steps.push_back(TransferStep{static_cast<int>(stage), done, total});
    };

    const CloudResponse created = client->uploadAsset(path, QJsonObject{{"fps", 25}}, {}, "标题", record, board);
    ASSERT_TRUE(created.isSuccess()) << created.error.toStdString();
    EXPECT_EQ(created.status, 201);
    expectUploadSequence(steps, bytes.size());

    const CloudServiceRequest post = assetPosts().value(0);
    EXPECT_EQ(post.bearerToken().isEmpty(), false);
    EXPECT_TRUE(isCloudUuid(QString::fromLatin1(post.header("Idempotency-Key"))));
    const QList<MultipartPart> parts = partsOf(post);
    EXPECT_EQ(namesOf(parts), (QByteArrayList{"title", "category_id", "metadata", "sha256", "file"}));
    EXPECT_EQ(findPart(parts, "title")->body, "标题");
    EXPECT_EQ(findPart(parts, "category_id")->body, board.toLatin1());
    EXPECT_EQ(findPart(parts, "metadata")->body, R"({"fps":25})");
    EXPECT_EQ(findPart(parts, "sha256")->body, sha256Hex(bytes).toLatin1());
    const MultipartPart* sent = findPart(parts, "file");
    EXPECT_EQ(sent->fileName, "upload.bin");
    EXPECT_EQ(sent->contentType, "application/octet-stream");
    EXPECT_TRUE(sent->body == bytes);

    // A new version of the same asset: the asset id goes along, and an empty title is the file name.
    const QString assetId = created.data.value("id").toString();
    // The quotes survive in the title, which is the body of a part. In the part's header they
    // would end the quoted file name, so there each one becomes an underscore.
    const QString renamed = file("zweite \"Fassung\".bin", "second");
    ASSERT_TRUE(client->uploadAsset(renamed, {}, assetId, {}).isSuccess());
    const QList<MultipartPart> second = partsOf(assetPosts().value(1));
    EXPECT_EQ(namesOf(second), (QByteArrayList{"title", "asset_id", "metadata", "sha256", "file"}));
    EXPECT_EQ(findPart(second, "title")->body, "zweite \"Fassung\".bin");
    EXPECT_EQ(findPart(second, "asset_id")->body, assetId.toLatin1());
    EXPECT_EQ(findPart(second, "file")->fileName, "zweite _Fassung_.bin");
    EXPECT_EQ(assetCount(), 1u);
    EXPECT_EQ(versionCount(assetId), 2u);
}

// Each upload leaves the version it made in the asset's version list, newest first.
TEST_F(CloudUpload, TheVersionListNamesEveryUploadedVersion)
{
    const auto client = makeClient();
    signIn(*client, {}, kMayUpload);
    const QByteArray first = "first bytes";
    const QByteArray second = "second, longer bytes";
    const CloudResponse created = client->uploadAsset(file("show.vdx", first), {}, {}, "show", {}, board_);
    ASSERT_TRUE(created.isSuccess()) << created.error.toStdString();
    const QString assetId = created.data.value("id").toString();
    const QString versionsPath = "/api/v1/assets/" + assetId + "/versions/";

    const auto listed = [&] {
        const CloudResponse versions = client->request("GET", versionsPath, QJsonObject{});
        EXPECT_TRUE(versions.isSuccess()) << versions.error.toStdString();
        return versions.data.value("results").toArray();
    };
    // Compares a listed version with the current_version object from the answer to its own upload.
    // The first object is kept and used again after the second upload, so version 1 must still
    // have the id it was given at the start.
    const auto expectVersion = [](const QJsonObject& version, int number, const QString& name, const QByteArray& bytes,
                                  const QJsonObject& current) {
        EXPECT_EQ(version.value("id"), current.value("id"));
        EXPECT_EQ(version.value("number").toInt(), number);
        EXPECT_EQ(version.value("kind"), "project");
        EXPECT_EQ(version.value("original_name"), name);
        EXPECT_EQ(version.value("byte_size").toInteger(), bytes.size());
        EXPECT_EQ(version.value("sha256"), sha256Hex(bytes));
        EXPECT_TRUE(QDateTime::fromString(version.value("created_at").toString(), Qt::ISODate).isValid());
    };
    const QJsonArray once = listed();
    ASSERT_EQ(once.size(), 1);
    expectVersion(once[0].toObject(), 1, "show.vdx", first, created.data.value("current_version").toObject());

    const CloudResponse again = client->uploadAsset(file("show 2.vdx", second), {}, assetId, {});
    ASSERT_TRUE(again.isSuccess()) << again.error.toStdString();
    const QJsonArray twice = listed();
    ASSERT_EQ(twice.size(), 2);
    expectVersion(twice[0].toObject(), 2, "show 2.vdx", second, again.data.value("current_version").toObject());
    expectVersion(twice[1].toObject(), 1, "show.vdx", first, created.data.value("current_version").toObject());
}

// The key has to outlive a failed call: the client cannot know whether the service stored the file
// before the answer was lost. With the same key the service recognises the retry and the count
// stays at 1; a new key would leave two works.
TEST_F(CloudUpload, ARetryOfTheSameUploadCarriesTheSameKey)
{
    const auto client = makeClient();
    signIn(*client, {}, kMayUpload);
    const QString path = file("show.vdx", "project bytes");

    // The service stores the asset, but the answer never arrives (the network layer's own resend
    // included).
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").dropped().times(-1));
    const CloudResponse lost = client->uploadAsset(path, {}, {}, "show", {}, board_);
    EXPECT_EQ(lost.status, 0);
    EXPECT_FALSE(lost.error.isEmpty());
    service().clearFaults();
    const QByteArray first = lastKey();
    // Same path, title, metadata and board as the lost upload, because a difference in any of them
    // would ask for a new key.
    const CloudResponse retried = client->uploadAsset(path, {}, {}, "show", {}, board_);
    ASSERT_TRUE(retried.isSuccess()) << retried.error.toStdString();
    EXPECT_EQ(lastKey(), first);
    EXPECT_EQ(assetCount(), 1u);

    // After a success the same upload is a new one.
    ASSERT_TRUE(client->uploadAsset(path, {}, {}, "show", {}, board_).isSuccess());
    EXPECT_NE(lastKey(), first);
    EXPECT_EQ(assetCount(), 2u);

    // Any changed value after a failure makes a new request with a new key.
    const QString other = file("other.vdx", "project bytes");
    const QString board = otherBoard_;
    struct Variant {
        const char* what;
        std::function<CloudResponse()> upload;
    };
    // The entries build on one another: from the second on, each changes one value against the
    // entry before it and is compared with that entry's key. The order therefore matters. The last
    // one rewrites the file under the same path, which shows that the content counts and not just
    // the name.
    const std::vector<Variant> variants{
        {"baseline", [&] { return client->uploadAsset(path, {}, {}, "show", {}, board_); }},
        {"title", [&] { return client->uploadAsset(path, {}, {}, "show 2", {}, board_); }},
        {"metadata", [&] { return client->uploadAsset(path, QJsonObject{{"fps", 30}}, {}, "show 2", {}, board_); }},
        {"board", [&] { return client->uploadAsset(path, QJsonObject{{"fps", 30}}, {}, "show 2", {}, board); }},
        {"file name", [&] { return client->uploadAsset(other, QJsonObject{{"fps", 30}}, {}, "show 2", {}, board); }},
        {"content",
         [&] {
             writeAll(other, "changed bytes");
             return client->uploadAsset(other, QJsonObject{{"fps", 30}}, {}, "show 2", {}, board);
         }},
    };
    QByteArray previous;
    for (const Variant& variant : variants) {
        // The fault answers one request, so it is set anew for each variant. With 503 the key is
        // kept for a retry, and a different key can then only come from the changed value.
        service().addFault(CloudFault::on("POST", "/api/v1/assets/").answer(503, "{}"));
        EXPECT_EQ(variant.upload().status, 503) << variant.what;
        EXPECT_NE(lastKey(), previous) << variant.what;
        previous = lastKey();
    }
    // Calls the last variant again. It writes the same bytes once more, so nothing differs and the
    // key must stay, this time with a successful answer.
    ASSERT_TRUE(variants.back().upload().isSuccess());
    EXPECT_EQ(lastKey(), previous) << "the unchanged retry";
}

TEST_F(CloudUpload, An401RefreshesAndResendsWithTheSameKey)
{
    const auto client = makeClient();
    signIn(*client, {}, kMayUpload);
    const QString path = file("a.bin", randomBytes(200'000, 3));

    service().addFault(CloudFault::on("POST", "/api/v1/assets/").expiringToken());
    const CloudResponse response = client->uploadAsset(path, {}, {}, "a", {}, board_);
    ASSERT_TRUE(response.isSuccess()) << response.error.toStdString();
    QStringList sequence;
    for (const CloudServiceRequest& request : service().requests())
        sequence << QString::fromLatin1(request.method) + ' ' + request.path;
    // The whole body goes out a second time after the refresh. The key stays the same while the
    // bearer token changes, so the service can tell a resend from a new upload.
    EXPECT_EQ(sequence, (QStringList{"GET /api/v1/auth/me/", "POST /api/v1/assets/", "POST /api/v1/auth/refresh/",
                                     "POST /api/v1/assets/"}));
    const QList<CloudServiceRequest> posts = assetPosts();
    EXPECT_EQ(posts[0].header("Idempotency-Key"), posts[1].header("Idempotency-Key"));
    EXPECT_NE(posts[0].bearerToken(), posts[1].bearerToken());
    EXPECT_EQ(assetCount(), 1u);

    // A second 401 after the refresh signs out.
    service().clearRequests();
    // Two refusals are needed: the first one leads to the refresh, the second meets the resend.
    // With a single one the upload would succeed as it did above.
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").answer(401, R"({"detail":"拒绝"})").times(2));
    const CloudResponse refused = client->uploadAsset(path, {}, {}, "a 2", {}, board_);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.error, "拒绝");
    EXPECT_EQ(assetPosts().size(), 2);
    EXPECT_FALSE(client->isLoggedIn());
}

TEST_F(CloudUpload, LimitsAndRefusalsSendNoFile)
{
    // The upper bound is 2 GiB, 2048 * 1048576 = 2147483648 bytes. The cases below take the bound
    // itself, which is accepted, and one byte more, which is not. 1.5 must be refused and not
    // rounded.
    const QString badLimit = "云端单文件上传上限无效：max_upload_bytes 必须是 1 至 2147483648 字节的整数。";
    struct Case {
        const char* what;
        QJsonObject account;
        qsizetype size;
        QString assetId;
        QString boardId;
        QString error; // empty: accepted
    };
    // The limit belongs to the account, not to the call. A file of exactly the limit passes and
    // one byte more is refused: 524289 against 524288, which the message shows as 0.5 MiB because
    // 524288 / 1048576 is 0.5.
    const std::vector<Case> cases{
        {"empty file", {{"can_upload", true}, {"max_upload_bytes", 134217728}}, 0, {}, {},
         "单文件体积必须介于 1 字节和 128 MiB（134217728 字节），当前文件为 0 字节。"},
        {"limit 0", {{"can_upload", true}, {"max_upload_bytes", 0}}, 10, {}, {}, badLimit},
        {"limit 1.5", {{"can_upload", true}, {"max_upload_bytes", 1.5}}, 10, {}, {}, badLimit},
        {"limit too large", {{"can_upload", true}, {"max_upload_bytes", 2147483649.0}}, 10, {}, {}, badLimit},
        {"limit text", {{"can_upload", true}, {"max_upload_bytes", "100"}}, 10, {}, {}, badLimit},
        {"limit null", {{"can_upload", true}, {"max_upload_bytes", QJsonValue::Null}}, 10, {}, {}, badLimit},
        {"largest limit", {{"can_upload", true}, {"max_upload_bytes", 2147483648.0}}, 10, {}, {}, {}},
        {"half a MiB", {{"can_upload", true}, {"max_upload_bytes", 524288}}, 524289, {}, {},
         "单文件体积必须介于 1 字节和 0.5 MiB（524288 字节），当前文件为 524289 字节。"},
        {"exactly the limit", {{"can_upload", true}, {"max_upload_bytes", 10}}, 10, {}, {}, {}},
        {"may not upload", {{"can_upload", false}}, 10, {}, {}, "请先验证邮箱并等待负责人审核。"},
        {"asset id", kMayUpload, 10, "not-an-id", {}, "内容编号无效。"},
        {"board id", kMayUpload, 10, {}, newUuid() + "x", "板块编号无效。"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new client per case, since the account fields under test arrive with the sign-in.
        const auto client = makeClient();
        signIn(*client, {}, c.account);
        service().clearRequests();
        const QString path = file(QStringLiteral("f%1.bin").arg(++n), QByteArray(c.size, 'x'));
        // The usual board is filled in only when a case names neither a board nor an asset. The
        // case with the bad asset id thus goes without a board, and the case with the bad board id
        // keeps its own.
        const QString boardId = c.boardId.isEmpty() && c.assetId.isEmpty() ? board_ : c.boardId;
        const CloudResponse response = client->uploadAsset(path, {}, c.assetId, "t", {}, boardId);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(response.isSuccess()) << c.what << ": " << response.error.toStdString();
            continue;
        }
        EXPECT_EQ(response.status, 0) << c.what;
        EXPECT_EQ(response.error, c.error) << c.what;
        // Status 0 alone would also fit a lost connection. No upload at the service proves that
        // the client refused on its own.
        EXPECT_TRUE(assetPosts().isEmpty()) << c.what;
    }

    // A file that cannot be read, and no session at all.
    const auto client = makeClient();
    service().clearRequests();
    EXPECT_EQ(client->uploadAsset(file("x.bin", "x"), {}, {}, "t").error, "请先登录。");
    EXPECT_EQ(service().requestCount(), 0);
    signIn(*client, {}, kMayUpload);
    EXPECT_TRUE(client->uploadAsset(folder_.filePath("missing.bin"), {}, {}, "t").error.startsWith("无法读取上传文件："));
}

TEST_F(CloudUpload, BackgroundUploadsKeepTheirKeyUntilTheOutcomeIsFinal)
{
    const auto client = makeClient();
    signIn(*client, {}, kMayUpload);
    const qint64 account = client->accountId();
    const quint64 epoch = client->sessionEpoch();

    // The caller passes the account and epoch it noted when the work was planned. If either
    // differs from the present session the upload is refused with 409 before a request is made, so
    // a file cannot end up in another account.
    EXPECT_EQ(client->backgroundUploadFile(file("x.bin", "x"), {}, account + 1, epoch).error, "账号会话已改变。");
    EXPECT_EQ(client->backgroundUploadFile(file("x.bin", "x"), {}, account, epoch + 1).status, 409);
    EXPECT_EQ(service().requestCount(), 0);

    // The title is the base name cut to 160 characters; the interconnect id goes along.
    const QString base(170, 'b');
    const QString connection = liveConnection(*client);
    const CloudResponse sent = client->backgroundUploadFile(file(base + ".take.bin", "body"), QJsonObject{{"k", 1}},
                                                            account, epoch, {}, connection);
    ASSERT_TRUE(sent.isSuccess()) << sent.error.toStdString();
    const QList<MultipartPart> parts = partsOf(assetPosts().last());
    EXPECT_EQ(namesOf(parts),
              (QByteArrayList{"title", "interconnect_connection_id", "metadata", "sha256", "file"}));
    EXPECT_EQ(findPart(parts, "title")->body, base.left(160).toLatin1());
    EXPECT_EQ(findPart(parts, "interconnect_connection_id")->body, connection.toLatin1());
    EXPECT_EQ(client->backgroundUploadFile(file("y.bin", "y"), {}, account, epoch, {}, "nope").error,
              "互联会话编号无效，文件未上传。");

    // Which outcomes end the retries: the next attempt of the same file reuses the key only after
    // an outcome that a retry can change.
    struct Case {
        const char* what;
        std::optional<int> fault; // the service's answer; none: the connection drops
        int status;               // what the first attempt returns
        bool keyKept;
    };
    // Two attempts per case, the second without a fault. After 503 the outcome is open and the
    // second attempt repeats the key; after 413 or a success the record is closed and the same
    // file gets a new key.
    const std::vector<Case> cases{
        {"408", 408, 408, true},  {"425", 425, 425, true}, {"429", 429, 429, true},
        {"503", 503, 503, true},  {"dropped", std::nullopt, 0, true}, {"413", 413, 413, false},
        {"success", std::nullopt, 201, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        ++n;
        // A name and content of its own for each case, so that a key kept by an earlier case
        // cannot be picked up here.
        const QString path = file(QStringLiteral("case%1.bin").arg(n), QByteArray::number(n));
        if (c.fault)
            service().addFault(CloudFault::on("POST", "/api/v1/assets/").answer(*c.fault, "{}"));
        else if (c.status == 0)
            service().addFault(CloudFault::on("POST", "/api/v1/assets/").dropped().times(-1));
        EXPECT_EQ(client->backgroundUploadFile(path, {}, account, epoch, {}, connection).status, c.status) << c.what;
        service().clearFaults();
        const QByteArray first = lastKey();
        ASSERT_TRUE(client->backgroundUploadFile(path, {}, account, epoch, {}, connection).isSuccess()) << c.what;
        EXPECT_EQ(lastKey() == first, c.keyKept) << c.what;
    }

    // A 401 is returned at once: only the throw-away client loses its session.
    service().clearRequests();
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").answer(401, "{}"));
    EXPECT_EQ(client->backgroundUploadFile(file("z.bin", "z"), {}, account, epoch, {}, connection).status, 401);
    EXPECT_EQ(countRequests("/api/v1/auth/refresh/"), 0);
    EXPECT_TRUE(client->isLoggedIn());
}

TEST_F(CloudUpload, At256UnfinishedBackgroundUploadsTheNextIsRefused)
{
    const auto client = makeClient();
    signIn(*client, {}, kMayUpload);
    const qint64 account = client->accountId();
    const quint64 epoch = client->sessionEpoch();
    const QString connection = liveConnection(*client);
    // Exactly as many failures as there are uploads in the loop. The fault is then used up, and
    // the retry at the end meets the normal service.
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").answer(503, "{}").times(256));
    // Every file differs in name and content, so each 503 leaves one more key waiting for its
    // retry. After the loop 256 are held.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(client->backgroundUploadFile(file(QStringLiteral("p%1.bin").arg(i), QByteArray::number(i)), {},
                                               account, epoch, {}, connection)
                      .status,
                  503);
    const int posts = static_cast<int>(assetPosts().size());
    const CloudResponse full = client->backgroundUploadFile(file("p256.bin", "256"), {}, account, epoch, {}, connection);
    EXPECT_EQ(full.status, 409);
    EXPECT_EQ(full.error, "上传重试记录已满或账号已改变，文件未上传。");
    EXPECT_EQ(assetPosts().size(), posts) << "refused before any byte went out";
    // p17.bin already has its record from the loop and needs no new one, so a retry goes through
    // although the table is full. Refusing it as well would leave no way to empty the table.
    EXPECT_TRUE(
        client->backgroundUploadFile(folder_.filePath("p17.bin"), {}, account, epoch, {}, connection).isSuccess());
}

// The session is checked again after the answer, not just before sending. A result that arrives
// for a session already signed out is reported as 409, even though the service accepted the file.
TEST_F(CloudUpload, SigningOutDuringABackgroundUploadAnswers409)
{
    const auto client = makeClient();
    signIn(*client, {}, kMayUpload);
    const qint64 account = client->accountId();
    const quint64 epoch = client->sessionEpoch();
    const QString connection = liveConnection(*client);
    const QString path = file("late.bin", "late");
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").heldAs("upload"));
    // backgroundUploadFile blocks until the answer is there, so it runs on a pool thread while
    // this one signs out. The lambda refers to locals of the test, and result() below waits for it
    // before they go.
    QFuture<CloudResponse> upload =
        QtConcurrent::run([&] { return client->backgroundUploadFile(path, {}, account, epoch, {}, connection); });
    // The request must have reached the service before logout(). Earlier, the check at the start
    // of the upload would refuse it and nothing would be stored.
    ASSERT_TRUE(service().waitForHeld("upload"));
    client->logout();
    service().release("upload");
    const CloudResponse response = upload.result();
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.error, "账号会话已改变。");
    EXPECT_EQ(assetCount(), 1u) << "the service kept the file all the same";
}

// One bit per pixel keeps the large pictures small: 4000 x 4001 takes 500 * 4001 bytes, about 2
// MB. Such a file stays under the 8 MiB limit, so the check of the pixel count is the one that
// decides.
QString picture(const QString& path, QSize size, const char* format)
{
    QImage image(size, QImage::Format_Mono);
    image.fill(1);
    EXPECT_TRUE(image.save(path, format));
    return path;
}

TEST(CloudAvatarFile, ReadsAtMostOneByteBeyondTheLimit)
{
    for (const qsizetype size : {qsizetype(0), qsizetype(10), qsizetype(11), qsizetype(1000)}) {
        QByteArray bytes(size, 'a');
        QBuffer buffer(&bytes);
        ASSERT_TRUE(buffer.open(QIODevice::ReadOnly));
        // The one byte beyond the limit is enough to know that the data is too long: of 1000 bytes
        // 11 are read, then there is no result. 10 bytes fit exactly, and an empty source gives an
        // empty array, not a missing one.
        const std::optional<QByteArray> read = readAtMost(buffer, 10);
        EXPECT_EQ(read.has_value(), size <= 10) << size;
        EXPECT_EQ(buffer.pos(), std::min<qint64>(size, 11)) << size;
    }
}

TEST_F(CloudUpload, AvatarChecksAndItsBody)
{
    const auto client = makeClient();
    const QString png = picture(folder_.filePath("face.png"), QSize(40, 30), "PNG");
    EXPECT_EQ(client->uploadAvatar(png, QRectF(0, 0, 10, 10)).error, "请先登录。");
    EXPECT_EQ(service().requestCount(), 0);
    signIn(*client);

    const QString fileText = "头像须为不超过 8 MiB 的 JPG、PNG 或 WebP。";
    const QString formatText = "头像格式无效或超过 1600 万像素。";
    const QString cropText = "头像裁剪范围超出原图。";
    // A comparison with NaN is false, so a test such as x < 0 does not catch it. The crop check
    // needs a form that refuses it.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        QString path;
        QRectF crop;
        QString error;
    };
    // The small picture is 40 x 30. A crop at x 21 with size 20 ends at 41 and is refused; at (20,
    // 10) it ends at 40 and 30, right on the edges, and is accepted. 4000 * 4001 is just over the
    // 16,000,000 pixels that 4000 * 4000 reaches exactly. The accepted small crop must stay last,
    // as the checks after the loop look at the latest request.
    const std::vector<Case> cases{
        {"missing", folder_.filePath("none.png"), QRectF(0, 0, 1, 1), fileText},
        {"empty", file("empty.png", {}), QRectF(0, 0, 1, 1), fileText},
        {"over 8 MiB", file("big.png", QByteArray(8 * 1048576 + 1, 'x')), QRectF(0, 0, 1, 1), fileText},
        {"bitmap", picture(folder_.filePath("face.bmp"), QSize(4, 4), "BMP"), QRectF(0, 0, 1, 1), formatText},
        {"16,004,000 pixels", picture(folder_.filePath("tall.png"), QSize(4000, 4001), "PNG"),
         QRectF(0, 0, 10, 10), formatText},
        {"not square", png, QRectF(0, 0, 20, 21), cropText},
        {"one pixel beyond", png, QRectF(21, 10, 20, 20), cropText},
        {"left of the picture", png, QRectF(-1, 0, 10, 10), cropText},
        {"under one pixel", png, QRectF(0, 0, 0.5, 0.5), cropText},
        {"not a number", png, QRectF(nan, 0, 10, 10), cropText},
        {"16,000,000 pixels", picture(folder_.filePath("square.png"), QSize(4000, 4000), "PNG"),
         QRectF(0, 0, 4000, 4000), {}},
        {"touching the edges", png, QRectF(20, 10, 20, 20), {}},
    };
    for (const Case& c : cases) {
        service().clearRequests();
        const CloudResponse response = client->uploadAvatar(c.path, c.crop);
        EXPECT_EQ(response.error, c.error) << c.what;
        // One request for an accepted picture and none for a refused one: the file, its format and
        // the crop are judged before anything is sent.
        EXPECT_EQ(service().requestCount(), c.error.isEmpty() ? 1 : 0) << c.what;
    }

    // The last one went out with its crop in six decimals and the picture as it is.
    const CloudServiceRequest sent = service().requests().last();
    EXPECT_EQ(sent.path, "/api/v1/me/avatar/");
    const QList<MultipartPart> parts = partsOf(sent);
    // A single size is enough because the crop has to be square. The picture itself is not cut by
    // the client.
    EXPECT_EQ(namesOf(parts), (QByteArrayList{"x", "y", "size", "avatar"}));
    EXPECT_EQ(findPart(parts, "x")->body, "20.000000");
    EXPECT_EQ(findPart(parts, "y")->body, "10.000000");
    EXPECT_EQ(findPart(parts, "size")->body, "20.000000");
    EXPECT_EQ(findPart(parts, "avatar")->fileName, "face.png");
    EXPECT_EQ(findPart(parts, "avatar")->body, readAll(png));
    // The account takes the address the service gave the picture.
    const QString stored = client->account().avatarUrl;
    EXPECT_TRUE(stored.startsWith(QStringLiteral("/api/v1/me/avatar/picture/%1/").arg(client->accountId())))
        << stored.toStdString();

    // A preset sends only its code.
    const CloudResponse preset = client->uploadAvatar({}, {}, "ocean");
    ASSERT_TRUE(preset.isSuccess()) << preset.error.toStdString();
    EXPECT_EQ(namesOf(partsOf(service().requests().last())), (QByteArrayList{"preset"}));
    EXPECT_EQ(client->account().avatarUrl, "/static/core/avatars/ocean.svg");
}

} // namespace
} // namespace orvane::test
