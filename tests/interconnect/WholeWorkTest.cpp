// The editor's project grows past what a shared state may carry: live sync stops, the editor sends
// the whole work, and the viewer shows it where the shared project was, held against the last
// shared state coming again, until the editor's project fits and live sync goes on from there.

#include "LiveSyncFixture.h"

#include "model/LampIdentity.h"
#include "storage/ProjectJsonText.h"

#include <QFile>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using Edit = std::optional<std::string>;

constexpr qint64 kCapacity = 8192;
const QString kArrived = QStringLiteral("对方已传送完整作品，请在同步按钮的菜单中选择“显示完整作品”。");
const QString kShown = QStringLiteral("已显示对方传送的完整作品，对方的下一次同步会接着更新。");

// Every frame gets a colour for each lamp of the project as it is now.
void fitFrames(ProjectDocument& document)
{
    const std::size_t lamps = document.pointCount();
    std::uint8_t seed = 0;
    for (TimelineEffect& effect : document.effects)
        for (AnimationFrame& frame : effect.frames)
            frame.payload = FramePayload::fromColors(rampColors(lamps, ++seed));
}

DocumentEdit addLine(const LightGraph& line)
{
    return [line](ProjectDocument& document) -> Edit {
        document.editableGraphs().push_back(line);
        fitFrames(document);
        return std::nullopt;
    };
}

DocumentEdit eraseLine(std::int32_t id)
{
    return [id](ProjectDocument& document) -> Edit {
        document.editableGraphs().eraseIf([id](const LightGraph& line) { return line.id == id; });
        fitFrames(document);
        return std::nullopt;
    };
}

// Far more than the capacity lets through.
LightGraph largeLine() { return line(9, 90000, 400, 0.25, 40.5); }

std::vector<std::int32_t> lineIds(const ProjectDocument& document)
{
    std::vector<std::int32_t> ids;
    for (const LightGraph& line : *document.graphs)
        ids.push_back(line.id);
    return ids;
}

class WholeWorkTest : public LiveSyncTest {
protected:
    void SetUp() override
    {
        LiveSyncTest::SetUp();
        service().addFault(CloudFault::on("GET", "/api/v1/interop/capabilities/")
                               .withJsonFields(QJsonObject{{"max_snapshot_bytes", kCapacity}}));
    }

    // The editor's project stopped fitting, and the viewer knows.
    ::testing::AssertionResult editorOverCapacity()
    {
        if (!waitFor([&] { return editor.c().isOverCapacity() && viewer.c().isPeerOverCapacity(); }, 20000))
            return ::testing::AssertionFailure() << editor.c().statusText().toStdString() << " / "
                                                 << viewer.c().statusText().toStdString();
        return ::testing::AssertionSuccess();
    }

    // "发送当前作品" of the editor: its work packed, uploaded and offered; the offer as the viewer
    // was handed it.
    QJsonObject sendWholeWork()
    {
        QSignalSpy offers(viewer.controller.get(), &InterconnectController::fileOffered);
        CloudClient& client = *editor.client;
        const ProjectDocument document = editor.session->document();
        const QString scope = editor.c().referenceConnectionId();
        const QHash<QString, QJsonObject> cache = editor.c().uploadCache();
        QFuture<CloudResponse> built = QtConcurrent::run([&client, document, scope, cache] {
            return InterconnectDocumentService::buildTransferPackage(document, client, client.accountId(),
                                                                     client.sessionEpoch(), {}, {}, scope, cache);
        });
        EXPECT_TRUE(waitFor([&] { return built.isFinished(); }, 20000));
        const CloudResponse package = built.result();
        EXPECT_TRUE(package.isSuccess()) << package.error.toStdString();
        EXPECT_FALSE(editor.c().offerFile(package.data, "open").isEmpty());
        EXPECT_TRUE(waitFor([&] { return offers.count() == 1; }));
        return offers.isEmpty() ? QJsonObject() : offers.at(0).at(1).toJsonObject();
    }

    // The viewer's chip action, and the work shown at its end.
    ::testing::AssertionResult showWholeWork()
    {
        if (!viewer.workspace->wholeWorkWaiting())
            return ::testing::AssertionFailure() << "no whole work waits: " << viewer.shownStatus().toStdString();
        viewer.workspace->showWholeWork();
        if (!waitFor([&] { return viewer.workspace->showsWholeWork() && !viewer.workspace->isLoadingWholeWork(); },
                     20000))
            return ::testing::AssertionFailure() << viewer.statusLine.join('|').toStdString();
        return ::testing::AssertionSuccess();
    }
};

