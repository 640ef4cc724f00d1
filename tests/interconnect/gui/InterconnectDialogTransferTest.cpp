// Files between two interconnect windows: the whole project with its media, the refusals of a
// package receipt, progress, sign-out, expiry, the peer's answer, a breaking receive job, the
// controller file facts and offers a peer got wrong.

#include "InterconnectDialogFixture.h"

#include "storage/ProjectFile.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QLineEdit>
#include <QSemaphore>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::test {
namespace {

// Sends files from dialog `a` to dialog `b` through the simulated service and checks the saved
// bytes, the transfer line, the status line and the answer that returns to A. The usual path is
// sendProject or sendFileThroughPrompt at A, then receiveLast at B. Where a test needs a job
// stopped midway or a broken offer, it swaps functions in through setFileServices, alters a
// payload through offerToB or pushes an answer with answerOffer. Transfer jobs run on the global
// thread pool, so checks wait for their texts, and a job held at a gate must be released before
// teardown.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened gives a marker instead of empty bytes, so a missing file is not
    // taken for an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    // Parent folders are made first because QFile does not create them, and targets such as
    // "clips/second.mp4" lie in subfolders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class InterconnectTransferTest : public InterconnectDialogTest {
protected:
    void SetUp() override
    {
        InterconnectDialogTest::SetUp();
        // The folders are created by the members' constructors; the check stops the test before it
        // would write to a folder that was not made.
        ASSERT_TRUE(mediaFolder.isValid());
        ASSERT_TRUE(receiveFolder.isValid());
    }
    void TearDown() override
    {
        // A held job that a failed check left waiting must end before the pool is awaited.
        if (held_) {
            // Each held upload takes one permit per gate. Surplus permits do no harm, so this also
            // works when the test has already released the gates itself.
            held_->first.release(4);
            held_->second.release(4);
        }
        InterconnectDialogTest::TearDown();
    }

    // A project whose two media files are named by absolute paths.
    ProjectDocument projectWithMedia()
    {
        writeFile(mediaFolder.filePath("first.PNG"), "first image bytes");
        writeFile(mediaFolder.filePath("clips/second.mp4"), QByteArray(5000, 'v'));
        ProjectDocument document = syncDocument(6, 3);
        // The first suffix is in upper case and the second file lies in a subfolder; at the
        // receiver they are looked for as "media/<id>.png" and "media/<id>.mp4".
        document.editableAnimationAuthoring().assets = {imageAsset(mediaFolder.filePath("first.PNG")),
                                                        imageAsset(mediaFolder.filePath("clips/second.mp4"))};
        return document;
    }
    // Reads the id from the sender's open document, so the dialogs must have been started with a
    // project that has media.
    QString assetId(std::size_t index) const
    {
        return QString::fromStdString(editor.session->document().animationAuthoring->assets.at(index).id);
    }
    // Builds the place where a received medium belongs: index 0 with ".png" gives "media/<id of
    // the first asset>.png" below the folder.
    QString mediaTarget(const QString& folder, std::size_t index, const QString& suffix) const
    {
        return QDir(folder).filePath("media/" + assetId(index) + suffix);
    }

    // A sends its project; B lists it once the offer is confirmed.
    QJsonObject sendProject()
    {
        // Counting from the present length lets a test call this several times, or after other
        // offers are already listed.
        const int listed = b.files()->count();
        a.button("InterconnectSendCurrent")->click();
        EXPECT_TRUE(waitFor([&] { return b.files()->count() == listed + 1; }, 30000));
        // B may list the offer before A's own request has ended. Waiting for A's text as well
        // means that A's send button is free again for the next call.
        EXPECT_TRUE(waitFor([&] { return a.transferText()->text() == "文件已发送，等待对方接收。"; }));
        // The row carries its offer as JSON under Qt::UserRole; callers use it to compare command
        // ids or to build altered offers.
        return b.files()->item(b.files()->count() - 1)->data(Qt::UserRole).toJsonObject();
    }

