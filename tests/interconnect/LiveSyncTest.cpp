// One project shared between an editor and a viewer through the cloud relay: publication after a
// burst of edits, media uploaded once and received from a content-addressed cache, the composite
// frames, conflicts and limits, the roles, and the viewer's workspace.

#include "LiveSyncFixture.h"
#include "support/cloud/ServerSeedsWorkspace.h"

#include "model/LampIdentity.h"
#include "storage/ProjectJsonText.h"

#include <QFile>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using Edit = std::optional<std::string>;

// Makes an edit that overwrites the first colour of one frame of effect 0. The lambda copies value
// and frame, so it can run after this function has returned. An empty optional means the edit
// succeeded; a string would carry the reason for a refusal. A frame index out of range throws from
// at().
DocumentEdit colour(Color value, std::size_t frame = 0)
{
    return [value, frame](ProjectDocument& document) -> Edit {
        document.effects.at(0).frames.at(frame).payload.mutableColors().at(0) = value;
        return std::nullopt;
    };
}

// Needs a document with at least one asset, or at(0) throws. Only the name changes, not the path
// or the file, so the edit calls for a new state while the media stay as they were.
DocumentEdit renameAsset(std::string name)
{
    return [name](ProjectDocument& document) -> Edit {
        document.editableAnimationAuthoring().assets.at(0).name = name;
        return std::nullopt;
    };
}

// Returns the absolute path, which the tests put into an asset. The check is an EXPECT because a
// fatal gtest assertion cannot be used in a function that returns a value. The file is closed when
// the local QFile goes out of scope, so the bytes are on disk before the caller uses the path.
QString writeFile(const QDir& folder, const QString& name, const QByteArray& bytes)
{
    QFile file(folder.absoluteFilePath(name));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return file.fileName();
}

TEST_F(LiveSyncTest, TheRelayShowsTheEditorsProjectAndClosingGivesTheOwnProjectBack)
{
    startPair(syncDocument(8, 2), syncDocument(3, 1, 7), false, false);
    // This edit comes before the connection so that the viewer holds unsaved work with one undo
    // step. The single backup, the restored text and the undo count checked further down all go
    // back to it.
    ASSERT_TRUE(viewer.session->editDocument("local", duration(80)));
    const QByteArray own = writeProjectJsonText(viewer.session->document(), true, JsonFormat::Compact);
    connectionId = connectSync();
    ASSERT_TRUE(viewerApplied(1));
    // The status names the applied version and says that the other side edits.
    EXPECT_EQ(viewer.lastStatus(), "已同步到软件：版本 1。对方负责编辑。");
    EXPECT_TRUE(viewer.session->inPeerMode());
    EXPECT_EQ(graphLampOrder(viewer.session->document()), graphLampOrder(editor.session->document()));
    EXPECT_EQ(colourOf(viewer.session->document(), 0, 1, 5), colourOf(editor.session->document(), 0, 1, 5));
    EXPECT_EQ(backups(), 1);

    // A burst of edits is prepared and posted once.
    const int posts = statePosts();
    const int provided = editor.provided;
    // The durations run from 41 to 50, so the one state that goes out has to carry 50, the last of
    // them.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(editor.session->editDocument("duration", duration(41 + i)));
    ASSERT_TRUE(viewerApplied(2));
    // Reaching revision 2 only proves that one post arrived. A surplus second post would come
    // later, so the counts are read after things have settled.
    settle();
    EXPECT_EQ(statePosts(), posts + 1);
    EXPECT_EQ(editor.provided, provided + 1);
    EXPECT_EQ(viewer.session->document().effects.at(0).frames.at(0).durationMs, 50);
    EXPECT_EQ(backups(), 1) << "later states replace the peer's project without another backup";

    QString error;
    // While the viewer shows the peer's project an edit is refused and the reason is written to
    // the error argument.
    EXPECT_FALSE(viewer.session->editDocument("x", duration(99), &error));
    EXPECT_EQ(error, "正在接收对方作品；设计和动画由对方编辑。");

    // The editor's side ends the connection here, and the viewer has to leave peer mode without
    // any step of its own.
    editor.c().disconnectConnection(connectionId);
    ASSERT_TRUE(waitFor([&] { return !viewer.session->inPeerMode(); }));
    // The text matches the one taken before connecting, and the undo step and the modified flag
    // are back too: the viewer's session returns with its history, not just its content.
    EXPECT_EQ(writeProjectJsonText(viewer.session->document(), true, JsonFormat::Compact), own);
    EXPECT_EQ(viewer.session->undoStack().size(), 1u);
    EXPECT_TRUE(viewer.session->isModified());
}

