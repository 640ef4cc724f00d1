// Pinned references, their checks before any request, the media suffix rule, the composite's lamp
// mapping, the frame fingerprint's identities, and account changes during a transfer.

#include "LiveSyncFixture.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include "interconnect/InterconnectDocumentService.h"
#include "interconnect/Sha256.h"
#include "storage/NativeProjectJson.h"
#include "support/PoolBlocker.h"

#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

namespace Service = InterconnectDocumentService;

TEST(SafeMediaSuffix, KeepsOnlyShortLowerCaseAlphanumericSuffixes)
{
    // The suffix is taken after the last dot and lower-cased, so "clip.tar.GZ" gives ".gz". Twelve
    // letters or digits pass and thirteen give nothing. A dot in a folder name does not count, and
    // the line feed after "png" must be refused too, which a pattern ending in $ would let
    // through.
    const std::vector<std::pair<QString, QString>> cases{
        {"a.MP4", ".mp4"},        {"clip.tar.GZ", ".gz"}, {"a", ""},        {"a.", ""},
        {"a.abcdefghijklm", ""},  {"a.abcdefghijkl", ".abcdefghijkl"},      {"a.m_p4", ""},
        {"dir.x/file", ""},       {"a.mp 4", ""},         {"a.png\n", ""}};
    for (const auto& [name, suffix] : cases)
        EXPECT_EQ(safeMediaSuffix(name), suffix) << name.toStdString();
    // A digest is exactly 64 lower-case hex digits; the same length in upper case or one digit
    // fewer is refused.
    EXPECT_TRUE(isSha256Hex(QString(64, QLatin1Char('a'))));
    EXPECT_FALSE(isSha256Hex(QString(64, QLatin1Char('A'))));
    EXPECT_FALSE(isSha256Hex(QString(63, QLatin1Char('a'))));
}

TEST(SampledFrameFingerprint, AnExpiredBufferNeverMatchesEvenAtTheSameDigest)
{
    ProjectDocument document = syncDocument(4, 2);
    const SampledFrameFingerprint before = sampledFrameFingerprint(document);
    EXPECT_TRUE(before.matches(sampledFrameFingerprint(document)));
    // Copying the document does not copy the frame buffers, so the copy has the same buffer
    // identities and still matches.
    ProjectDocument copy = document;
    EXPECT_TRUE(before.matches(sampledFrameFingerprint(copy))) << "copies share their buffers";

    // The freed buffer's address may come back for other colours: the digest alone proves nothing.
    SampledFrameFingerprint sameDigest;
    // Carries the digest but no buffers, as if equal addresses had led to an equal digest by
    // chance.
    sameDigest.digest = before.digest;
    // Both the document and its copy get new payloads. If one kept the old buffer, it would stay
    // alive and the fingerprint would not be tested against an expired one.
    document.effects.at(0).frames.at(0).payload = FramePayload::fromColors(rampColors(4, 9));
    copy.effects.at(0).frames.at(0).payload = FramePayload::fromColors(rampColors(4, 9));
    EXPECT_FALSE(before.matches(sameDigest));
    // Replacing a payload changes the digest as well, so an ordinary edit is already noticed
    // there.
    EXPECT_NE(sampledFrameFingerprint(document).digest, before.digest);
}

class DocumentServiceTest : public LiveSyncTest {
protected:
    void SetUp() override
    {
        // The base class goes first, and the client must exist before the connection is added,
        // because the connection is entered under its account id.
        LiveSyncTest::SetUp();
        client = uploadingClient();
        live = addLiveConnection(service().server(), client->accountId());
    }

    // Builds a reference whose digest and length fit the given bytes, so a test has to spoil just
    // the one field it is about.
    QJsonObject reference(const QString& assetId, const QString& versionId, const QString& connection,
                          const QString& url, const QByteArray& bytes) const
    {
        QJsonObject result{{"asset_id", assetId},
                           {"version_id", versionId},
                           {"original_url", url},
                           {"sha256", sha256Hex(bytes)},
                           {"byte_size", bytes.size()}};
        // Tests for null and not for empty: QString() leaves the field out, which is the form for
        // an asset's own path, while an empty string would still be written.
        if (!connection.isNull())
            result.insert("connection_id", connection);
        return result;
    }