TEST_F(WholeWorkTest, TheWholeWorkIsShownHeldAgainstTheLastStateAndReplacedByTheNextStateThatFits)
{
    startPair(syncDocument(8, 2), syncDocument(3, 1, 7));
    ASSERT_LT(writeProjectJsonText(editor.session->document(), false, JsonFormat::Compact).size() + 12, kCapacity);
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(editor.session->editDocument("line", addLine(largeLine())));
    ASSERT_TRUE(editorOverCapacity());
    ASSERT_TRUE(waitFor([&] { return viewer.shownStatus().endsWith("等待对方传送完整作品。"); }))
        << viewer.shownStatus().toStdString();
    EXPECT_FALSE(viewer.workspace->wholeWorkWaiting());

    const QJsonObject offer = sendWholeWork();
    ASSERT_TRUE(waitFor([&] { return viewer.workspace->wholeWorkWaiting(); }));
    EXPECT_EQ(viewer.shownStatus(), kArrived) << "the wait it said is over";
    EXPECT_FALSE(editor.workspace->wholeWorkWaiting()) << "the editor's own work is no news to it";

    // Only the editor's whole work on this connection is one for the viewer to show.
    const auto changed = [&](auto change) {
        QJsonObject made = offer;
        QJsonObject reference = made.value("reference").toObject();
        change(made, reference);
        made.insert("reference", reference);
        return made;
    };
    const struct {
        const char* what;
        QJsonObject offer;
        QString connection;
        bool whole;
    } cases[] = {
        {"as sent", offer, connectionId, true},
        {"a project file sent as a file", changed([](QJsonObject&, QJsonObject& r) { r.remove("dependencies"); }),
         connectionId, false},
        {"a medium", changed([](QJsonObject&, QJsonObject& r) { r.insert("component", "material"); }), connectionId,
         false},
        {"another file name", changed([](QJsonObject&, QJsonObject& r) { r.insert("original_name", "Orvane.png"); }),
         connectionId, false},
        {"from the viewer itself",
         changed([&](QJsonObject& o, QJsonObject&) { o.insert("endpoint_id", viewer.c().endpointId()); }), connectionId,
         false},
        {"on another connection", offer, newCanonicalUuid(), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(viewer.workspace->isEditorsWholeWork(c.connection, c.offer), c.whole) << c.what;
    EXPECT_FALSE(editor.workspace->isEditorsWholeWork(connectionId, offer)) << "the editor views nothing";

    ASSERT_TRUE(showWholeWork());
    EXPECT_TRUE(viewer.statusLine.contains("正在接收完整作品…")) << viewer.statusLine.join('|').toStdString();
    EXPECT_EQ(viewer.shownStatus(), kShown);
    EXPECT_TRUE(viewer.session->inPeerMode());
    EXPECT_EQ(lineIds(viewer.session->document()), lineIds(editor.session->document()));
    EXPECT_EQ(graphLampOrder(viewer.session->document()), graphLampOrder(editor.session->document()));
    EXPECT_EQ(colourOf(viewer.session->document(), 0, 1, 5), colourOf(editor.session->document(), 0, 1, 5));
    EXPECT_FALSE(viewer.workspace->wholeWorkWaiting());
    EXPECT_EQ(backups(), 0);
    // The editor hears that it arrived, once, however often the viewer takes it.
    const QString ackPath = QStringLiteral("/api/v1/interop/connections/%1/commands/%2/ack/")
                                .arg(connectionId, offer.value("command_id").toString());
    ASSERT_TRUE(waitFor([&] { return countExact(ackPath, "POST") == 1; }));
    viewer.c().acknowledge(connectionId, offer.value("command_id").toString(), "success", "文件已保存");
    settle();
    EXPECT_EQ(countExact(ackPath, "POST"), 1);

    // The editor's last shared state, again and as a later revision (another route, a resume),
    // does not take the whole work's place; nor does the viewer's own pause and resume.
    QJsonObject again = viewer.c().state();
    again.insert("revision", viewer.workspace->appliedRevision() + 1);
    again.insert("transport_id", newCanonicalUuid());
    viewer.workspace->receive(again);
    settle();
    ASSERT_TRUE(waitFor([&] { return !viewer.workspace->isLoading(); }));
    EXPECT_TRUE(viewer.workspace->showsWholeWork());
    EXPECT_EQ(lineIds(viewer.session->document()), lineIds(editor.session->document()));
    viewer.c().setSyncPaused(true);
    viewer.c().setSyncPaused(false);
    settle();
    EXPECT_TRUE(viewer.workspace->showsWholeWork());
    EXPECT_EQ(lineIds(viewer.session->document()), lineIds(editor.session->document()));
    EXPECT_EQ(viewer.shownStatus().toStdString(), kShown.toStdString()) << viewer.statusLine.join('|').toStdString();

    // The project fits again: live sync goes on, and what it brings replaces the whole work.
    ASSERT_TRUE(editor.session->editDocument("erase", eraseLine(9)));
    ASSERT_TRUE(editor.session->editDocument("line", addLine(line(5, 5000, 3))));
    ASSERT_TRUE(waitFor([&] { return lineIds(viewer.session->document()) == std::vector<std::int32_t>{1, 5}; }, 20000))
        << viewer.statusLine.join('|').toStdString();
    ASSERT_TRUE(waitFor([&] { return !viewer.workspace->isLoading(); }));
    EXPECT_FALSE(viewer.workspace->showsWholeWork());
    EXPECT_FALSE(viewer.workspace->wholeWorkWaiting());
    EXPECT_FALSE(viewer.c().isPeerOverCapacity());
    EXPECT_TRUE(viewer.shownStatus().startsWith("已同步到软件：版本 ")) << viewer.shownStatus().toStdString();
    EXPECT_TRUE(viewer.shownStatus().endsWith("对方负责编辑。")) << viewer.shownStatus().toStdString();
}

// A viewer that never got a shared state shows the whole work as its first peer project: its own
// unsaved work is backed up first, the work's media come with it, and the end of the connection
// gives its own work back.
TEST_F(WholeWorkTest, AViewerWithoutAnyStateShowsTheWholeWorkWithItsMediaAndGetsItsOwnWorkBack)
{
    QTemporaryDir media;
    ProjectDocument large = syncDocument(8, 2);
    large.editableGraphs().push_back(largeLine());
    fitFrames(large);
    QFile picture(QDir(media.path()).filePath("picture.png"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("picture bytes");
    picture.close();
    large.editableAnimationAuthoring().assets = {imageAsset(picture.fileName())};
    startPair(large, syncDocument(3, 1, 7), false, false);
    ASSERT_TRUE(viewer.session->editDocument("own", addLine(line(8, 700, 2))));
    const std::vector<std::int32_t> own = lineIds(viewer.session->document());
    connectionId = connectSync();
    ASSERT_TRUE(editorOverCapacity());
    EXPECT_EQ(viewer.workspace->appliedRevision(), 0);
    EXPECT_FALSE(viewer.session->inPeerMode());

    sendWholeWork();
    ASSERT_TRUE(waitFor([&] { return viewer.workspace->wholeWorkWaiting(); }));
    ASSERT_TRUE(showWholeWork());
    EXPECT_EQ(backups(), 1) << "the own work is kept before anything replaces it";
    EXPECT_TRUE(viewer.session->inPeerMode());
    EXPECT_EQ(lineIds(viewer.session->document()), lineIds(editor.session->document()));
    const QFileInfo medium(QString::fromStdString(viewer.session->document().animationAuthoring->assets.at(0).path));
    EXPECT_TRUE(medium.absoluteFilePath().startsWith(viewer.workspace->workFolder())) << medium.filePath().toStdString();
    QFile received(medium.absoluteFilePath());
    ASSERT_TRUE(received.open(QIODevice::ReadOnly)) << medium.filePath().toStdString();
    EXPECT_EQ(received.readAll(), "picture bytes");

    editor.c().disconnectConnection(connectionId);
    ASSERT_TRUE(waitFor([&] { return !viewer.session->inPeerMode(); }));
    EXPECT_EQ(lineIds(viewer.session->document()), own);
    EXPECT_FALSE(viewer.workspace->showsWholeWork());
    EXPECT_FALSE(viewer.workspace->wholeWorkWaiting());
}

} // namespace
} // namespace orvane::test
