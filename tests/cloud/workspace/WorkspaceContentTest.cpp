// The content actions: opening and picking verified versions, downloads of versions and packages,
// the version history, preview, editing, deleting and restoring.

#include "ContentFixture.h"

#include "cloud/workspace/CloudPreviewDialog.h"
#include "support/cloud/ServerSeedsTeam.h"

#include <QBuffer>
#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>

namespace orvane::test {
namespace {

// Runs the content actions of the workspace dialog against the test service, signed in as a user
// who may upload and manage users. A test stores works on a page of the server, makes a dialog
// with openWith, picks the record with select and fires an action with act. It then checks three
// outlets: the files handed to the callbacks, the requests the service received, and the boxes and
// forms the fake prompter recorded. Answers for the prompter have to be set before the action that
// uses them. Requests are often cleared between select and act, so that loading the list does not
// count.
class WorkspaceContent : public ContentTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first: it makes the client that signInWith uses.
        ContentTest::SetUp();
        userId_ = signInWith(manager());
    }

    qint64 userId_ = 0;
};

TEST_F(WorkspaceContent, OpeningDownloadsTheVerifiedVersionAndHandsItOver)
{
    StoredVersion version;
    version.name = "folder/show.VDX";
    storeAsset("mine", {version}, allowedTo({"download"}), userId_);
    // Both answers of the open-project callback are tried on the same stored asset, each with a
    // new dialog. Since the requests are cleared before each act, the second round also has to
    // fetch the original itself.
    for (const bool answer : {false, true}) {
        openedFiles_.clear();
        openWith(answer);
        select("mine");
        service().clearRequests();
        act("open");
        ASSERT_EQ(openedFiles_.size(), 1) << answer;
        const QString opened = openedFiles_.value(0);
        // The stored name "folder/show.VDX" loses its folder but keeps its upper-case suffix, and
        // the file lies in a directory named after the version id. Two versions with one file name
        // therefore do not share a path.
        EXPECT_TRUE(opened.endsWith('/' + kVersionId + "/show.VDX")) << opened.toStdString();
        EXPECT_EQ(contents(opened), version.bytes);
        EXPECT_TRUE(requestsUnder("/api/v1/assets/" + kAssetId + "/files/")
                        .contains("/api/v1/assets/" + kAssetId + "/files/original/?version=" + kVersionId));
        // The callback's answer decides the dialog's fate: true accepts it, false leaves it
        // unaccepted with a status line saying that the current project stays.
        if (answer) {
            EXPECT_EQ(dialog_->result(), QDialog::Accepted);
        } else {
            EXPECT_NE(dialog_->result(), QDialog::Accepted);
            EXPECT_EQ(access().status()->text(), "未切换工程，当前工作保持。可再次打开或选择其他作品。");
        }
    }
    EXPECT_TRUE(prompter_.messages.empty());
}

TEST_F(WorkspaceContent, OpeningDoesNothingForRecordsItCannotOpen)
{
    struct Case {
        const char* name;
        const char* page;
        QJsonObject permissions;
        const char* originalName;
        const char* kind;
    };
    // Each row breaks one condition and keeps the others good: a project with a json suffix, a
    // download permission that is the text "true" and not a boolean, a record in the trash, and a
    // video in a dialog that was not opened for picking.
    const Case cases[] = {
        {"json project", "mine", allowedTo({"download"}), "show.json", "project"},
        {"no download", "mine", QJsonObject{{"download", "true"}}, "show.vdx", "project"},
        {"trash", "trash", allowedTo({"download", "delete"}), "show.vdx", "project"},
        {"a video", "mine", allowedTo({"download"}), "clip.mp4", "video"},
    };
    for (const Case& c : cases) {
        StoredVersion version;
        version.name = c.originalName;
        version.kind = c.kind;
        storeAsset(c.page, {version}, c.permissions, userId_);
        openWith(true);
        select(c.page);
        service().clearRequests();
        act("open");
        EXPECT_TRUE(openedFiles_.isEmpty()) << c.name;
        // The prefix ends with the asset id, so a request for its files, versions or details would
        // all show up here. The action has to stop before it asks the service anything.
        EXPECT_TRUE(requestsUnder("/api/v1/assets/" + kAssetId).isEmpty()) << c.name;
        EXPECT_TRUE(prompter_.messages.empty()) << c.name;
    }
}