    // Downloads with the client's present account and epoch, so a failure here does not come from
    // a changed account.
    CloudResponse download(const QJsonObject& ref, const QString& target, QStringList* stages = nullptr)
    {
        return Service::downloadReference(*client, ref, client->accountId(), client->sessionEpoch(), target,
                                          [stages](const QString&, const QString& stage, qint64 done, qint64 total) {
                                              // Recorded as "stage done/total", for example
                                              // "文件校验完成 12/12". Without a list the progress is
                                              // ignored.
                                              if (stages)
                                                  *stages << QString("%1 %2/%3").arg(stage).arg(done).arg(total);
                                          });
    }

    std::shared_ptr<CloudClient> client;
    QString live; // a connection of the client's account, which its uploads are for
    // Removed with its contents when the fixture goes. Each test has its own fixture, so no file
    // is left for another test to find.
    QTemporaryDir files;
};

TEST_F(DocumentServiceTest, AReferenceThatNamesAnythingButItsOwnIdsIsRefusedBeforeAnyRequest)
{
    const QString asset = newCanonicalUuid();
    const QString version = newCanonicalUuid();
    const QString connection = newCanonicalUuid();
    // The form a connection's reference must have: the URL repeats the connection, asset and
    // version named in the fields.
    const QString own = QString("/api/v1/interop/connections/%1/references/%2/%3/original/").arg(connection, asset, version);
    const QString other = newCanonicalUuid();
    const QByteArray bytes = "pinned";
    struct Case {
        const char* what;
        QJsonObject reference;
    };
    // In the first three rows the URL disagrees with one field. The upper-case and braced rows
    // change field and URL alike, so they agree and fail by their form alone. The asset path would
    // be right without a connection, but this reference names one.
    std::vector<Case> cases{
        {"another asset", reference(asset, version, connection, QString(own).replace(asset, other), bytes)},
        {"another version", reference(asset, version, connection, QString(own).replace(version, other), bytes)},
        {"another connection", reference(asset, version, connection, QString(own).replace(connection, other), bytes)},
        {"asset path with a connection", reference(asset, version, connection,
                                                   QString("/api/v1/assets/%1/files/original/?version=%2").arg(asset, version), bytes)},
        {"upper-case connection", reference(asset, version, connection.toUpper(),
                                            QString(own).replace(connection, connection.toUpper()), bytes)},
        {"braced connection", reference(asset, version, "{" + connection + "}",
                                        QString(own).replace(connection, "{" + connection + "}"), bytes)},
    };
    // Starts from a reference with matching ids and URL, so the digest's case is the only thing to
    // object to.
    QJsonObject upper = reference(asset, version, connection, own, bytes);
    upper.insert("sha256", upper.value("sha256").toString().toUpper());
    cases.push_back({"upper-case digest", upper});
    QJsonObject negative = reference(asset, version, connection, own, bytes);
    // A length below zero cannot belong to a file and must not be taken for an unknown size.
    negative.insert("byte_size", -1);
    cases.push_back({"negative length", negative});

    // Signing in has already made requests, so the test compares with this count and not with
    // zero.
    const int before = service().requestCount();
    for (const Case& item : cases) {
        const CloudResponse response = download(item.reference, files.filePath("target.bin"));
        // Status 0 marks a refusal made on this side; the unchanged request count after the loop
        // confirms it for all rows.
        EXPECT_EQ(response.status, 0) << item.what;
        EXPECT_EQ(response.error, "文件版本或下载权限无效，未接收文件。") << item.what;
    }
    EXPECT_EQ(service().requestCount(), before);
}