    // A's uploads replaced: the job reports progress and waits for the test at each gate.
    struct HeldUpload {
        // Holds the job between its first report, 0 of 0, and its second, 150 of 100; `second`
        // holds it between that report and its end.
        QSemaphore first;
        QSemaphore second;
        // Written by the job, as is `calls`; tests read them after the pool is done or after the
        // job's result is shown.
        QJsonObject metadata;
        int calls = 0;
    };
    // Replaces the upload function alone and keeps the other standard services. The lambda shares
    // ownership of the gates, so they outlive the test body for a late job, and `held_` lets
    // TearDown open them. With `gated` false, the call is recorded and returns at once.
    std::shared_ptr<HeldUpload> holdUploads(bool gated)
    {
        auto held = std::make_shared<HeldUpload>();
        InterconnectFileServices services = InterconnectFileServices::standard();
        services.uploadReference = [held, gated](CloudClient&, const QString&, qint64, quint64,
                                                 const QJsonObject& metadata,
                                                 const InterconnectTransferProgress& progress, const QString&) {
            held->metadata = metadata;
            ++held->calls;
            if (gated) {
                progress("clip.mp4", "上传中", 0, 0);
                held->first.acquire();
                progress("clip.mp4", "上传中", 150, 100);
                held->second.acquire();
            }
            // The stub always fails, so no offer follows and "held upload" becomes the outcome
            // shown at A.
            return CloudResponse::failure(0, "held upload");
        };
        a.d().setFileServices(services);
        held_ = held;
        return held;
    }

    // The path is queued before the click because the click asks the prompter for it. Unlike
    // sendProject, this does not wait, so a test can look at the transfer while it runs.
    QString sendFileThroughPrompt(const QString& path)
    {
        a.prompter.files.push_back(path);
        a.button("InterconnectSendFile")->click();
        return path;
    }

    // The peer's answer to A's file offer `commandId`, as the service hands it to A.
    void answerOffer(const QString& commandId, const QString& connection, const QString& status)
    {
        // The detail goes with each status, but the dialog shows it for "failed" alone:
        // "对方接收失败：磁盘已满". A "success" has its own fixed text.
        service().pushEvent(editor.c().endpointId(),
                            QJsonObject{{"type", "command.result"},
                                        {"connection_id", connection},
                                        {"payload", QJsonObject{{"command_id", commandId},
                                                                {"status", status},
                                                                {"detail", "磁盘已满"}}}});
    }

    // A looks at another peer, so the transfer line is not shown; `false` looks back.
    void lookAway(bool away)
    {
        // The phone is added on the first call and reused, so looking away several times in a test
        // makes one extra peer.
        if (away && phone_.isEmpty())
            phone_ = addPhone(editor.c());
        a.d().focusedEndpointId = away ? phone_ : QString();
        // The focus is set directly on the field, so the view has to be refreshed by hand to hide
        // or show the transfer line.
        a.d().refreshView();
    }

    // Counts GET requests below "/references/", so zero means that a refused offer did not even
    // start a download.
    static int referenceDownloadRequests()
    {
        int count = 0;
        for (const CloudServiceRequest& request : service().requests())
            count += request.method == "GET" && request.path.contains(QLatin1String("/references/")) ? 1 : 0;
        return count;
    }

    QTemporaryDir mediaFolder;
    QTemporaryDir receiveFolder;
    std::shared_ptr<HeldUpload> held_;
    QString phone_;
};

TEST_F(InterconnectTransferTest, TheWholeProjectArrivesWithByteIdenticalMediaAndOpensOnYes)
{
    startDialogs(projectWithMedia());
    connectForFiles();
    sendProject();
    ASSERT_EQ(b.files()->count(), 1);
    EXPECT_TRUE(b.rows(b.files()).at(0).startsWith("Orvane.vdx · 完整作品 · Orvane · test-host 于 "))
        << b.rows(b.files()).at(0).toStdString();
    EXPECT_EQ(b.status(), "对方发来文件，请在文件页接收。");

    const QString path = receiveFolder.filePath("Orvane.vdx");
    receiveLast(path, PromptButton::Yes);
    ASSERT_TRUE(waitFor([&] { return !b.opened.isEmpty(); }, 30000)) << b.status().toStdString();
    EXPECT_EQ(b.prompter.fileStarts, QStringList{"Orvane.vdx"}) << "the offer's name is suggested";
    EXPECT_EQ(b.opened, QStringList{path});
    EXPECT_TRUE(b.prompter.shown().contains("打开作品: 文件已保存，是否打开？"));
    EXPECT_EQ(b.transferText()->text(), "文件已保存：" + path);
    // The received name is built from the asset id and a lower-case suffix, so "first.PNG" arrives
    // as "media/<id>.png", and the subfolder "clips" is not carried over.
    EXPECT_EQ(readAll(mediaTarget(receiveFolder.path(), 0, ".png")), readAll(mediaFolder.filePath("first.PNG")));
    EXPECT_EQ(readAll(mediaTarget(receiveFolder.path(), 1, ".mp4")), readAll(mediaFolder.filePath("clips/second.mp4")));
    const ProjectLoadResult opened = loadProjectFile(path);
    ASSERT_TRUE(opened.document) << opened.error.toStdString();
    // Loading the saved file and comparing one colour with the sender's open document shows that
    // the content arrived too, not just a readable container.
    EXPECT_EQ(colourOf(*opened.document, 0, 2, 5), colourOf(editor.session->document(), 0, 2, 5));

    // This text follows B's acknowledgement, which is sent after saving and arrives later than B's
    // own message.
    ASSERT_TRUE(waitFor([&] { return a.transferText()->text() == "对方已收到并保存文件。"; }));
    EXPECT_EQ(a.status(), "") << "not repeated below the transfer line";
    EXPECT_TRUE(a.button("InterconnectSendCurrent")->isEnabled()) << "no longer busy";
    EXPECT_TRUE(a.transferBar()->isHidden());
}

