// A shared project when the service, the peer or the connection goes away: the editor stays the
// editor, a failure's text gives way once the channel is back, and a sync that ended stops saying
// it is synced.

#include "LiveSyncFixture.h"

#include "contract/Services.h"
#include "storage/ProjectJsonText.h"
#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/ServerSeedsSync.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

const QString kSynced = QStringLiteral("设计和动画已同步。");
const QString kInterop = QStringLiteral("/api/v1/interop/");

class LiveSyncFaultTest : public LiveSyncTest {
protected:
    void TearDown() override
    {
        restarted.workspace.reset();
        restarted.controller.reset();
        // A test that stopped the service leaves it serving for the next one.
        service().restart();
        LiveSyncTest::TearDown();
    }

    // Service periods short enough for a test: a heartbeat lapses after `lapse`, a connection's
    // lease after `lease`.
    static void shortenServicePeriods(std::chrono::milliseconds lapse, std::chrono::milliseconds lease)
    {
        server::InteropTiming timing = service().server().services().config.interop;
        timing.presenceLapse = lapse;
        timing.connectionLease = lease;
        service().setInteropTiming(timing);
    }

    QString connectionStatus(SyncInstance& instance) const
    {
        for (const QJsonValue& value : instance.c().connections())
            if (value.toObject().value("id") == connectionId)
                return value.toObject().value("status").toString();
        return {};
    }

    // The viewer's program started again after it was killed.
    SyncInstance restarted;
};

TEST_F(LiveSyncFaultTest, WhileTheServiceIsDownTheEditorStaysTheEditorAndItsFailureGivesWayWhenItIsBack)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(waitFor([&] { return editor.statusLine.endsWith(kSynced); }));

    service().stop();
    ASSERT_TRUE(waitFor([&] { return !editor.c().isConnected() && !viewer.c().isConnected(); }));
    // The retries fail with the transport's own text.
    ASSERT_TRUE(waitFor([&] {
        return !editor.shownStatus().isEmpty() && !editor.shownStatus().startsWith(QStringLiteral("互连"));
    }));
    const QString failure = editor.shownStatus();
    EXPECT_TRUE(editor.c().editsSelectedConnection());
    EXPECT_FALSE(viewer.c().editsSelectedConnection());
    ASSERT_TRUE(editor.session->editDocument("duration", duration(61)));

    ASSERT_TRUE(service().restart());
    ASSERT_TRUE(waitFor([&] { return editor.c().isConnected() && viewer.c().isConnected(); }));
    // The edit made meanwhile reaches the viewer.
    ASSERT_TRUE(waitFor([&] { return viewer.session->document().effects.at(0).frames.at(0).durationMs == 61; },
                        20000));
    settle();
    for (SyncInstance* instance : {&editor, &viewer}) {
        EXPECT_NE(instance->shownStatus(), failure) << instance->statusLine.join('|').toStdString();
        EXPECT_NE(instance->c().statusText(), failure);
    }
    EXPECT_TRUE(editor.c().isLocalEditor());
    EXPECT_FALSE(viewer.c().isLocalEditor());
}

// The viewer's access token lapses (a laptop that slept): its heartbeat and its renewal of the
// connection meet the lapse together, one of them renews the sign-in, slowly (a busy machine),
// and both go again with the new token. The collaboration goes on as it was, and an edit made
// meanwhile arrives.
TEST_F(LiveSyncFaultTest, ALapsedSignInRenewedSlowlyEndsNothing)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    const QString viewerToken = CloudClientTestAccess::accessToken(*viewer.client);
    const QString renewPath = kInterop + "connections/" + connectionId + "/renew/";
    service().addFault(CloudFault::on("POST", kInterop + "endpoints/*").from(viewerToken).expiringToken());
    service().addFault(CloudFault::on("POST", renewPath).from(viewerToken).expiringToken());
    service().addFault(CloudFault::on("POST", "/api/v1/auth/refresh/").heldAs("renewal"));
    const int renewals = countExact(renewPath, "POST");
    viewer.statusLine.clear();
    viewer.c().heartbeat();
    ASSERT_TRUE(service().waitForHeld("renewal"));
    // The connection's renewal, sent with the same token, meets the lapse while the sign-in is
    // renewed; it waits, where it once gave up after a tenth of a second.
    ASSERT_TRUE(waitFor([&] { return countExact(renewPath, "POST") > renewals; }));
    waitFor([] { return false; }, 500);
    ASSERT_TRUE(editor.session->editDocument("duration", duration(67)));
    service().release("renewal");

    ASSERT_TRUE(waitFor([&] { return viewer.session->document().effects.at(0).frames.at(0).durationMs == 67; }))
        << viewer.statusLine.join('|').toStdString();
    settle();
    EXPECT_NE(CloudClientTestAccess::accessToken(*viewer.client), viewerToken);
    EXPECT_TRUE(viewer.client->isLoggedIn());
    EXPECT_TRUE(viewer.c().isConnected());
    EXPECT_EQ(viewer.c().selectedConnectionId(), connectionId);
    EXPECT_TRUE(viewer.c().connectionAllows("sync"));
    EXPECT_TRUE(viewer.session->inPeerMode());
    EXPECT_FALSE(viewer.statusLine.contains(QStringLiteral("登录或互连权限已失效。")))
        << viewer.statusLine.join('|').toStdString();
    EXPECT_EQ(connectionStatus(editor), "active");
}