TEST_F(DocumentServiceTest, ATargetHoldingThePinnedBytesIsKeptAndALinkNeverCounts)
{
    const QByteArray bytes = "already here";
    const QString target = files.filePath("held.bin");
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    // Closing writes out the buffered bytes. Before that, the check could read a shorter file and
    // the download would go to the service.
    file.close();
    const QString asset = newCanonicalUuid();
    const QString version = newCanonicalUuid();
    // The null connection leaves out connection_id, and the URL is then the asset's own path with
    // the version in its query.
    const QJsonObject ref =
        reference(asset, version, QString(), QString("/api/v1/assets/%1/files/original/?version=%2").arg(asset, version), bytes);

    const int before = service().requestCount();
    QStringList stages;
    const CloudResponse kept = download(ref, target, &stages);
    EXPECT_TRUE(kept.isSuccess()) << kept.error.toStdString();
    // "already here" is 12 bytes long. The single entry shows that the file was only checked and
    // no transfer stage was reported.
    EXPECT_EQ(stages, QStringList{"文件校验完成 12/12"});
    EXPECT_EQ(service().requestCount(), before);

    const QString link = files.filePath("link.bin");
    ASSERT_TRUE(QFile::link(target, link));
    EXPECT_TRUE(fileMatchesDigest(target, bytes.size(), sha256Hex(bytes)));
    // The link leads to the very same bytes, so only its being a link can make this fail.
    // Accepting it would let the target's content change from elsewhere after the check.
    EXPECT_FALSE(fileMatchesDigest(link, bytes.size(), sha256Hex(bytes)));
    // One byte more than the file holds: the length must match as well as the digest.
    EXPECT_FALSE(fileMatchesDigest(target, bytes.size() + 1, sha256Hex(bytes)));
}

TEST_F(DocumentServiceTest, UploadsPinAVersionWhoseKindNamesTheComponent)
{
    const QString design = files.filePath("work.vdx");
    ASSERT_TRUE(saveProjectFile(design, syncDocument(), {}).ok);
    QFile material(files.filePath("clip.mp4"));
    // Plain text is enough, since the upload names it a material without needing a real video.
    ASSERT_TRUE(material.open(QIODevice::WriteOnly));
    material.write("not really a video");
    material.close();
    const QString connection = live;
    QStringList stages;
    // Progress repeats a stage as bytes move on; keeping the first mention makes the list
    // independent of how many steps there were.
    auto progress = [&stages](const QString& name, const QString& stage, qint64, qint64) {
        if (!stages.contains(name + " " + stage))
            stages << name + " " + stage;
    };

    // The account and epoch are passed beside the client, so the transfer can tell when the client
    // is no longer in the session it was started for.
    const CloudResponse designRef = Service::uploadReference(*client, design, client->accountId(),
                                                             client->sessionEpoch(), {}, progress, connection);
    ASSERT_TRUE(designRef.isSuccess()) << designRef.error.toStdString();
    EXPECT_EQ(designRef.data.value("component").toString(), "design");
    EXPECT_EQ(designRef.data.value("purpose").toString(), "open");
    EXPECT_TRUE(stages.contains("work.vdx 上传中"));
    const CloudResponse materialRef = Service::uploadReference(*client, material.fileName(), client->accountId(),
                                                               client->sessionEpoch(), {}, {}, live);
    ASSERT_TRUE(materialRef.isSuccess());
    EXPECT_EQ(materialRef.data.value("component").toString(), "material");
    // The keys come back sorted. An upload's answer carries no URL, digest or length, which is why
    // the composite test below adds them before receiving.
    EXPECT_EQ(materialRef.data.keys(), (QStringList{"asset_id", "component", "purpose", "version_id"}));
    // Stays empty if the uploaded version is not found on the server, so the comparison below
    // fails in that case too.
    QString recorded;
    for (const KeptWork& work : keptWorks(service().server()))
        for (const KeptVersion& version : work.versions)
            if (version.id == designRef.data.value("version_id").toString())
                recorded = version.connectionId;
    EXPECT_EQ(recorded, connection);
}