// Several sends of one work, and the shared project itself, carry one file name: each row says
// what it is, who sent it and when, by this window's clock.
TEST_F(InterconnectTransferTest, EachRowSaysWhatItIsWhoSentItAndWhen)
{
    startDialogs();
    connectionId = connectSync();
    ASSERT_TRUE(viewerApplied(1));
    // Sharing the project already puts one row in B's list; two projects and one picture then
    // bring it to four.
    ASSERT_TRUE(waitFor([&] { return b.files()->count() == 1; }));
    // Taken after row 0 was listed, so the time window covers the three sends below but not the
    // shared project.
    const QDateTime before = QDateTime::currentDateTime();
    sendProject();
    sendProject();
    writeFile(mediaFolder.filePath("clip.png"), "clip");
    sendFileThroughPrompt(mediaFolder.filePath("clip.png"));
    ASSERT_TRUE(waitFor([&] { return b.files()->count() == 4; }, 30000));
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList rows = b.rows(b.files());
    // A sampled copy names its version and a whole project its kind, while an ordinary file goes
    // straight from its name to its sender.
    const QStringList starts{"Orvane-sampled.vdx · 同步作品版本 1 · Orvane · test-host 于 ",
                             "Orvane.vdx · 完整作品 · Orvane · test-host 于 ",
                             "Orvane.vdx · 完整作品 · Orvane · test-host 于 ", "clip.png · Orvane · test-host 于 "};
    static const QRegularExpression time(QStringLiteral(" 于 (\\d\\d:\\d\\d:\\d\\d) 发送$"));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        EXPECT_TRUE(rows.at(i).startsWith(starts.at(i))) << rows.at(i).toStdString();
        const QRegularExpressionMatch match = time.match(rows.at(i));
        ASSERT_TRUE(match.hasMatch()) << rows.at(i).toStdString();
        // Row 0 was sent before the window opened. Across midnight the times cannot be compared
        // either: 00:00:01 would count as earlier than 23:59:59.
        if (i == 0 || before.date() != after.date())
            continue;
        const QTime told = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss"));
        // Rows show whole seconds, so the lower bound is cut down to its second. With `before` at
        // 12:00:00.700, a send at 12:00:00.900 reads 12:00:00, which would otherwise look too
        // early.
        EXPECT_GE(told, before.time().addMSecs(-before.time().msec())) << rows.at(i).toStdString();
        EXPECT_LE(told, after.time()) << rows.at(i).toStdString();
    }
}

// "是" after a received project: the connection's editor's whole work goes to the collaboration
// when it takes it; a file it leaves is opened as before, and "否" opens nothing.
TEST_F(InterconnectTransferTest, YesHandsTheWholeWorkToTheCollaborationFirst)
{
    startDialogs();
    connectForFiles();
    QList<QJsonObject> viewed;
    bool takes = true;
    // The return value says whether the viewer took the work. `takes` is captured by reference, so
    // changing it later alters the answer without setting a new viewer.
    b.d().setWholeWorkViewer([&](const QString& connection, const QJsonObject& offer, const QString& path) {
        viewed << QJsonObject{{"connection", connection}, {"offer", offer}, {"path", path}};
        return takes;
    });
    const QJsonObject first = sendProject();
    receiveLast(receiveFolder.filePath("first.vdx"), PromptButton::Yes);
    ASSERT_TRUE(waitFor([&] { return viewed.size() == 1; }, 30000)) << b.status().toStdString();
    EXPECT_EQ(viewed.at(0).value("connection").toString(), connectionId);
    EXPECT_EQ(viewed.at(0).value("path").toString(), receiveFolder.filePath("first.vdx"));
    // The viewer receives the offer itself along with the path, recognised here by the command id
    // of the row that was sent.
    EXPECT_EQ(viewed.at(0).value("offer").toObject().value("command_id"), first.value("command_id"));
    EXPECT_TRUE(b.opened.isEmpty());

    takes = false;
    sendProject();
    receiveLast(receiveFolder.filePath("second.vdx"), PromptButton::Yes);
    ASSERT_TRUE(waitFor([&] { return !b.opened.isEmpty(); }, 30000)) << b.status().toStdString();
    EXPECT_EQ(b.opened, QStringList{receiveFolder.filePath("second.vdx")});
    // The viewer was asked the second time too; the file was opened because it declined.
    EXPECT_EQ(viewed.size(), 2);

    sendProject();
    receiveLast(receiveFolder.filePath("third.vdx"), PromptButton::No);
    ASSERT_TRUE(waitFor([&] { return b.transferText()->text().startsWith("文件已保存："); }, 30000));
    settle();
    // Both counts stand where the second receipt left them, so "否" reaches neither the viewer nor
    // the opener.
    EXPECT_EQ(viewed.size(), 2);
    EXPECT_EQ(b.opened.size(), 1);
}