TEST_F(WorkspaceContent, OpeningNeedsAWholeLengthAndADigest)
{
    // Zero, negative, missing, textual and fractional lengths are all refused before opening. The
    // text "1024" is refused here although the download action accepts it, as the test of verified
    // downloads shows.
    const QJsonValue sizes[] = {0, -1, QJsonValue(), "1024", 1024.5};
    for (const QJsonValue& size : sizes) {
        QJsonObject record = storeAsset("mine", {StoredVersion{}}, allowedTo({"download"}), userId_);
        QJsonObject version = record["current_version"].toObject();
        // A null value in the table stands for a record without the field at all.
        if (size.isNull())
            version.remove("byte_size");
        else
            version["byte_size"] = size;
        // toObject() returns a copy, so the changed version has to be put back into the record
        // before it is listed.
        record["current_version"] = version;
        listAs("mine", {record});
        prompter_.messages.clear();
        openWith(true);
        select("mine");
        service().clearRequests();
        act("open");
        // A JSON document holds only an object or an array, so the failing size is wrapped in an
        // array to be printed.
        EXPECT_EQ(prompter_.shown(), QStringList{"打开云端工程: 服务未提供完整的文件版本信息，请刷新后重试。"})
            << QJsonDocument(QJsonArray{size}).toJson().toStdString();
        EXPECT_TRUE(requestsUnder("/api/v1/assets/" + kAssetId).isEmpty());
    }
}

TEST_F(WorkspaceContent, PickingStoresTheVideoInTheCallersFolderAndOpensNoProject)
{
    QTemporaryDir videos;
    StoredVersion clip;
    clip.name = "clips/clip.mp4";
    clip.kind = "video";
    storeAsset("all", {clip}, allowedTo({"download"}), userId_);
    // The second argument makes the dialog a picker and the third gives the folder for its videos.
    // A picked file goes to the pick callback, and the open-project callback stays unused.
    openWith(true, true, videos.path());
    select("all");
    act("open");
    // As with opening, only the base name survives: "clips/clip.mp4" becomes clip.mp4 in a
    // directory named after the version id, here below the caller's folder.
    const QString expected = QDir(videos.path()).filePath(kVersionId + "/clip.mp4");
    EXPECT_EQ(pickedFiles_, QStringList{expected});
    EXPECT_TRUE(openedFiles_.isEmpty());
    EXPECT_EQ(contents(expected), clip.bytes);
    EXPECT_EQ(dialog_->result(), QDialog::Accepted);

    // A project is never picked, nor a video with a relative folder.
    storeAsset("all", {StoredVersion{}}, allowedTo({"download"}), userId_);
    openWith(true, true, videos.path());
    select("all");
    act("open");
    storeAsset("all", {clip}, allowedTo({"download"}), userId_);
    openWith(true, true, QStringLiteral("relative/videos"));
    select("all");
    act("open");
    // The list still holds the first pick, so a size of 1 means that neither later attempt added
    // one.
    EXPECT_EQ(pickedFiles_.size(), 1);
    EXPECT_TRUE(openedFiles_.isEmpty());
}