// The server was restored from a backup made before the connection began: neither side takes it
// for the peer's end; each says the server lost it and that connecting again starts it anew, and
// the viewer has its own project back.
TEST_F(LiveSyncFaultTest, AConnectionTheServerLostIsToldOnBothSidesAsLost)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(viewer.session->inPeerMode());
    forgetInteropConnection(service().server(), connectionId);
    for (SyncInstance* instance : {&editor, &viewer})
        instance->c().refresh();
    ASSERT_TRUE(waitFor([&] { return editor.shownStatus() == "服务器上已没有这个连接，请重新发起连接。"; }))
        << editor.statusLine.join('|').toStdString();
    ASSERT_TRUE(waitFor([&] {
        return viewer.shownStatus() == "服务器上已没有这个连接，已换回你自己的作品。请重新发起连接。";
    })) << viewer.statusLine.join('|').toStdString();
    EXPECT_TRUE(waitFor([&] { return !viewer.session->inPeerMode(); }));
    for (SyncInstance* instance : {&editor, &viewer}) {
        EXPECT_TRUE(instance->c().selectedConnectionId().isEmpty());
        EXPECT_FALSE(instance->statusLine.join('|').contains("对方已断开连接")) << instance->statusLine.join('|').toStdString();
    }
}

TEST_F(LiveSyncFaultTest, APeerThatVanishesIsShownAwayAndEndsTheSyncOnceItsLeaseLapses)
{
    shortenServicePeriods(1000ms, 3000ms);
    heartbeatMs = 300;
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(waitFor([&] { return editor.statusLine.endsWith(kSynced); }));
    // The heartbeats keep the connection while both live.
    waitFor([] { return false; }, 4000);
    ASSERT_EQ(connectionStatus(editor), "active");
    EXPECT_FALSE(editor.c().isPeerAway());

    // The viewer's process dies: no goodbye, its socket just drops. Its last renewal still holds
    // the connection a while.
    const QString viewerEndpoint = viewer.c().endpointId();
    holdInteropLease(service().server(), connectionId, viewerEndpoint, 60s);
    viewer.workspace.reset();
    viewer.controller.reset();
    editor.statusLine.clear();
    ASSERT_TRUE(waitFor([&] { return editor.c().isPeerAway(); }));
    EXPECT_EQ(editor.shownStatus(), "对方已离线，修改会在对方回来后同步。");
    EXPECT_EQ(connectionStatus(editor), "active");
    EXPECT_TRUE(editor.c().editsSelectedConnection());

    // An edit goes to the relay for the peer's return; nobody received it.
    ASSERT_TRUE(editor.session->editDocument("duration", duration(75)));
    ASSERT_TRUE(editorPublished(2));
    ASSERT_TRUE(waitFor([&] { return editor.shownStatus() == "修改已存到 Cloud，等对方回来后同步。"; }))
        << editor.statusLine.join('|').toStdString();

    lapseInteropLease(service().server(), connectionId, viewerEndpoint);
    ASSERT_TRUE(waitFor([&] { return connectionStatus(editor) == "closed"; }));
    EXPECT_FALSE(editor.c().connectionAllows("sync"));
    EXPECT_FALSE(editor.c().editsSelectedConnection());
    ASSERT_TRUE(waitFor([&] { return editor.shownStatus() == "对方已离线，连接已结束。"; }))
        << editor.statusLine.join('|').toStdString();
    EXPECT_FALSE(editor.statusLine.contains(kSynced)) << editor.statusLine.join('|').toStdString();
}

