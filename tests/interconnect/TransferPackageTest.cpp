// A whole project handed over as a design reference with its media as dependencies, and received
// into a folder beside the downloaded container: layout, refusals and the oversized design.

#include "LiveSyncFixture.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include "interconnect/InterconnectDocumentService.h"
#include "interconnect/Sha256.h"

#include <QFile>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

namespace Service = InterconnectDocumentService;

// An unreadable file yields a marker text instead of empty bytes, so a missing target is not
// mistaken for an empty file.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Does not create folders, so callers make them first. A failed ASSERT leaves only this helper;
// the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Fixture with two clients signed in to one account. A test normally goes through build(), which
// uploads the media and the container, then pinned(), which completes the returned reference as
// the service would, and receive(), which fetches the container and then its media.
class TransferPackageTest : public LiveSyncTest {
protected:
    void SetUp() override
    {
        LiveSyncTest::SetUp();
        sender = uploadingClient();
        // The receiver signs in to the sender's account, and the connection is registered for that
        // same account, so both clients work on the same stored assets.
        receiver = signedInClient(sender->accountId());
        live = addLiveConnection(service().server(), sender->accountId());
        // A fatal failure in SetUp keeps the test body from running, so no test works with a
        // folder that could not be created.
        ASSERT_TRUE(projectFolder.isValid());
        ASSERT_TRUE(receiveFolder.isValid());
    }

    // Two media files, one named relative to the project folder and one absolute.
    ProjectDocument projectWithMedia()
    {
        // The upper-case suffix is kept here so that a test can see it arrive as .png.
        writeFile(projectFolder.filePath("first.PNG"), "first image bytes");
        QDir(projectFolder.path()).mkpath("clips");
        // The length of 5000 bytes matters to the test that puts a different file of equal size at
        // the target.
        writeFile(projectFolder.filePath("clips/second.mp4"), QByteArray(5000, 'v'));
        ProjectDocument document = syncDocument(6, 3);
        document.editableAnimationAuthoring().assets = {imageAsset("first.PNG"),
                                                        imageAsset(projectFolder.filePath("clips/second.mp4"))};
        return document;
    }
    QString assetId(const ProjectDocument& document, std::size_t index) const
    {
        return QString::fromStdString(document.animationAuthoring->assets.at(index).id);
    }

    // The limit defaults to the real one; a test passes a tiny value to force the path for
    // oversized designs. With stages set, every progress report is recorded as "file stage
    // done/total".
    CloudResponse build(const ProjectDocument& document, qint64 limit = kTransferPackageMaxDesignBytes,
                        QStringList* stages = nullptr)
    {
        return Service::buildTransferPackage(
            document, *sender, sender->accountId(), sender->sessionEpoch(), projectFolder.path(),
            [stages](const QString& file, const QString& stage, qint64 done, qint64 total) {
                // Most callers pass no list, so the pointer may be null.
                if (stages)
                    *stages << QString("%1 %2 %3/%4").arg(file, stage).arg(done).arg(total);
            },
            live, {}, limit);
    }

    // The members the service adds when it hands a reference out, for it and its dependencies.
    static QJsonObject pinned(QJsonObject reference)
    {
        // Works on its own copy of the reference, so members already there, such as
        // authoring_asset_id, are kept. Dependencies go through the same function, and the
        // recursion ends at references that have none.
        const QString asset = reference.value("asset_id").toString();
        const QString version = reference.value("version_id").toString();
        for (const KeptWork& work : keptWorks(service().server()))
            for (const KeptVersion& held : work.versions)
                if (work.id == asset && held.id == version) {
                    // Hash and size are computed from the bytes the server really holds for this
                    // version. If no kept version matches, both members stay absent.
                    reference.insert("sha256", sha256Hex(held.bytes));
                    reference.insert("byte_size", held.bytes.size());
                }
        reference.insert("original_url", QString("/api/v1/assets/%1/files/original/?version=%2").arg(asset, version));
        if (reference.contains("dependencies")) {
            QJsonArray dependencies;
            for (const QJsonValue& value : reference.value("dependencies").toArray())
                dependencies.append(pinned(value.toObject()));
            reference.insert("dependencies", dependencies);
        }
        return reference;
    }