TEST_F(WorkspaceContent, DownloadsAreVerifiedAndNeverReplaceTheTargetOnAMismatch)
{
    QTemporaryDir folder;
    const QString target = folder.filePath("saved.vdx");
    const QByteArray former("former contents");

    // byteSize and sha256 are what the list claims about the version, served is what the service
    // really sends. A row fails where the two disagree.
    struct Case {
        const char* name;
        QJsonValue byteSize;
        QString sha256; // empty: the right one
        QByteArray served;
        const char* error; // null: saved
    };
    const QByteArray bytes = patternBytes(1024);
    // The second row sends 1025 bytes where 1024 are listed and ends with the error for too much
    // data. The third has the right length, so only its digest of 64 letters "a" can give it away.
    const Case cases[] = {
        {"length as text", "1024", {}, bytes, nullptr},
        {"one byte longer", 1024, {}, bytes + 'x', "下载超过预期大小，文件未保存。"},
        {"wrong digest", 1024, QString(64, 'a'), bytes, "下载长度或 SHA-256 校验失败，文件未保存。"},
    };
    for (const Case& c : cases) {
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The target is filled anew in each round, because the successful first row replaces it
        // and the failing rows must find the former contents again.
        file.write(former);
        file.close();
        StoredVersion version;
        version.bytes = c.served;
        QJsonObject record = storeAsset("mine", {version}, allowedTo({"download"}), userId_);
        QJsonObject current = record["current_version"].toObject();
        // The service holds the served bytes, while the listed figures are overwritten to describe
        // the expected ones. For the digest an empty entry means the true hash of the 1024 bytes.
        current["byte_size"] = c.byteSize;
        current["sha256"] = c.sha256.isEmpty() ? sha256Hex(bytes) : c.sha256;
        record["current_version"] = current;
        listAs("mine", {record});
        prompter_.messages.clear();
        prompter_.files = {target};
        openWith(true);
        select("mine");
        act("download");
        EXPECT_EQ(prompter_.inputs.last(), "下载原始文件") << c.name;
        EXPECT_EQ(prompter_.fileStarts.last(), "show.vdx") << c.name;
        if (!c.error) {
            EXPECT_EQ(contents(target), bytes) << c.name;
            EXPECT_EQ(access().status()->text(), "下载完成并通过文件校验：" + target) << c.name;
            EXPECT_TRUE(prompter_.messages.empty()) << c.name;
        } else {
            // A failed check must leave the user's existing file as it was, not emptied or half
            // written.
            EXPECT_EQ(contents(target), former) << c.name;
            EXPECT_EQ(prompter_.shown(), QStringList{"Orvane 云服务: " + QString::fromUtf8(c.error)}) << c.name;
        }
    }
}

TEST_F(WorkspaceContent, PackagesKeepTheBaseNameAndNeedTheirOwnLengthAndDigest)
{
    QTemporaryDir folder;
    StoredVersion version;
    // Two suffixes show that only the last one is replaced: archive.tar.gz is offered as
    // archive.tar.zip.
    version.name = "archive.tar.gz";
    version.package = patternBytes(300, 3);
    storeAsset("mine", {version}, allowedTo({"download"}), userId_);
    prompter_.files = {folder.filePath("p.zip")};
    openWith(true);
    select("mine");
    act("package");
    EXPECT_EQ(prompter_.inputs.last(), "下载控制器压缩包");
    EXPECT_EQ(prompter_.fileStarts.last(), "archive.tar.zip");
    EXPECT_EQ(contents(folder.filePath("p.zip")), version.package);
    EXPECT_TRUE(requestsUnder("/api/v1/assets/" + kAssetId + "/files/package/").contains(
        "/api/v1/assets/" + kAssetId + "/files/package/?version=" + kVersionId));

    // Without package figures nothing is asked or sent.
    storeAsset("mine", {StoredVersion{}}, allowedTo({"download"}), userId_);
    select("mine");
    service().clearRequests();
    // The count of input prompts is taken before the action. If it stays the same, the missing
    // figures were noticed before the user was asked for a place to save.
    const qsizetype asked = prompter_.inputs.size();
    act("package");
    EXPECT_EQ(prompter_.inputs.size(), asked);
    EXPECT_EQ(prompter_.shown().last(), "下载文件: 服务未提供固定版本的长度或 SHA-256，无法安全下载。");
    EXPECT_TRUE(requestsUnder("/api/v1/assets/" + kAssetId).isEmpty());
}