TEST_F(LiveSyncTest, AViewerWithoutUnsavedWorkIsNotBackedUp)
{
    // Unlike the test above, the viewer makes no edit before connecting, so there is nothing a
    // backup would preserve.
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    EXPECT_EQ(backups(), 0);
}

TEST_F(LiveSyncTest, MediaAreUploadedOnceAndReceivedOnce)
{
    QTemporaryDir media;
    const QDir folder(media.path());
    // The upper-case suffix is deliberate: the uploaded work keeps the name first.PNG, while the
    // viewer's cached copy ends in .png.
    const QString first = writeFile(folder, "first.PNG", "first picture");
    const QString second = writeFile(folder, "second.png", "second picture bytes");
    ProjectDocument document = syncDocument();
    document.editableAnimationAuthoring().assets = {imageAsset(first), imageAsset(second)};
    startPair(document, syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));

    // Counts the kept works by the file name of their newest version. A medium uploaded twice as
    // separate works would show up as 2.
    std::map<QString, int> kinds;
    for (const KeptWork& work : keptWorks(service().server()))
        ++kinds[work.versions.back().fileName];
    EXPECT_EQ(kinds, (std::map<QString, int>{{"Orvane-sampled.vdx", 1}, {"first.PNG", 1}, {"second.png", 1}}));
    // The viewer can apply a revision before the editor has handled the answer to its own post, so
    // the editor's state is read only after this wait.
    ASSERT_TRUE(editorPublished(1));
    const QJsonArray references = editor.c().state().value("references").toArray();
    // Two materials and the sampled composite make three references, with the composite last.
    ASSERT_EQ(references.size(), 3);
    EXPECT_EQ(references[0].toObject().value("component").toString(), "material");
    EXPECT_EQ(references[2].toObject().value("component").toString(), "sampled");

    const std::vector<AnimationMediaAsset>& received = viewer.session->document().animationAuthoring->assets;
    ASSERT_EQ(received.size(), 2u);
    // Received media are kept in a folder per account below the workspace's work folder.
    const QString cacheFolder = viewer.workspace->workFolder() + "/" + QString::number(viewer.client->accountId());
    EXPECT_TRUE(QString::fromStdString(received[0].path).startsWith(cacheFolder));
    EXPECT_TRUE(QString::fromStdString(received[0].path).endsWith(".png"));
    QFile copy(QString::fromStdString(received[1].path));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), "second picture bytes");
    // "second picture bytes" is 20 bytes long.
    EXPECT_EQ(received[1].sourceBytes, 20);

    // Nothing of the media changed: nothing is uploaded, and the same files are not fetched again.
    const int uploaded = uploads();
    const int downloaded = referenceDownloads();
    // The rename touches neither frames nor files, so the composite is reused as well. uploads()
    // also counts composites and would rise if one were sent again.
    ASSERT_TRUE(editor.session->editDocument("rename", renameAsset("renamed")));
    ASSERT_TRUE(viewerApplied(2));
    EXPECT_EQ(uploads(), uploaded);
    EXPECT_EQ(referenceDownloads(), downloaded);
    EXPECT_EQ(viewer.session->document().animationAuthoring->assets[0].name, "renamed");

    // A touched file is uploaded again, alone.
    QFile touched(first);
    ASSERT_TRUE(touched.open(QIODevice::ReadWrite));
    // Only the modification time moves, the bytes stay the same, so the time alone is enough to
    // cause a new upload. A full minute makes the stamp differ even where file times are coarse.
    ASSERT_TRUE(touched.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60), QFileDevice::FileModificationTime));
    touched.close();
    // A further edit brings about the publication in which the touched file is looked at again.
    // The second image and the composite are unchanged, which leaves one upload.
    ASSERT_TRUE(editor.session->editDocument("rename", renameAsset("again")));
    ASSERT_TRUE(viewerApplied(3));
    EXPECT_EQ(uploads(), uploaded + 1);
}