// A project without media, and one refused before any medium came, leave the received file
// alone in its folder: no "media" folder is made for nothing.
TEST_F(InterconnectTransferTest, AReceivedProjectWithoutMediaGetsNoMediaFolderBesideIt)
{
    startDialogs();
    connectForFiles();
    sendProject();
    const QString path = receiveFolder.filePath("Orvane.vdx");
    receiveLast(path);
    ASSERT_TRUE(waitFor([&] { return b.transferText()->text() == "文件已保存：" + path; }, 30000))
        << b.transferText()->text().toStdString();
    ASSERT_TRUE(loadProjectFile(path).document);
    // The filter lists folders as well as files, so an empty "media" folder would also fail this.
    EXPECT_EQ(QDir(receiveFolder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"Orvane.vdx"});
}

// Three receipts run one after another, each into a folder of its own, so what one leaves behind
// cannot affect the next. All three rest on the single project sent here: its reference is altered
// for the second, and its container and dependencies are used again for the third.
TEST_F(InterconnectTransferTest, PackageRefusalsStopTheReceiptAndLeaveOtherFilesAlone)
{
    startDialogs(projectWithMedia());
    connectForFiles();
    const QJsonObject offer = sendProject();
    const QJsonObject design = offer.value("reference").toObject();

    // Another version of the first medium already at its target.
    QTemporaryDir taken;
    // The name matches the first medium's target but the bytes differ, so writing the medium would
    // destroy a file the receiver already had.
    const QString occupied = mediaTarget(taken.path(), 0, ".png");
    writeFile(occupied, "someone else's picture");
    receiveLast(taken.filePath("Orvane.vdx"));
    ASSERT_TRUE(waitFor([&] { return b.transferText()->text() == "接收目录已有不同版本素材，请选择新目录。"; }, 30000))
        << b.transferText()->text().toStdString();
    EXPECT_EQ(readAll(occupied), "someone else's picture");
    // The sender is told the same reason, so its line ends as a failure instead of waiting for an
    // answer.
    ASSERT_TRUE(waitFor([&] {
        return a.transferText()->text() == "对方接收失败：接收目录已有不同版本素材，请选择新目录。";
    })) << "acknowledged as failed with the detail";

    // The second medium left out of the dependencies: the first is fetched, then the receipt stops.
    offerToB(design, [](QJsonObject& payload) {
        // Qt's JSON values are copies: the nested object and array are taken out, changed and put
        // back level by level, or the payload would stay as it was.
        QJsonObject reference = payload.value("reference").toObject();
        QJsonArray dependencies = reference.value("dependencies").toArray();
        dependencies.removeLast();
        reference.insert("dependencies", dependencies);
        payload.insert("reference", reference);
    });
    QTemporaryDir partial;
    receiveLast(partial.filePath("Orvane.vdx"));
    ASSERT_TRUE(waitFor([&] { return b.transferText()->text() == "作品素材缺失，原件已保存但不能完整打开。"; }, 30000))
        << b.transferText()->text().toStdString();
    EXPECT_EQ(readAll(mediaTarget(partial.path(), 0, ".png")), "first image bytes");
    EXPECT_TRUE(QFileInfo::exists(partial.filePath("Orvane.vdx"))) << "the container stays";

    // A container whose first medium points outside its "media" folder.
    ProjectLoadResult sent = loadProjectFile(partial.filePath("Orvane.vdx"));
    ASSERT_TRUE(sent.document);
    // The file name and suffix stay right and just the folder is wrong, so the refusal must come
    // from the folder.
    sent.document->editableAnimationAuthoring().assets.at(0).path = "other/" + assetId(0).toStdString() + ".png";
    QTemporaryDir crafted;
    ASSERT_TRUE(saveProjectFile(crafted.filePath("Orvane.vdx"), *sent.document, {}).error.isEmpty());
    QJsonObject outside = uploadByA(crafted.filePath("Orvane.vdx"));
    // The fresh upload gets the original dependencies, so missing media cannot be what stops this
    // receipt.
    outside.insert("dependencies", design.value("dependencies"));
    offerToB(outside);
    QTemporaryDir strayed;
    receiveLast(strayed.filePath("Orvane.vdx"));
    ASSERT_TRUE(waitFor([&] { return b.transferText()->text() == "作品素材路径不符，未打开作品。"; }, 30000))
        << b.transferText()->text().toStdString();
    EXPECT_FALSE(QFileInfo::exists(strayed.filePath("other")));
    EXPECT_FALSE(QFileInfo::exists(strayed.filePath("media"))) << "refused before any medium was written";
    EXPECT_TRUE(b.opened.isEmpty());
}