TEST_F(WorkspaceContent, HistoryListsEveryVersionAndTheEarlierOfTwoEqualLinesWins)
{
    QTemporaryDir folder;
    StoredVersion older;
    older.id = kOlderVersionId;
    older.bytes = patternBytes(500, 1);
    StoredVersion current;
    current.number = 1; // the same line as the older one
    storeAsset("mine", {older, current}, allowedTo({"download"}), userId_);
    // Two lines the same, which the server never lists; read whole across pages.
    const QString versions = "/api/v1/assets/" + kAssetId + "/versions/";
    // The older version comes first in the list. Its bytes differ from those of the current one,
    // so the saved file tells which of the two equal lines was taken.
    servePagedList(service(), versions, QJsonArray{older.record(), current.record()}, 1);
    // The prompter chooses by text, and this text fits both entries. The 500 bytes of the older
    // version in old.vdx show that the choice led to the first.
    prompter_.itemChoices = {QStringLiteral("版本 1 · show.vdx · 2026-01-01")};
    prompter_.files = {folder.filePath("old.vdx")};
    openWith(true);
    select("mine");
    act("history");
    ASSERT_EQ(prompter_.items.size(), 1u);
    EXPECT_EQ(prompter_.items[0].title, "下载历史版本");
    EXPECT_EQ(prompter_.items[0].label, "选择固定版本");
    EXPECT_EQ(prompter_.items[0].items,
              QStringList({"版本 1 · show.vdx · 2026-01-01", "版本 1 · show.vdx · 2026-01-01"}));
    EXPECT_EQ(contents(folder.filePath("old.vdx")), older.bytes);

    // A field the service left out leaves no separator behind; a time of day is shown local.
    QJsonObject unnamed = older.record();
    unnamed.remove("original_name");
    QJsonObject undated = current.record();
    undated.remove("created_at");
    QJsonObject timed = current.record();
    timed.insert("created_at", "2026-03-06T09:00:00Z");
    const auto listVersions = [&](const QJsonArray& records) {
        // The former answer is removed first, so that each call leaves just one list of versions
        // in force.
        service().clearFaults();
        service().addFault(CloudFault::on("GET", versions)
                               .withJsonFields({{"results", records}, {"count", records.size()}, {"next", QJsonValue()}})
                               .times(-1));
    };
    listVersions(QJsonArray{unnamed, undated, timed});
    act("history");
    ASSERT_EQ(prompter_.items.size(), 2u);
    // The expected time is converted with the zone of the machine, so the test holds anywhere. At
    // UTC+8, for example, 09:00 UTC is shown as 17:00:00 on the same day.
    const QString local = QDateTime(QDate(2026, 3, 6), QTime(9, 0), Qt::UTC)
                              .toLocalTime()
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(prompter_.items[1].items,
              QStringList({"版本 1 · 2026-01-01", "版本 1 · show.vdx", "版本 1 · show.vdx · " + local}));

    // An empty history is reported in the status line, and the count of item boxes stays at 2
    // because no empty choice is put up.
    listVersions(QJsonArray());
    act("history");
    EXPECT_EQ(access().status()->text(), "没有可下载的历史版本。");
    EXPECT_EQ(prompter_.items.size(), 2u);
}