TEST_F(DocumentServiceTest, SigningOutDuringAnUploadCancelsTheTransferAndThePreparation)
{
    QFile material(files.filePath("clip.png"));
    ASSERT_TRUE(material.open(QIODevice::WriteOnly));
    material.write("picture");
    material.close();
    // Holds the upload's request at the service until it is released, which puts the sign-out in
    // the middle of the transfer on every run.
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").heldAs("upload"));
    // Taken before the sign-out. Read afterwards, they would describe the new state and no change
    // would be noticed.
    const qint64 account = client->accountId();
    const quint64 serial = client->sessionEpoch();
    // Runs in another thread because the held request would block this one. The lambda refers to
    // local variables, so the test waits for it to finish before going on.
    QFuture<CloudResponse> upload = QtConcurrent::run([&] {
        return Service::uploadReference(*client, material.fileName(), account, serial, {}, {}, live);
    });
    ASSERT_TRUE(waitFor([] { return service().heldCount("upload") == 1; }));
    // The order matters: released first, the upload could finish while still signed in.
    client->logout();
    service().release("upload");
    ASSERT_TRUE(waitFor([&] { return upload.isFinished(); }));
    // An upload cut off by the change reports 409, whereas the preparation below reports 0 with
    // its own text.
    EXPECT_EQ(upload.result().status, 409);
    EXPECT_EQ(upload.result().error, "账号已改变，传送已取消。");

    // Uses the account and epoch from before the sign-out, as a preparation queued earlier would.
    const InterconnectPreparedDocument prepared =
        Service::prepareLiveDocument(syncDocument(), *client, account, serial, 2097152, {}, QString(), true, {}, {},
                                     {}, QString());
    EXPECT_EQ(prepared.response.error, "账号已改变，同步已取消。");
    EXPECT_EQ(prepared.response.status, 0);
}