TEST_F(InterconnectTransferTest, AnOversizedDesignStillTravelsWithItsMedia)
{
    startDialogs(projectWithMedia());
    connectForFiles();
    InterconnectFileServices services = InterconnectFileServices::standard();
    // Passes its arguments on unchanged and adds a limit of 64 as the last one, so an ordinary
    // small project takes the path of an oversized one.
    services.buildTransferPackage = [](ProjectDocument document, CloudClient& client, qint64 accountId,
                                       quint64 serial, const QString& folder,
                                       const InterconnectTransferProgress& progress, const QString& connection,
                                       QHash<QString, QJsonObject> cache) {
        // A limit far below this design: its JSON is "over the limit".
        return InterconnectDocumentService::buildTransferPackage(std::move(document), client, accountId, serial,
                                                                 folder, progress, connection, std::move(cache), 64);
    };
    a.d().setFileServices(services);
    const QJsonObject offer = sendProject();
    // Both media are still listed as dependencies although the design exceeds the limit; without
    // them B could not complete the project.
    EXPECT_EQ(offer.value("reference").toObject().value("dependencies").toArray().size(), 2);

    const QString path = receiveFolder.filePath("big.vdx");
    receiveLast(path, PromptButton::Yes);
    ASSERT_TRUE(waitFor([&] { return !b.opened.isEmpty(); }, 30000)) << b.status().toStdString();
    const ProjectLoadResult opened = loadProjectFile(path);
    ASSERT_TRUE(opened.document) << opened.error.toStdString();
    // The paths in the loaded document must lead to real files, so the media were fetched and the
    // project refers to them where they now lie.
    for (const AnimationMediaAsset& asset : opened.document->animationAuthoring->assets)
        EXPECT_TRUE(QFileInfo(QString::fromStdString(asset.path)).isFile()) << asset.path;
}

TEST_F(InterconnectTransferTest, ProgressWithoutATotalIsBusyAndOverrunShowsAHundredPercent)
{
    startDialogs();
    connectForFiles();
    const auto held = holdUploads(true);
    writeFile(mediaFolder.filePath("clip.mp4"), "clip");
    sendFileThroughPrompt(mediaFolder.filePath("clip.mp4"));
    ASSERT_TRUE(waitFor([&] { return a.transferText()->text() == "当前文件：clip.mp4 · 上传中"; }));
    EXPECT_FALSE(a.transferBar()->isHidden());
    // The first report has a total of 0, from which no percentage can be made. QProgressBar shows
    // a moving busy bar when its minimum and maximum are both 0.
    EXPECT_EQ(a.transferBar()->maximum(), 0) << "busy";
    EXPECT_FALSE(a.button("InterconnectSendFile")->isEnabled());
    EXPECT_FALSE(a.button("InterconnectSendCurrent")->isEnabled());

    held->first.release();
    // The second report says 150 of 100. That would be 150 percent, so both the bar and the
    // transfer record are capped at 100.
    ASSERT_TRUE(waitFor([&] { return a.transferBar()->maximum() == 100; }));
    EXPECT_EQ(a.transferBar()->value(), 100);
    EXPECT_EQ(a.d().transfer.percent, 100);

    // Letting the job end with its failure hides the bar and enables the buttons again: a failed
    // upload must not leave the dialog busy.
    held->second.release();
    ASSERT_TRUE(waitFor([&] { return a.transferText()->text() == "held upload"; }));
    EXPECT_TRUE(a.transferBar()->isHidden());
    EXPECT_TRUE(a.button("InterconnectSendFile")->isEnabled());
}