// Unlike the seeded tests, this one sends a real upload through the client, so the history is read
// from a version record that the server made itself.
TEST_F(WorkspaceContent, HistoryOfAnUploadedAssetListsItsVersion)
{
    QTemporaryDir folder;
    const QByteArray bytes = patternBytes(700, 3);
    const QString upload = folder.filePath("sent.vdx");
    QFile file(upload);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    file.close();
    // The file type and the board are set up before the upload, which names that board and sends a
    // vdx file.
    loadFileTypes(service().server(), QJsonArray{QJsonObject{
        {"kind", "project"}, {"label", "工程"}, {"is_active", true}, {"allowed_extensions", QJsonArray{"vdx"}}}});
    putBoards(service().server(), QJsonArray{QJsonObject{{"id", kBoardId}, {"name", "灯光"}, {"is_active", true}}});
    const CloudResponse created = client_->uploadAsset(upload, {}, {}, "发送的作品", {}, kBoardId);
    ASSERT_TRUE(created.isSuccess()) << created.error.toStdString();

    openWith(true);
    select("mine");
    act("history");
    EXPECT_TRUE(prompter_.messages.empty()) << prompter_.shown().join('\n').toStdString();
    ASSERT_EQ(prompter_.items.size(), 1u) << access().status()->text().toStdString();
    ASSERT_EQ(prompter_.items[0].items.size(), 1);
    // The creation date depends on when the test runs, so only the start is compared. The last
    // separator shows that a date follows, since a missing field leaves none behind.
    EXPECT_TRUE(prompter_.items[0].items[0].startsWith("版本 1 · sent.vdx · ")) << prompter_.items[0].items[0].toStdString();
}

TEST_F(WorkspaceContent, EditChecksTitleAndDescriptionLengths)
{
    storeAsset("mine", {StoredVersion{}}, allowedTo({"edit"}), userId_, QJsonObject{{"description", "旧说明"}});
    openWith(true);
    select("mine");
    struct Case {
        QString title;
        QString description;
        bool sent;
    };
    // The limits are tried on both sides: 160 and 161 characters for the title, 3000 and 3001 for
    // the description. The first title has 162 characters with its two trailing spaces and still
    // passes, so the length counts after trimming. A title of spaces alone is refused as empty.
    const Case cases[] = {
        {QString(160, u'名') + "  ", QString(3000, 'd'), true},
        {QString(161, u'名'), {}, false},
        {"   ", {}, false},
        {"名称", QString(3001, 'd'), false},
    };
    QStringList seen;
    for (const Case& c : cases) {
        // The script refers to this round's case, so it has to run within the round; act("edit")
        // uses it up. Only the first round records the fields as the form opened, before any edit
        // was sent.
        prompter_.dialogScripts.push_back([&](QDialog& form) {
            if (seen.isEmpty())
                seen = {namedChild<QLineEdit>(form, "cloudFormField_0")->text(),
                        namedChild<QLineEdit>(form, "cloudFormField_1")->text()};
            namedChild<QLineEdit>(form, "cloudFormField_0")->setText(c.title);
            namedChild<QLineEdit>(form, "cloudFormField_1")->setText(c.description);
            return QDialog::Accepted;
        });
        prompter_.messages.clear();
        service().clearRequests();
        select("mine");
        act("edit");
        if (c.sent) {
            // The body is compared as text. This works because QJsonObject sorts its keys, so
            // description comes before title whatever the order of insertion. The title is
            // expected without its trailing spaces.
            const QJsonObject body{{"title", QString(160, u'名')}, {"description", c.description}};
            EXPECT_EQ(changes(), QStringList{"PATCH /api/v1/assets/" + kAssetId + "/ "
                                             + QJsonDocument(body).toJson(QJsonDocument::Compact)});
            EXPECT_TRUE(prompter_.messages.empty());
        } else {
            EXPECT_TRUE(changes().isEmpty()) << c.title.size();
            EXPECT_EQ(prompter_.shown(), QStringList{"修改内容: 名称或说明无效。"});
        }
    }
    // The form opened with the stored title and description, not with empty fields.
    EXPECT_EQ(seen, QStringList({"灯光秀", "旧说明"}));
}