TEST_F(DocumentServiceTest, TheSixtyFifthMediumIsRefusedBeforeItsFileIsExamined)
{
    ProjectDocument document = syncDocument();
    std::vector<AnimationMediaAsset>& assets = document.editableAnimationAuthoring().assets;
    // Creates 64 real files with different contents, "0" to "63", so no two are the same medium.
    // Each file is closed at the end of its turn, before the preparation reads it.
    for (int i = 0; i < 64; ++i) {
        QFile file(files.filePath(QString("m%1.jpg").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(i));
        assets.push_back(imageAsset(file.fileName()));
    }
    // The 65th file does not exist. An error about the missing file would mean it was examined
    // before the limit was applied.
    assets.push_back(imageAsset(files.filePath("missing.jpg")));
    const InterconnectPreparedDocument prepared =
        Service::prepareLiveDocument(document, *client, client->accountId(), client->sessionEpoch(), 2097152, {},
                                     QString(), false, {}, {}, {}, live);
    EXPECT_EQ(prepared.response.error, "实时同步最多支持 64 个外部素材，请传送完整作品。");
    // The refusal comes after the first 64 were uploaded, and the result still hands their cache
    // back to the caller.
    EXPECT_EQ(prepared.uploadCache.size(), 64) << "what was uploaded stays cached";
}

TEST_F(DocumentServiceTest, ALampMissingFromTheCompositeFailsTheReception)
{
    // The sampled design supplies both the frames to upload and the colours that the received
    // document is compared with.
    const ProjectDocument sampled = syncDocument(4, 1);
    const InterconnectPreparedDocument prepared =
        Service::prepareLiveDocument(sampled, *client, client->accountId(), client->sessionEpoch(), 2097152, {},
                                     QString(), true, {}, {}, {}, live);
    ASSERT_TRUE(prepared.response.isSuccess()) << prepared.response.error.toStdString();
    // The composite is the reference that the rest of the test builds on; with nothing in it the
    // later failures would say little.
    ASSERT_FALSE(prepared.sampledReference.isEmpty());
    // The service hands references out with their file; here the asset's own path stands in.
    QJsonObject composite = prepared.sampledReference;
    const QString asset = composite.value("asset_id").toString();
    const QString version = composite.value("version_id").toString();
    // Reads the bytes back from the server so that digest and length describe what was really
    // stored, which the download checks them against.
    QByteArray bytes;
    for (const KeptWork& work : keptWorks(service().server()))
        if (work.id == asset)
            bytes = work.versions.back().bytes;
    composite.insert("original_url", QString("/api/v1/assets/%1/files/original/?version=%2").arg(asset, version));
    composite.insert("sha256", sha256Hex(bytes));
    composite.insert("byte_size", bytes.size());
    const QString cacheFolder = files.filePath("cache");

    // Lamps removed from the design are simply not mapped; the rest read the composite's colours.
    ProjectDocument fewer = documentWith({line(1, 2, 3)});
    fewer.effects = sampled.effects;
    const QJsonObject fewerState{{"document", QJsonObject{{"project", writeProjectJson(fewer, false)}}},
                                 {"references", QJsonArray{composite}}};
    const ProjectLoadResult received =
        Service::receiveLiveState(fewerState, *client, client->accountId(), client->sessionEpoch(), cacheFolder);
    ASSERT_TRUE(received.document) << received.error.toStdString();
    // The first lamp left was the second one sampled, so index 0 must show the colour from index
    // 1. Mapping by position would give it the colour of the removed lamp.
    EXPECT_EQ(colourOf(*received.document, 0, 0, 0), colourOf(sampled, 0, 0, 1));

    // The opposite case: this design has a lamp for which the composite holds no colour, so the
    // whole reception fails and no partly coloured document is returned.
    const ProjectDocument more = documentWith({line(1, 1, 5)});
    const QJsonObject state{{"document", QJsonObject{{"project", writeProjectJson(more, false)}}},
                            {"references", QJsonArray{composite}}};
    const ProjectLoadResult refused =
        Service::receiveLiveState(state, *client, client->accountId(), client->sessionEpoch(), cacheFolder);
    EXPECT_FALSE(refused.document);
    EXPECT_EQ(refused.error, "综合帧与最新布灯不匹配，请重新采集。");
    // The same state would fail on its lamps, so this other error shows that the cache folder is
    // checked first. A relative path is not accepted for it.
    EXPECT_EQ(Service::receiveLiveState(state, *client, client->accountId(), client->sessionEpoch(), "relative").error,
              "无法创建素材缓存。");
}

TEST_F(DocumentServiceTest, AReceivedMediaPathOutsideMediaIsRefused)
{
    const QString id = newCanonicalUuid();
    // The id matches the asset's and the digest is well formed, which leaves the path as the
    // reason for the refusal.
    const QJsonObject reference{{"authoring_asset_id", id}, {"sha256", QString(64, QLatin1Char('a'))}};
    // The paths leave the media folder by "..", by an absolute path, by a colon as in a drive
    // name, by another folder, and by a backslash, which Windows reads as a separator.
    for (const QString& path : {QString("media/../x.png"), QString("/abs/x.png"), QString("media/c:x.png"),
                                QString("other/x.png"), QString("media\\x.png")}) {
        ProjectDocument document = documentWith({line(1, 1, 2)});
        // Replaces the whole list with one asset, whose id ties it to the reference above.
        document.editableAnimationAuthoring().assets = {imageAsset(path, id)};
        const QJsonObject state{{"document", QJsonObject{{"project", writeProjectJson(document, false)}}},
                                {"references", QJsonArray{reference}}};
        const ProjectLoadResult result = Service::receiveLiveState(state, *client, client->accountId(),
                                                                   client->sessionEpoch(), files.filePath("c"));
        EXPECT_EQ(result.error, "动画素材引用缺失或路径无效，未完成同步。") << path.toStdString();
    }
}

} // namespace
} // namespace orvane::test