TEST_F(LiveSyncFaultTest, AfterADisconnectEachSideSaysWhoEndedItAndNeitherThatItIsSynced)
{
    struct Case {
        bool editorEnds;
        const char* editorReads;
        const char* viewerReads;
    };
    const Case cases[] = {
        {true, "你已断开连接。", "对方已断开连接，已换回你自己的作品。"},
        {false, "对方已断开连接。", "你已断开连接，已换回你自己的作品。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.editorEnds ? "the editor disconnects" : "the viewer disconnects");
        editor.statusLine.clear();
        viewer.statusLine.clear();
        if (c.editorEnds) {
            startPair(syncDocument(), syncDocument(3, 1, 7));
        } else {
            connectionId = connectSync();
        }
        ASSERT_TRUE(viewerApplied(1));
        ASSERT_TRUE(waitFor([&] { return editor.statusLine.endsWith(kSynced); }));
        ASSERT_TRUE(viewer.shownStatus().startsWith(QStringLiteral("已同步到软件")));
        ASSERT_TRUE(viewer.session->inPeerMode());

        (c.editorEnds ? editor : viewer).c().disconnectConnection(connectionId);
        ASSERT_TRUE(waitFor([&] { return connectionStatus(editor) == "closed" && connectionStatus(viewer) == "closed"; }));
        for (const auto& [instance, reads] : {std::pair{&editor, c.editorReads}, std::pair{&viewer, c.viewerReads}}) {
            ASSERT_TRUE(waitFor([&] { return instance->shownStatus() == reads; }))
                << instance->statusLine.join('|').toStdString();
        }
        settle();
        EXPECT_EQ(editor.statusLine.count(c.editorReads), 1) << editor.statusLine.join('|').toStdString();
        EXPECT_EQ(viewer.statusLine.count(c.viewerReads), 1) << viewer.statusLine.join('|').toStdString();
        EXPECT_FALSE(viewer.session->inPeerMode());
    }
}

// A listing the viewer asked for before it ended the connection, answered only after the end,
// still shows the connection active: the viewer takes it up no more, and so never tells its own
// end a second time as the other side's.
TEST_F(LiveSyncFaultTest, AListingAnsweredAfterTheEndDoesNotTakeTheConnectionUpAgain)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(viewer.session->inPeerMode());
    const QString ownEnd = "你已断开连接，已换回你自己的作品。";
    const QString peersEnd = "对方已断开连接，已换回你自己的作品。";

    // The viewer's next listing is answered at once, as things stand, but held on its way.
    service().addFault(CloudFault::on("GET", "/api/v1/interop/connections/")
                           .from(CloudClientTestAccess::accessToken(*viewer.client))
                           .heldAs("stale"));
    viewer.c().refresh();
    ASSERT_TRUE(service().waitForHeld("stale"));
    viewer.c().disconnectConnection(connectionId);
    ASSERT_TRUE(waitFor([&] { return viewer.shownStatus() == ownEnd; })) << viewer.statusLine.join('|').toStdString();
    ASSERT_TRUE(viewer.c().selectedConnectionId().isEmpty());

    service().release("stale");
    settle();
    viewer.c().refresh();
    settle();
    EXPECT_TRUE(viewer.c().selectedConnectionId().isEmpty());
    EXPECT_EQ(viewer.statusLine.count(ownEnd), 1) << viewer.statusLine.join('|').toStdString();
    EXPECT_EQ(viewer.statusLine.count(peersEnd), 0) << viewer.statusLine.join('|').toStdString();
    EXPECT_FALSE(viewer.session->inPeerMode());
}