TEST_F(WorkspaceContent, InvitationsAreDeletedByTheirNumberOnly)
{
    // The invitation the server keeps, listed with its id in other shapes.
    const qint64 invitation = addInvitation(service().server(), userId_, "ABCD");
    const QString number = QString::number(invitation);
    const QString path = "/api/v1/invitations/" + number + "/";
    // An empty path means that nothing may be sent. A leading space or zeros still give the plain
    // number in the path, while zero, negative numbers, words and an id with further path segments
    // are refused as a whole.
    const std::pair<QJsonValue, QString> cases[] = {
        {invitation, path}, {" " + number, path}, {"00" + number, path},
        {0, {}}, {-3, {}}, {"abc", {}}, {number + "/../../assets", {}},
    };
    openWith(true);
    for (const auto& [id, sent] : cases) {
        answerListWith(service(), "/api/v1/invitations/", QJsonArray{QJsonObject{{"id", id}, {"code", "c"}}});
        select("invitations");
        service().clearRequests();
        // Yes is ready in the refused cases too, so a question asked there would lead to a
        // request. The empty message list shows that the id is checked before the user is asked.
        prompter_.answers = {PromptButton::Yes};
        prompter_.messages.clear();
        act("delete");
        if (!sent.isEmpty()) {
            EXPECT_EQ(changes(), QStringList{QStringLiteral("DELETE %1 {\"note\":\"\"}").arg(sent)});
            EXPECT_EQ(prompter_.shown(), QStringList{"确认操作: 确认停用邀请码？"});
        } else {
            EXPECT_TRUE(changes().isEmpty());
            EXPECT_TRUE(prompter_.messages.empty());
        }
    }
}

TEST_F(WorkspaceContent, DeletingAnotherOwnersAssetAsksForAReason)
{
    // The owner's id differs from the caller's, and that is what makes the action ask for a
    // reason.
    storeAsset("team", {StoredVersion{}}, allowedTo({"delete"}), userId_ + 100);
    openWith(true);
    prompter_.texts = {QStringLiteral("   ")};
    select("team");
    act("delete");
    EXPECT_EQ(prompter_.inputs.last(), "删除下属内容");
    EXPECT_EQ(prompter_.shown(), QStringList{"删除下属内容: 请填写管理删除理由。"});
    EXPECT_TRUE(changes().isEmpty());

    // A valid reason alone does not delete: the confirmation still follows, and No ends the action
    // without a request.
    prompter_.texts = {QStringLiteral(" 违规内容 ")};
    prompter_.answers = {PromptButton::No};
    act("delete");
    EXPECT_TRUE(changes().isEmpty());

    prompter_.texts = {QStringLiteral(" 违规内容 ")};
    prompter_.answers = {PromptButton::Yes};
    act("delete");
    // The requests were not cleared between the three attempts, so a list with one entry also
    // proves that the first two sent nothing. The reason arrives without its surrounding spaces.
    EXPECT_EQ(changes(), QStringList{"DELETE /api/v1/assets/" + kAssetId + "/ {\"note\":\"违规内容\"}"});
    EXPECT_EQ(prompter_.shown().last(), "确认操作: 确认移入回收站？");

    // One's own asset: only the question.
    service().clearRequests();
    storeAsset("mine", {StoredVersion{}}, allowedTo({"delete"}), userId_);
    // For the caller's own asset the number of input prompts must not grow, and the note is sent
    // empty.
    const qsizetype asked = prompter_.inputs.size();
    prompter_.answers = {PromptButton::Yes};
    select("mine");
    act("delete");
    EXPECT_EQ(prompter_.inputs.size(), asked);
    EXPECT_EQ(changes(), QStringList{"DELETE /api/v1/assets/" + kAssetId + "/ {\"note\":\"\"}"});
}