TEST_F(LiveSyncTest, UndoAndAColourEditWithinTheDebounceSendNewColours)
{
    startPair(syncDocument(8, 2), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(editor.session->editDocument("colour", colour(Color{1, 2, 3, 255, 0})));
    ASSERT_TRUE(viewerApplied(2));
    EXPECT_EQ(colourOf(viewer.session->document(), 0, 0, 0), (Color{1, 2, 3, 255, 0}));

    const int uploaded = uploads();
    // The undone colours are freed by the next edit; the one after may be given their address.
    ASSERT_TRUE(editor.session->undo());
    // If colours were recognised by their address alone, the last edit could pass for the undone
    // {1, 2, 3} already sent, and the viewer would keep the old composite. Two edits are needed:
    // the first frees the memory, the second may reuse it.
    ASSERT_TRUE(editor.session->editDocument("colour", colour(Color{5, 5, 5, 255, 0})));
    ASSERT_TRUE(editor.session->editDocument("colour", colour(Color{9, 8, 7, 255, 0})));
    ASSERT_TRUE(viewerApplied(3));
    // The undo and both edits fall within one debounce, so they share one upload and one revision.
    EXPECT_EQ(uploads(), uploaded + 1) << "a new composite";
    EXPECT_EQ(colourOf(viewer.session->document(), 0, 0, 0), colourOf(editor.session->document(), 0, 0, 0));
    // The literal value is checked besides the comparison with the editor, which would also hold
    // if both sides agreed on a wrong colour.
    EXPECT_EQ(colourOf(viewer.session->document(), 0, 0, 0), (Color{9, 8, 7, 255, 0}));
}

TEST_F(LiveSyncTest, ARevisionConflictFetchesAndPublishesOnTop)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    // The fault is added after revision 1 has arrived, so it meets the post of the next edit and
    // not the first publication.
    service().addFault(CloudFault::on("POST", statePath())
                           .answer(409, R"({"code":"revision_conflict","detail":"版本已变化。"})"));
    const int posts = statePosts();
    ASSERT_TRUE(editor.session->editDocument("duration", duration(60)));
    ASSERT_TRUE(viewerApplied(2));
    // One post is refused with 409 and one is accepted. The refused one uses up no revision: the
    // viewer goes from 1 to 2.
    EXPECT_EQ(statePosts(), posts + 2);
    EXPECT_EQ(viewer.session->document().effects.at(0).frames.at(0).durationMs, 60);
    // The viewer may apply revision 2 before the editor has taken the answer to its own post.
    EXPECT_TRUE(editorPublished(2));
    EXPECT_EQ(editor.c().state().value("revision").toInteger(), 2);
}

// A document with `count` image assets, each its own file.
ProjectDocument withMedia(const QDir& folder, int count)
{
    // Each file holds its own number as text, so no two have the same bytes. Equal files could
    // otherwise share one entry in storage addressed by content. The folder must outlive the
    // publication, since the files are read from it.
    ProjectDocument document = syncDocument();
    std::vector<AnimationMediaAsset>& assets = document.editableAnimationAuthoring().assets;
    for (int i = 0; i < count; ++i)
        assets.push_back(imageAsset(writeFile(folder, QString("m%1.png").arg(i), QByteArray::number(i))));
    return document;
}

TEST_F(LiveSyncTest, SixtyThreeMaterialsGoWithTheComposite)
{
    QTemporaryDir media;
    startPair(withMedia(QDir(media.path()), 63), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(editorPublished(1));
    // 63 materials plus the composite give 64 references, the most that one state takes here.
    EXPECT_EQ(editor.c().state().value("references").toArray().size(), 64);
    EXPECT_EQ(viewer.session->document().animationAuthoring->assets.size(), 63u);
}

TEST_F(LiveSyncTest, SixtyFourMaterialsAndTheCompositeAreRefused)
{
    QTemporaryDir media;
    startPair(withMedia(QDir(media.path()), 64), syncDocument(3, 1, 7));
    // With the composite this would be 65 references. The refusal comes before any state is
    // posted, and the message tells the user to send the whole work instead.
    ASSERT_TRUE(waitFor([&] { return editor.controllerSaid("含综合文件的实时同步最多支持 63 个外部素材，请传送完整作品。"); },
                        20000));
    EXPECT_EQ(statePosts(), 0);
}

TEST_F(LiveSyncTest, ADesignOverTheServicesLimitIsNotSent)
{
    // The capabilities answer still succeeds; only its snapshot limit is replaced by 1024 bytes.
    // The fault has to be in place before startPair, so that the pair gets to see the lowered
    // limit.
    service().addFault(CloudFault::on("GET", "/api/v1/interop/capabilities/")
                           .withJsonFields(QJsonObject{{"max_snapshot_bytes", 1024}}));
    startPair(syncDocument(40, 1), syncDocument(3, 1, 7));
    ASSERT_TRUE(waitFor([&] { return editor.controllerSaid("工程超过实时同步容量，请传送完整作品。实时同步尚未完成。"); }));
    EXPECT_EQ(statePosts(), 0);
}

TEST_F(LiveSyncTest, TheEditorRoleMovesOnlyWhenNothingWaits)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    // Waited for rather than checked at once, because the viewer may have applied revision 1 while
    // the editor's own post is still open.
    ASSERT_TRUE(waitFor([&] { return editor.c().canTransferEditor(); }));
    EXPECT_FALSE(viewer.c().canTransferEditor());
    ASSERT_TRUE(editor.session->editDocument("duration", duration(70)));
    // Checked directly after the edit, before the event loop can run the publication.
    EXPECT_FALSE(editor.c().canTransferEditor()) << "a publication is pending";
    ASSERT_TRUE(viewerApplied(2));
    ASSERT_TRUE(waitFor([&] { return editor.c().canTransferEditor(); }));

    editor.c().transferEditor();
    // Both sides have to change: the viewer gains the role and the former editor gives it up.
    ASSERT_TRUE(waitFor([&] { return viewer.c().isLiveEditor() && !editor.c().isLocalEditor(); }));
    EXPECT_EQ(countExact("/api/v1/interop/connections/" + connectionId + "/editor/", "POST"), 1);
    // The new editor took the shared work over as its own and publishes from it.
    EXPECT_FALSE(viewer.session->inPeerMode());
    // The status still says version 2, so the handover itself makes no new version.
    EXPECT_EQ(viewer.lastStatus(), "已同步到软件：版本 2。我负责编辑。");
    ASSERT_TRUE(viewer.session->editDocument("duration", duration(90)));
    // The direction is now reversed: the former editor enters peer mode and receives the 90 ms
    // frame.
    ASSERT_TRUE(waitFor([&] {
        return editor.session->inPeerMode() && editor.session->document().effects.at(0).frames.at(0).durationMs == 90;
    }, 10000));
}