TEST_F(InterconnectTransferTest, SigningOutDuringAnUploadCancelsItAndItsLateResultIsIgnored)
{
    startDialogs();
    connectForFiles();
    const auto held = holdUploads(true);
    // Set up before the transfer starts; the count taken after signing out is what the late result
    // is measured against.
    QSignalSpy changes(&a.d(), &CloudInterconnectDialog::fileTransferChanged);
    writeFile(mediaFolder.filePath("clip.mp4"), "clip");
    sendFileThroughPrompt(mediaFolder.filePath("clip.mp4"));
    ASSERT_TRUE(waitFor([&] { return a.d().transfer.text == "当前文件：clip.mp4 · 上传中"; }));

    // The job is still held at its first gate, so signing out hits an upload that is really under
    // way.
    editor.client->logout();
    ASSERT_TRUE(waitFor([&] { return editor.c().endpointId().isEmpty(); }));
    EXPECT_EQ(a.status(), "账号已改变，传送已取消。");
    EXPECT_TRUE(a.d().transfer.connectionId.isEmpty()) << "the record is gone";
    EXPECT_TRUE(a.transferText()->isHidden());

    const int changed = static_cast<int>(changes.count());
    // With both gates open, the job sends one more progress report and then its result, so both
    // kinds of late message are tried.
    held->first.release();
    held->second.release();
    QThreadPool::globalInstance()->waitForDone();
    // The pool being done does not mean that its results have been handled in the window. The
    // condition stays false, so waitFor uses its full 200 ms and gives them time to arrive.
    waitFor([] { return false; }, 200);
    EXPECT_EQ(a.status(), "账号已改变，传送已取消。") << "the late result changes nothing";
    EXPECT_EQ(changes.count(), changed);
}

TEST_F(InterconnectTransferTest, ThePeersAnswerEndsOnlyItsOwnOffer)
{
    startDialogs();
    connectForFiles();
    writeFile(mediaFolder.filePath("one.png"), "one");
    writeFile(mediaFolder.filePath("two.png"), "two");
    sendFileThroughPrompt(mediaFolder.filePath("one.png"));
    ASSERT_TRUE(waitFor([&] { return a.transferText()->text() == "文件已发送，等待对方接收。"; }));
    const QString older = a.d().transfer.commandId;
    sendFileThroughPrompt(mediaFolder.filePath("two.png"));
    ASSERT_TRUE(waitFor([&] {
        // The text is the same as after the first file, so the command id must have changed as
        // well before the second offer counts as sent.
        return a.d().transfer.commandId != older && a.transferText()->text() == "文件已发送，等待对方接收。";
    }));
    const QString current = a.d().transfer.commandId;

    QSignalSpy results(editor.controller.get(), &InterconnectController::commandResult);
    // Each of these answers matches in one point and differs in the other: the right offer on a
    // foreign connection, then an older offer on the right connection. An answer ends the transfer
    // when both match.
    answerOffer(current, newCanonicalUuid(), "failed");
    answerOffer(older, connectionId, "success");
    // Both answers must have come through the controller first, or the unchanged text would show
    // nothing.
    ASSERT_TRUE(waitFor([&] { return results.count() == 2; }));
    EXPECT_EQ(a.transferText()->text(), "文件已发送，等待对方接收。") << "another connection, an older offer";

    answerOffer(current, connectionId, "failed");
    ASSERT_TRUE(waitFor([&] { return a.transferText()->text() == "对方接收失败：磁盘已满"; }));
    EXPECT_EQ(a.status(), "") << "not repeated below the transfer line";
}

// An outcome is told once: on the transfer line, or on the status line while that line is not
// shown; the transfer record keeps it either way.
TEST_F(InterconnectTransferTest, WhileTheTransferLineIsHiddenTheStatusLineTellsTheOutcome)
{
    startDialogs();
    connectForFiles();
    writeFile(mediaFolder.filePath("one.png"), "one");
    const std::pair<const char*, QString> answers[] = {{"success", "对方已收到并保存文件。"},
                                                       {"failed", "对方接收失败：磁盘已满"}};
    for (const auto& [answer, outcome] : answers) {
        SCOPED_TRACE(answer);
        sendFileThroughPrompt(mediaFolder.filePath("one.png"));
        ASSERT_TRUE(waitFor([&] { return a.transferText()->text() == "文件已发送，等待对方接收。"; }));
        // In the second round this also shows that the outcome left on the status line by the
        // first has gone.
        EXPECT_EQ(a.status(), "");

        lookAway(true);
        ASSERT_TRUE(a.transferText()->isHidden());
        // Sent while the phone is in focus, so the outcome arrives when the transfer line is
        // hidden and has to go to the status line.
        answerOffer(a.d().transfer.commandId, connectionId, QString::fromLatin1(answer));
        ASSERT_TRUE(waitFor([&] { return a.status() == outcome; })) << a.status().toStdString();
        EXPECT_TRUE(a.transferText()->isHidden());
        EXPECT_EQ(a.d().transfer.text, outcome);
        EXPECT_FALSE(a.d().transfer.active);

        lookAway(false);
        // The line is filled from the transfer record, so the outcome is still there when the user
        // looks back.
        EXPECT_EQ(a.transferText()->text(), outcome);
    }

    // A failed upload ends through the same door.
    const auto held = holdUploads(true);
    writeFile(mediaFolder.filePath("clip.mp4"), "clip");
    sendFileThroughPrompt(mediaFolder.filePath("clip.mp4"));
    ASSERT_TRUE(waitFor([&] { return a.transferText()->text() == "当前文件：clip.mp4 · 上传中"; }));
    // The upload is held at its first gate while the focus moves, so its end falls in the time
    // when the line is hidden.
    lookAway(true);
    held->first.release();
    held->second.release();
    ASSERT_TRUE(waitFor([&] { return a.status() == "held upload"; })) << a.status().toStdString();
    EXPECT_TRUE(a.transferText()->isHidden());
    EXPECT_EQ(a.d().transfer.text, "held upload");
}