    // Downloads the container as the receiving dialog does, then its media.
    CloudResponse receive(const QJsonObject& design, const QString& folder)
    {
        // The fixed name matters: the media go into a media folder beside this container, and the
        // tests open received.vdx afterwards.
        const QString path = QDir(folder).filePath("received.vdx");
        const CloudResponse container = Service::downloadReference(*receiver, design, receiver->accountId(),
                                                                   receiver->sessionEpoch(), path, {});
        // A failed container download is returned as it is, and the media step is not tried.
        if (!container.isSuccess())
            return container;
        return Service::receiveTransferPackage(path, design, *receiver, receiver->accountId(),
                                               receiver->sessionEpoch(), {});
    }

    // A received medium is named after its asset id, not its original file name; the suffix is
    // expected in lower case.
    QString mediaTarget(const QString& folder, const QString& id, const QString& suffix) const
    {
        return QDir(folder).filePath("media/" + id + suffix);
    }

    std::shared_ptr<CloudClient> sender;
    std::shared_ptr<CloudClient> receiver;
    QString live; // the connection the package is uploaded for
    // Sending and receiving use separate folders, so a received project cannot open merely because
    // the sender's files lie beside it.
    QTemporaryDir projectFolder;
    QTemporaryDir receiveFolder;
};

TEST_F(TransferPackageTest, AProjectArrivesWithItsFramesAndByteIdenticalMedia)
{
    const ProjectDocument document = projectWithMedia();
    QStringList stages;
    const CloudResponse built = build(document, kTransferPackageMaxDesignBytes, &stages);
    ASSERT_TRUE(built.isSuccess()) << built.error.toStdString();
    ASSERT_FALSE(stages.isEmpty());
    // The first report comes before any sizes are known, hence 0/0.
    EXPECT_EQ(stages.first(), "Orvane.vdx 准备作品及素材 0/0");
    EXPECT_EQ(built.data.value("component").toString(), "design");
    const QJsonArray dependencies = built.data.value("dependencies").toArray();
    ASSERT_EQ(dependencies.size(), 2);
    // The dependencies follow the order of the document's assets, and authoring_asset_id ties each
    // one to its asset.
    EXPECT_EQ(dependencies.at(0).toObject().value("authoring_asset_id").toString(), assetId(document, 0));
    EXPECT_EQ(dependencies.at(1).toObject().value("authoring_asset_id").toString(), assetId(document, 1));
    for (const QJsonValue& value : dependencies)
        EXPECT_EQ(value.toObject().value("component").toString(), "material");
    QString container;
    // The reference holds only ids, so the container's file name is looked up among the kept
    // works.
    for (const KeptWork& work : keptWorks(service().server()))
        if (work.id == built.data.value("asset_id").toString())
            container = work.versions.back().fileName;
    EXPECT_EQ(container, "Orvane.vdx");

    // build() returns the reference as the uploader sees it; receiving needs the hash, size and
    // address that the service adds.
    const QJsonObject design = pinned(built.data);
    const CloudResponse received = receive(design, receiveFolder.path());
    ASSERT_TRUE(received.isSuccess()) << received.error.toStdString();
    const QString first = mediaTarget(receiveFolder.path(), assetId(document, 0), ".png");
    const QString second = mediaTarget(receiveFolder.path(), assetId(document, 1), ".mp4");
    EXPECT_EQ(readAll(first), readAll(projectFolder.filePath("first.PNG")));
    EXPECT_EQ(readAll(second), readAll(projectFolder.filePath("clips/second.mp4")));
    EXPECT_EQ(QDir(receiveFolder.filePath("media")).entryList(QDir::Files).size(), 2);

    const ProjectLoadResult opened = loadProjectFile(receiveFolder.filePath("received.vdx"));
    ASSERT_TRUE(opened.document) << opened.error.toStdString();
    const std::vector<AnimationMediaAsset>& assets = opened.document->animationAuthoring->assets;
    ASSERT_EQ(assets.size(), 2u);
    // The sender's document named one file relatively and one absolutely. After receipt both paths
    // lead to the copies beside the container.
    EXPECT_EQ(QString::fromStdString(assets.at(0).path), first);
    EXPECT_EQ(QString::fromStdString(assets.at(1).path), second);
    EXPECT_EQ(colourOf(*opened.document, 0, 2, 5), colourOf(document, 0, 2, 5)) << "frames travel with colours";

    // Receiving again into the same folder finds every medium in place.
    const int downloadsBefore = countTo("/api/v1/assets/", "GET");
    // Calls the media step directly instead of receive(), because fetching the container again
    // would raise the GET count and hide whether a medium was downloaded.
    ASSERT_TRUE(Service::receiveTransferPackage(receiveFolder.filePath("received.vdx"), design, *receiver,
                                                receiver->accountId(), receiver->sessionEpoch(), {})
                    .isSuccess());
    EXPECT_EQ(countTo("/api/v1/assets/", "GET"), downloadsBefore);
}