TEST_F(WorkspaceContent, RestoreAndGrantRevocationUseTheirPaths)
{
    storeAsset("trash", {StoredVersion{}}, allowedTo({"delete"}), userId_ + 1);
    openWith(true);
    prompter_.answers = {PromptButton::Yes};
    select("trash");
    act("restore");
    EXPECT_EQ(changes(), QStringList{"POST /api/v1/assets/" + kAssetId + "/restore/ {\"note\":\"\"}"});
    EXPECT_EQ(prompter_.shown(), QStringList{"确认操作: 确认恢复该内容？"});
    // The trashed work belongs to someone else, yet restoring it asks for no reason, unlike
    // deleting.
    EXPECT_TRUE(prompter_.inputs.isEmpty());

    storeAsset("mine", {StoredVersion{}}, allowedTo({"edit"}), userId_);
    addSharedWork(service().server(), userId_, kAssetId, "灯光秀");
    const qint64 grant = addGrant(service().server(), kAssetId, addUser().id, 0);
    select("mine");
    act("grants");
    ASSERT_EQ(dialog_->currentPage(), "grants");
    access().table()->selectRow(0);
    service().clearRequests();
    prompter_.answers = {PromptButton::Yes};
    // The same action key deletes whatever the current page lists. On the grants page it addresses
    // the grant below its asset and leaves the asset alone.
    act("delete");
    EXPECT_EQ(changes(), QStringList{"DELETE /api/v1/assets/" + kAssetId + "/grants/" + QString::number(grant)
                                     + "/ {\"note\":\"\"}"});
}

TEST_F(WorkspaceContent, PreviewsShowImagesAndProjectsAndHandVideosToThePlayer)
{
    QStringList opened;
    bool playerAnswer = false;
    // The hook is global and refers to locals of this test. TearDown puts the default hooks back,
    // so it does not reach the next test.
    cloudWorkspaceHooks().openUrl = [&](const QUrl& url) {
        opened.push_back(url.toLocalFile());
        return playerAnswer;
    };
    QImage picture(8, 4, QImage::Format_RGB32);
    picture.fill(Qt::red);
    QByteArray png;
    {
        // The inner scope destroys the buffer, and so ends its use of the byte array, before the
        // picture is stored as a preview.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
    }

    StoredVersion image;
    image.kind = "image";
    image.preview = png;
    storeAsset("mine", {image}, allowedTo({"download"}), userId_);
    openWith(true);
    QString info;
    prompter_.dialogScripts.push_back([&](QDialog& dialog) {
        info = namedChild<QLabel>(dialog, "CloudPreviewInfo")->text();
        return QDialog::Accepted;
    });
    select("mine");
    act("preview");
    EXPECT_EQ(prompter_.dialogs, QStringList{"CloudPreviewDialog"});
    EXPECT_EQ(info, "图片 · 8 × 4");
    EXPECT_TRUE(requestsUnder("/api/v1/assets/").contains("/api/v1/assets/" + kAssetId + "/files/preview/"));

    StoredVersion clip;
    clip.kind = "video";
    // These bytes are no video, and the preview still succeeds: the dialog saves them and hands
    // over the path without decoding them.
    clip.preview = "not really a video";
    storeAsset("mine", {clip}, allowedTo({"download"}), userId_);
    for (const bool answer : {true, false}) {
        playerAnswer = answer;
        prompter_.messages.clear();
        select("mine");
        act("preview");
        ASSERT_FALSE(opened.isEmpty());
        EXPECT_TRUE(opened.last().endsWith('/' + kAssetId + ".mp4"));
        EXPECT_EQ(contents(opened.last()), clip.preview);
        // Only the player's answer differs between the rounds. The file is written in both, and a
        // refusal adds the message box.
        EXPECT_EQ(prompter_.shown(), answer ? QStringList() : QStringList{"云端预览: 无法打开系统视频播放器。"});
    }
    // The image went to the same folder under the asset's id.
    EXPECT_EQ(contents(QFileInfo(opened.last()).dir().filePath(kAssetId + ".png")), png);

    // A paged project preview gets the workspace's client for its pages.
    StoredVersion paged;
    // Three frames at two per page make two pages, the second with one frame. The preview itself
    // carries only the lamp and the pattern's figures; the frames come from the given address.
    paged.preview = QJsonDocument(QJsonObject{
        {"preview_schema", 2},
        {"lamps", QJsonArray{QJsonObject{{"id", "a"}, {"radius", 1}, {"rgb", QJsonArray{1, 2, 3}}}}},
        {"lamp_ids_by_slot", QJsonArray{"a"}},
        {"patterns", QJsonArray{QJsonObject{{"name", "p"}, {"frame_count", 3}, {"frames_per_page", 2}}}},
        {"frames_url", "/api/v1/assets/" + kAssetId + "/frames/"},
        {"version_id", kVersionId}}).toJson();
    storeAsset("mine", {paged}, allowedTo({"download"}), userId_);
    putFramePages(service().server(), kVersionId, 3, 2, 1);
    prompter_.dialogScripts.push_back([&](QDialog& dialog) {
        // The frames arrive after the dialog has opened, so the script waits before it accepts.
        // The last frame is shown as 2 because counting starts at 0.
        EXPECT_TRUE(waitFor([&] { return namedChild<QLabel>(dialog, "CloudPreviewInfo")->text() == "1 灯 · 帧 0 / 2 · 40 ms"; }));
        return QDialog::Accepted;
    });
    select("mine");
    act("preview");
    // The image and the paged project each opened a dialog, while the two videos opened none.
    EXPECT_EQ(prompter_.dialogs.size(), 2);

    // A project preview that cannot be read: the loader's text, no player.
    StoredVersion project;
    project.preview = R"({"preview_schema": 3, "lamps": []})";
    storeAsset("mine", {project}, allowedTo({"download"}), userId_);
    prompter_.messages.clear();
    select("mine");
    act("preview");
    EXPECT_EQ(prompter_.shown(), QStringList{"云端预览: 工程预览版本或规模不支持。"});
    EXPECT_EQ(prompter_.dialogs.size(), 2);
}