TEST_F(InterconnectTransferTest, AReceiveJobThatThrowsEndsInItsTextWithoutAnAcknowledgement)
{
    startDialogs();
    connectForFiles();
    writeFile(mediaFolder.filePath("one.png"), "one");
    // Uploaded once and offered anew in each round, so the rounds differ just in what the job
    // throws.
    const QJsonObject reference = uploadByA(mediaFolder.filePath("one.png"));
    struct Case {
        std::function<void()> raise;
        QString shown;
    };
    // An exception derived from std::exception shows its own what() text. Throwing an int offers
    // no text to read, so the general message appears.
    const Case cases[] = {{[] { throw std::runtime_error("磁盘坏了"); }, "磁盘坏了"},
                          {[] { throw 42; }, "文件传送失败。"}};
    for (const Case& breaking : cases) {
        InterconnectFileServices services = InterconnectFileServices::standard();
        // The function is copied into the lambda, so the job on its pool thread does not depend on
        // the loop variable.
        services.downloadReference = [raise = breaking.raise](CloudClient&, const QJsonObject&, qint64, quint64,
                                                              const QString&,
                                                              const InterconnectTransferProgress&) -> CloudResponse {
            raise();
            return {};
        };
        b.d().setFileServices(services);
        offerToB(reference);
        receiveLast(receiveFolder.filePath("one.png"));
        ASSERT_TRUE(waitFor([&] { return b.transferText()->text() == breaking.shown; }))
            << b.transferText()->text().toStdString();
        EXPECT_EQ(b.status(), "") << "not repeated below the transfer line";
        EXPECT_TRUE(b.button("InterconnectReceiveFile")->isEnabled()) << "no longer busy";
    }
    settle();
    // Both jobs broke without an orderly result, so the sender must be told neither success nor
    // failure; settle() gives a late acknowledgement time to show up.
    EXPECT_EQ(acknowledgements(), 0);
}

TEST_F(InterconnectTransferTest, AControllerFileTravelsWithItsThreeFactsAndABlankSendsNothing)
{
    startDialogs();
    connectForFiles();
    // Not gated: these tests need the metadata and the number of calls, not a transfer stopped
    // midway.
    const auto held = holdUploads(false);
    writeFile(mediaFolder.filePath("SHOW.BIN"), "protocol");
    // Makes a script that fills in the three fields and returns Accepted, as if the user had
    // confirmed the dialog.
    const auto fill = [](const QString& model, const QString& profile, const QString& version) {
        return [=](QDialog& dialog) {
            namedChild<QLineEdit>(dialog, "InterconnectControllerModel")->setText(model);
            namedChild<QLineEdit>(dialog, "InterconnectProfileId")->setText(profile);
            namedChild<QLineEdit>(dialog, "InterconnectFormatVersion")->setText(version);
            return int(QDialog::Accepted);
        };
    };

    // The script is queued before sending because the dialog is answered during the click. The
    // profile is a single space, so blank means empty after trimming.
    a.prompter.dialogScripts.push_back(fill("K-8", " ", "3"));
    sendFileThroughPrompt(mediaFolder.filePath("SHOW.BIN"));
    EXPECT_EQ(a.prompter.dialogs, QStringList{"InterconnectControllerFileDialog"});
    // Waiting for the pool gives an upload started by mistake time to be counted before zero is
    // checked.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(held->calls, 0) << "a blank fact sends nothing";

    a.prompter.dialogScripts.push_back(fill(" K-8 ", "rgb-dmx", "3"));
    sendFileThroughPrompt(mediaFolder.filePath("SHOW.BIN"));
    ASSERT_TRUE(waitFor([&] { return a.transferText()->text() == "held upload"; }));
    EXPECT_EQ(held->calls, 1);
    // " K-8 " goes out as "K-8", and the metadata holds these three facts and nothing else, since
    // the whole object is compared.
    EXPECT_EQ(held->metadata, (QJsonObject{{"controller_model", "K-8"},
                                           {"profile_id", "rgb-dmx"},
                                           {"format_version", "3"}}));
}