TEST_F(TransferPackageTest, AProjectWithoutMediaMakesNoMediaFolderButLeavesAnEmptyOneThatWasThere)
{
    const CloudResponse built = build(syncDocument(4, 1));
    ASSERT_TRUE(built.isSuccess()) << built.error.toStdString();
    // toArray() gives an empty array for an absent member as well, so this holds whether the list
    // is empty or left out.
    EXPECT_EQ(built.data.value("dependencies").toArray(), QJsonArray());
    ASSERT_TRUE(receive(pinned(built.data), receiveFolder.path()).isSuccess());
    EXPECT_FALSE(QFileInfo::exists(receiveFolder.filePath("media")));

    // The second round starts with an empty media folder already present. Clearing away an empty
    // folder after the receipt would be wrong here, since this one was not made by it.
    ASSERT_TRUE(QDir(receiveFolder.path()).mkdir("media"));
    ASSERT_TRUE(receive(pinned(built.data), receiveFolder.path()).isSuccess());
    EXPECT_TRUE(QFileInfo(receiveFolder.filePath("media")).isDir()) << "the user's own folder stays";
}

TEST_F(TransferPackageTest, ADifferentFileAtAMediaTargetIsLeftAloneAndStopsTheReceipt)
{
    const ProjectDocument document = projectWithMedia();
    const CloudResponse built = build(document);
    ASSERT_TRUE(built.isSuccess()) << built.error.toStdString();
    QDir(receiveFolder.path()).mkpath("media");
    const QString second = mediaTarget(receiveFolder.path(), assetId(document, 1), ".mp4");
    // A check of the size alone would take this file for the right one; only its content gives it
    // away.
    const QByteArray other(5000, 'x'); // same length, other bytes
    writeFile(second, other);

    const CloudResponse received = receive(pinned(built.data), receiveFolder.path());
    // Status 0 marks a refusal made on this side, not an answer from the server.
    EXPECT_EQ(received.status, 0);
    EXPECT_EQ(received.error, "接收目录已有不同版本素材，请选择新目录。");
    EXPECT_EQ(readAll(second), other);
    // The media are handled in order: the first was fetched before the conflict at the second, and
    // it stays in place.
    EXPECT_EQ(readAll(mediaTarget(receiveFolder.path(), assetId(document, 0), ".png")), "first image bytes");

    // A link at the target is never taken for the pinned file, nor written through.
    QTemporaryDir elsewhere;
    const QString aside = elsewhere.filePath("aside.mp4");
    writeFile(aside, "aside");
    // The conflicting file has to go first, because QFile::link does not replace an existing one.
    ASSERT_TRUE(QFile::remove(second));
    ASSERT_TRUE(QFile::link(aside, second));
    EXPECT_EQ(receive(pinned(built.data), receiveFolder.path()).error, "接收目录已有不同版本素材，请选择新目录。");
    // The file behind the link keeps its content, so the receipt wrote nothing through it.
    EXPECT_EQ(readAll(aside), "aside");
}

TEST_F(TransferPackageTest, AMissingDependencyStopsAfterTheEarlierMediaWereFetched)
{
    const ProjectDocument document = projectWithMedia();
    const CloudResponse built = build(document);
    ASSERT_TRUE(built.isSuccess()) << built.error.toStdString();
    QJsonObject design = pinned(built.data);
    QJsonArray dependencies = design.value("dependencies").toArray();
    // The container still lists two assets while the reference now offers only the first.
    // QJsonObject hands out copies, so the shortened array has to be put back below.
    dependencies.removeLast();
    design.insert("dependencies", dependencies);

    const CloudResponse received = receive(design, receiveFolder.path());
    EXPECT_EQ(received.status, 0);
    EXPECT_EQ(received.error, "作品素材缺失，原件已保存但不能完整打开。");
    EXPECT_EQ(readAll(mediaTarget(receiveFolder.path(), assetId(document, 0), ".png")), "first image bytes");
    // The container stays on disk although the receipt failed, as the message promises.
    EXPECT_TRUE(QFileInfo::exists(receiveFolder.filePath("received.vdx")));
}