// The work functions hold the shared client, never the dialog: a dialog gone before its download
// or upload answered receives nothing.
TEST_F(WorkspaceContent, ADialogDestroyedDuringATransferGetsNoResult)
{
    storeAsset("mine", {StoredVersion{}}, allowedTo({"download"}), userId_);
    openWith(true);
    select("mine");
    service().addFault(CloudFault::on("GET", "/api/v1/assets/" + kAssetId + "/files/original/").heldAs("file"));
    // The action is started directly, with its answer held by the service, so that the test can go
    // on while the transfer is still running.
    dialog_->handleAction("open");
    // The request must have reached the service before the dialog is destroyed; otherwise the test
    // would not cover a transfer under way.
    ASSERT_TRUE(service().waitForHeld("file"));
    dialog_.reset();
    service().release("file");
    // The order matters: the answer is released, the worker finishes, and then the events it
    // queued are delivered. A result still aimed at the dialog would show up by the end of
    // processEvents().
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    EXPECT_TRUE(openedFiles_.isEmpty());

    QTemporaryDir folder;
    const QString file = folder.filePath("show.vdx");
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(patternBytes(64));
    out.close();
    loadFileTypes(service().server(), QJsonArray{QJsonObject{
        {"kind", "project"}, {"label", "工程"}, {"is_active", true}, {"allowed_extensions", QJsonArray{"vdx"}}}});
    putBoards(service().server(), QJsonArray{QJsonObject{{"id", kBoardId}, {"name", "灯光"}, {"is_active", true}}});
    openWith(true);
    prompter_.files = {file};
    prompter_.dialogScripts.push_back([](QDialog&) { return QDialog::Accepted; });
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").heldAs("upload"));
    dialog_->handleAction("upload");
    ASSERT_TRUE(waitFor([] { return service().heldCount("upload") == 1; }));
    dialog_.reset();
    service().release("upload");
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    // Destroying the dialog does not withdraw the upload: its one POST was still sent, and no box
    // reports on it.
    EXPECT_EQ(changes().size(), 1);
    EXPECT_TRUE(changes().value(0).startsWith("POST /api/v1/assets/ "));
    EXPECT_TRUE(prompter_.messages.empty());
}

} // namespace
} // namespace orvane::test