// A file goes to the peer only through the connection it was uploaded for: an upload that ends
// after its connection did is not offered to the next connection.
TEST_F(LiveSyncFaultTest, AnUploadForAnEndedConnectionIsNotReusedByTheNext)
{
    QTemporaryDir media;
    QFile picture(QDir(media.path()).absoluteFilePath("picture.png"));
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("picture bytes");
    picture.close();
    ProjectDocument document = syncDocument();
    document.editableAnimationAuthoring().assets = {imageAsset(picture.fileName())};
    startPair(document, syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));

    // The touched picture is uploaded again for the next publication, and held there while the
    // connection ends and another begins.
    ASSERT_TRUE(picture.open(QIODevice::ReadWrite));
    ASSERT_TRUE(picture.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60), QFileDevice::FileModificationTime));
    picture.close();
    service().addFault(CloudFault::on("POST", "/api/v1/assets/").heldAs("upload").times(1));
    ASSERT_TRUE(editor.session->editDocument("duration", duration(64)));
    ASSERT_TRUE(waitFor([] { return service().heldCount("upload") == 1; }));
    editor.c().disconnectConnection(connectionId);
    ASSERT_TRUE(waitFor([&] { return !viewer.session->inPeerMode(); }));
    connectionId = connectSync();
    ASSERT_FALSE(connectionId.isEmpty());
    service().release("upload");

    ASSERT_TRUE(viewerApplied(1)) << editor.statusLine.join('|').toStdString();
    EXPECT_EQ(viewer.session->document().effects.at(0).frames.at(0).durationMs, 64);
    QFile received(QString::fromStdString(viewer.session->document().animationAuthoring->assets.at(0).path));
    ASSERT_TRUE(received.open(QIODevice::ReadOnly));
    EXPECT_EQ(received.readAll(), "picture bytes");
    EXPECT_FALSE(editor.statusLine.join('|').contains(QStringLiteral("同步引用的文件不可用"))) << editor.statusLine.join('|').toStdString();
}

// The viewer's program is killed and started again, its sign-in remembered: its new endpoint
// lists the connection of the old one, which the service still holds for the old endpoint's
// lease, but takes no part in it.
TEST_F(LiveSyncFaultTest, ARestartedViewerLeavesTheConnectionOfItsFormerEndpointAlone)
{
    heartbeatMs = 300;
    startInstance(editor, uploadingClient(), syncDocument(), 0, false);
    startInstance(viewer, signedInClient(), syncDocument(3, 1, 7), 1, false);
    makeFriends(service().server(), editor.client->accountId(), viewer.client->accountId());
    connectionId = connectSync();
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(waitFor([&] { return editor.statusLine.endsWith(kSynced); }));
    const int stateReads = stateGets();

    // No goodbye: the socket just drops, and the service keeps the connection for the lease.
    viewer.workspace.reset();
    viewer.controller.reset();
    const ProjectDocument own = syncDocument(5, 1, 9);
    startInstance(restarted, signedInClient(viewer.client->accountId()), own, 2, false);
    InterconnectController& b2 = restarted.c();
    bool tookUp = !b2.selectedConnectionId().isEmpty();
    const QObject watch;
    QObject::connect(&b2, &InterconnectController::changed, &watch,
                     [&] { tookUp = tookUp || !b2.selectedConnectionId().isEmpty(); });
    // Each heartbeat refreshes the lists and renews the connections taken part in.
    const QString heartbeats = kInterop + "endpoints/" + b2.endpointId() + "/heartbeat/";
    ASSERT_TRUE(waitFor([&] { return countExact(heartbeats, "POST") >= 6; }, 20000));
    ASSERT_TRUE(waitFor([&] { return connectionStatus(restarted) == "active"; }));

    EXPECT_FALSE(tookUp);
    EXPECT_TRUE(b2.selectedConnectionId().isEmpty());
    EXPECT_FALSE(b2.connectionAllows("sync"));
    int refusedRenewals = 0;
    for (const CloudServiceRequest& request : requestsTo(kInterop + "connections/" + connectionId + "/renew/", "POST"))
        refusedRenewals += requestJson(request).value("endpoint_id") == b2.endpointId() ? 1 : 0;
    EXPECT_EQ(refusedRenewals, 0);
    EXPECT_EQ(stateGets(), stateReads);
    for (const QString& shown : std::as_const(restarted.statusLine))
        EXPECT_FALSE(shown.startsWith(QStringLiteral("已同步到软件"))) << shown.toStdString();
    EXPECT_FALSE(restarted.session->inPeerMode());
    EXPECT_EQ(writeProjectJsonText(restarted.session->document(), true, JsonFormat::Compact),
              writeProjectJsonText(own, true, JsonFormat::Compact));

    // Picked by hand from the list, it is not taken up either.
    b2.selectConnection(connectionId);
    EXPECT_TRUE(b2.selectedConnectionId().isEmpty());
    // The editor keeps its connection until the old endpoint's lease lapses.
    EXPECT_TRUE(editor.c().connectionAllows("sync"));
}

} // namespace
} // namespace orvane::test