TEST_F(TransferPackageTest, AMediaPathOutsideItsPlaceOrAnUnusableIdIsRefused)
{
    // The dependency has an authoring id but nothing that could be downloaded. That is enough,
    // because each case has to be refused before a download starts.
    const QString id = newCanonicalUuid();
    const QJsonObject design{{"dependencies", QJsonArray{QJsonObject{{"authoring_asset_id", id}}}}};
    struct Case {
        QString assetId;
        QString path;
        const char* error;
    };
    const char* outside = "作品素材路径不符，未打开作品。";
    // The first five paths belong to a listed id but are not media/<id>.png: absolute, above the
    // folder, without media, one level too deep, or named after another id. The last two fail on
    // the id, one in upper case and one not listed, and are reported as missing. The final path is
    // wrong too, so the id is judged first.
    const std::vector<Case> cases{
        {id, "/elsewhere/" + id + ".png", outside},
        {id, "../" + id + ".png", outside},
        {id, id + ".png", outside},
        {id, "media/sub/" + id + ".png", outside},
        {id, "media/" + newCanonicalUuid() + ".png", outside},
        {id.toUpper(), "media/" + id.toUpper() + ".png", "作品素材缺失，原件已保存但不能完整打开。"},
        {newCanonicalUuid(), "media/x.png", "作品素材缺失，原件已保存但不能完整打开。"},
    };
    for (const Case& item : cases) {
        QTemporaryDir folder;
        ProjectDocument document = syncDocument(2, 1);
        document.editableAnimationAuthoring().assets = {imageAsset(item.path, item.assetId)};
        const QString path = folder.filePath("received.vdx");
        // Writing the container directly lets each case choose its path freely. A new folder per
        // case keeps one case from affecting the next.
        ASSERT_TRUE(saveProjectFile(path, document, QJsonObject()).ok);
        const CloudResponse received = Service::receiveTransferPackage(path, design, *receiver, receiver->accountId(),
                                                                       receiver->sessionEpoch(), {});
        EXPECT_EQ(received.status, 0) << item.path.toStdString();
        EXPECT_EQ(received.error, QString::fromUtf8(item.error)) << item.path.toStdString();
    }
    // Checked after the loop, so it covers all the cases together.
    EXPECT_EQ(countTo("/api/v1/assets/", "GET"), 0);
}

TEST_F(TransferPackageTest, ADesignOverTheLimitStillCarriesItsMediaAndOpens)
{
    const ProjectDocument document = projectWithMedia();
    // The limit is far below any design: the preparation reports 413 after its uploads.
    const CloudResponse built = build(document, 64);
    // The oversized design does not fail the build, and the media uploaded during the preparation
    // are still listed as dependencies.
    ASSERT_TRUE(built.isSuccess()) << built.error.toStdString();
    ASSERT_EQ(built.data.value("dependencies").toArray().size(), 2);

    const CloudResponse received = receive(pinned(built.data), receiveFolder.path());
    ASSERT_TRUE(received.isSuccess()) << received.error.toStdString();
    const ProjectLoadResult opened = loadProjectFile(receiveFolder.filePath("received.vdx"));
    ASSERT_TRUE(opened.document) << opened.error.toStdString();
    for (const AnimationMediaAsset& asset : opened.document->animationAuthoring->assets) {
        // Assets without a path name no file, so there is nothing to look for on disk.
        if (!asset.path.empty()) {
            EXPECT_TRUE(QFileInfo(QString::fromStdString(asset.path)).isFile()) << asset.path;
        }
    }
}

TEST_F(TransferPackageTest, AnUnreadableMediumStopsTheBuildBeforeTheContainerIsUploaded)
{
    ProjectDocument document = projectWithMedia();
    // The document still names the clip, so the build finds out only when it comes to read it.
    ASSERT_TRUE(QFile::remove(projectFolder.filePath("clips/second.mp4")));
    const CloudResponse built = build(document);
    EXPECT_EQ(built.status, 0);
    // The message names the medium by the asset's name, not by its file name.
    EXPECT_EQ(built.error, "素材无法读取：picture。实时同步尚未完成。");
    // The first image goes up before the second turns out to be missing. A total of one therefore
    // also shows that no container was uploaded.
    EXPECT_EQ(uploads(), 1) << "only the first medium";
}

} // namespace
} // namespace orvane::test