TEST_F(LiveSyncTest, PausingAndResumingSayWhatHappens)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    QSignalSpy pauses(viewer.controller.get(), &InterconnectController::syncPauseChanged);
    viewer.c().setSyncPaused(true);
    EXPECT_EQ(viewer.c().statusText(), "作品同步已暂停。");
    ASSERT_TRUE(editor.session->editDocument("duration", duration(66)));
    // The viewer's pause does not hold the editor back, and revision 2 is published. After
    // settling the viewer must still be at revision 1.
    ASSERT_TRUE(editorPublished(2));
    settle();
    EXPECT_EQ(viewer.workspace->appliedRevision(), 1);
    viewer.c().setSyncPaused(false);
    EXPECT_EQ(viewer.c().statusText(), "正在同步最新作品…");
    // One signal for the pause and one for the resumption. Revision 2 then arrives without another
    // edit.
    EXPECT_EQ(pauses.count(), 2);
    ASSERT_TRUE(viewerApplied(2));
    EXPECT_EQ(viewer.session->document().effects.at(0).frames.at(0).durationMs, 66);
}

TEST_F(LiveSyncTest, AnEditorThatPausesMidPublicationLeavesTheViewerThePausedLastShare)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(editorPublished(1));
    // An edit on its way out when the editor pauses: being prepared or already posted.
    const int provided = editor.provided;
    ASSERT_TRUE(editor.session->editDocument("duration", duration(77)));
    // Once the count rises the publication has begun, but it is open whether its post still goes
    // out after the pause. The last shared revision may therefore be 1 or 2, and the test reads it
    // below instead of fixing it.
    ASSERT_TRUE(waitFor([&] { return editor.provided > provided; }));
    editor.c().setSyncPaused(true);
    ASSERT_TRUE(waitFor([&] { return viewer.c().isPeerPaused(); }, 10000));
    // The pause may be known while the last share is still loading, so both the end of loading and
    // the status are awaited before the revision is read.
    ASSERT_TRUE(waitFor([&] { return !viewer.workspace->isLoading() && viewer.shownStatus().startsWith("对方已暂停"); }));
    settle();
    const qint64 paused = viewer.workspace->appliedRevision();
    EXPECT_EQ(viewer.shownStatus(), QString("对方已暂停作品同步，停在版本 %1。").arg(paused))
        << viewer.statusLine.join('|').toStdString();
    EXPECT_EQ(editor.c().state().value("revision").toInteger(), paused) << "the pause itself is no version";
    EXPECT_FALSE(editor.c().isPeerPaused()) << "the editor's own pause is not the peer's";
    EXPECT_EQ(editor.c().statusText(), "作品同步已暂停。");
    const int posts = statePosts();
    ASSERT_TRUE(editor.session->editDocument("duration", duration(88)));
    settle();
    EXPECT_EQ(statePosts(), posts) << "nothing more goes out while paused";
    EXPECT_TRUE(viewer.c().isPeerPaused());

    editor.c().setSyncPaused(false);
    // The edit made during the pause is held back, not lost: resuming publishes it as the very
    // next revision, with 88 ms.
    ASSERT_TRUE(viewerApplied(paused + 1));
    EXPECT_FALSE(viewer.c().isPeerPaused());
    EXPECT_EQ(viewer.session->document().effects.at(0).frames.at(0).durationMs, 88);
    EXPECT_EQ(viewer.lastStatus(), QString("已同步到软件：版本 %1。对方负责编辑。").arg(paused + 1));
}

} // namespace
} // namespace orvane::test