TEST_F(InterconnectTransferTest, OffersWithoutAValidExpiryHaveExpired)
{
    startDialogs();
    connectForFiles();
    writeFile(mediaFolder.filePath("one.png"), "one");
    const QJsonObject reference = uploadByA(mediaFolder.filePath("one.png"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // In turn: no expiry, ten minutes ahead but written without milliseconds, one second in the
    // past, and no time at all. The second lies in the future, so it is refused for its form: the
    // milliseconds are required.
    const std::optional<QString> expiries[] = {std::nullopt, now.addSecs(600).toString(Qt::ISODate),
                                               now.addSecs(-1).toString(Qt::ISODateWithMs), QString("tomorrow")};
    for (const std::optional<QString>& expiry : expiries) {
        offerToB(reference, [&](QJsonObject& payload) {
            // Removed first, so the missing case has no value left over from the ordinary payload.
            payload.remove("expires_at");
            if (expiry)
                payload.insert("expires_at", *expiry);
        });
        receiveLast(receiveFolder.filePath("one.png"));
        // Read straight after receiveLast without waiting, since the offer is refused before a job
        // is started.
        EXPECT_EQ(b.status(), "文件传送邀请已过期，请重新发送。") << expiry.value_or("missing").toStdString();
    }
    settle();
    EXPECT_EQ(referenceDownloadRequests(), 0);
    EXPECT_EQ(acknowledgements(), 0);
}

TEST_F(InterconnectTransferTest, OffersNamingAnotherFileOrConnectionAreRefusedWithoutARequest)
{
    startDialogs();
    connectForFiles();
    writeFile(mediaFolder.filePath("one.png"), "one");
    const QJsonObject reference = uploadByA(mediaFolder.filePath("one.png"));
    const QString other = newCanonicalUuid();
    // Changes one field of the nested reference and puts the object back, because payload.value()
    // returns a copy.
    const auto setReference = [](QJsonObject& payload, const char* key, const QString& value) {
        QJsonObject changed = payload.value("reference").toObject();
        changed.insert(key, value);
        payload.insert("reference", changed);
    };
    const std::function<void(QJsonObject&)> edits[] = {
        [&](QJsonObject& payload) { setReference(payload, "asset_id", other); },
        [&](QJsonObject& payload) { setReference(payload, "version_id", other); },
        [&](QJsonObject& payload) {
            // Consistent in itself, but handed over through a connection it does not name.
            const QJsonObject original = payload.value("reference").toObject();
            setReference(payload, "connection_id", other);
            // The address is rebuilt to match the changed connection id, which leaves the
            // connection the offer came through as the one contradiction.
            setReference(payload, "original_url",
                         QString("/api/v1/interop/connections/%1/references/%2/%3/original/")
                             .arg(other, original.value("asset_id").toString(),
                                  original.value("version_id").toString()));
        },
        [&](QJsonObject& payload) { payload.insert("command_id", other.toUpper()); },
    };
    for (const auto& edit : edits) {
        offerToB(reference, edit);
        receiveLast(receiveFolder.filePath("one.png"));
        EXPECT_EQ(b.status(), "文件版本或下载权限无效，未接收文件。");
    }
    settle();
    EXPECT_EQ(referenceDownloadRequests(), 0);
    EXPECT_EQ(acknowledgements(), 0);
    // The refusals come before the target is touched, so not even an empty file is left.
    EXPECT_FALSE(QFileInfo::exists(receiveFolder.filePath("one.png")));

    // A name with markup is shown as it stands.
    offerToB(reference, [&](QJsonObject& payload) { setReference(payload, "original_name", "<b>bold.png"); });
    EXPECT_TRUE(b.files()->item(b.files()->count() - 1)->text().startsWith("<b>bold.png · Orvane · test-host 于 "))
        << b.files()->item(b.files()->count() - 1)->text().toStdString();
    receiveLast(receiveFolder.filePath("bold.png"));
    // The suggestion keeps the offered name as it is, while the file goes to the path chosen in
    // the prompt.
    EXPECT_EQ(b.prompter.fileStarts.last(), "<b>bold.png");
    ASSERT_TRUE(waitFor([&] { return b.transferText()->text().startsWith("文件已保存："); }));
    // By default a QLabel guesses the format and could take "<b>" for markup; plain text has to be
    // set explicitly.
    EXPECT_EQ(b.transferText()->textFormat(), Qt::PlainText);
    EXPECT_EQ(readAll(receiveFolder.filePath("bold.png")), "one");
}

} // namespace
} // namespace orvane::test
