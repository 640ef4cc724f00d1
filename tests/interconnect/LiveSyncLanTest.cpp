// The shared project beside the LAN channel: the channel comes up after the first cloud
// publication; what it cannot carry goes back to the relay through the route's fallback; a paused
// viewer keeps what the channel delivered; a new connection publishes although the fallback of
// the old one was dropped.

#include "LiveSyncFixture.h"

#include "interconnect/LanProjectDocument.h"
#include "support/interconnect/LanSyncControllerTestAccess.h"

#include <QJsonDocument>
#include "storage/NativeProjectJson.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

DocumentEdit width(double value)
{
    return [value](ProjectDocument& document) -> std::optional<std::string> {
        document.width = value;
        return std::nullopt;
    };
}

class LiveSyncLan : public LiveSyncTest {
protected:
    void startDirect()
    {
        startPair(syncDocument(), syncDocument(3, 1, 7), true);
        ASSERT_TRUE(viewerApplied(1));
        ASSERT_TRUE(waitFor([&] { return countExact(transportPath("verify/"), "POST") >= 1; }, 20000));
        ASSERT_TRUE(waitFor([&] {
            return editor.c().lanSync().isDirectActive() && viewer.c().lanSync().isDirectActive()
                && LanSyncControllerTestAccess::peer(viewer.c().lanSync()) != nullptr;
        }, 20000));
        // The handshake's publication: the first frame is a snapshot.
        ASSERT_TRUE(waitFor([&] {
            return LanSyncControllerTestAccess::ackedStreamSeq(editor.c().lanSync()) >= 1
                && !editor.c().lanSync().isAwaitingAck();
        }));
    }
    // The frame types the viewer's end of the channel receives from now on.
    void recordViewerFrames()
    {
        QWebSocket* socket = LanSyncControllerTestAccess::peer(viewer.c().lanSync());
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [this](const QString& text) {
            viewerFrames.append(QJsonDocument::fromJson(text.toUtf8()).object().value("type").toString());
        });
    }
    bool viewerReceived(qint64 streamSeq)
    {
        return waitFor([&] { return viewer.c().state().value("stream_seq").toInteger() >= streamSeq; }, 10000);
    }
    QStringList viewerFrames;
    bool viewerShowsWidth(double value)
    {
        return waitFor([&] { return viewer.session->document().width == value; }, 10000);
    }
    QString transportPath(const char* action) const
    {
        return QStringLiteral("/api/v1/interop/connections/") + connectionId + "/transport/" + action;
    }
};

TEST_F(LiveSyncLan, AfterTheFirstCloudPublicationEditsTravelAsPatches)
{
    startDirect();
    EXPECT_EQ(countExact(transportPath("offer/"), "POST"), 1);
    const int posts = statePosts();
    EXPECT_EQ(posts, 1);
    recordViewerFrames();
    for (double value : {650.0, 660.0, 670.0}) {
        ASSERT_TRUE(editor.session->editDocument("width", width(value)));
        ASSERT_TRUE(viewerShowsWidth(value));
    }
    EXPECT_EQ(viewerFrames.count("patch"), 3) << viewerFrames.join(' ').toStdString();
    EXPECT_EQ(viewerFrames.count("snapshot"), 0);
    EXPECT_EQ(statePosts(), posts);
    EXPECT_EQ(countExact(transportPath("fallback/"), "POST"), 0);
}

TEST_F(LiveSyncLan, AbortingTheViewersSocketHandsTheLatestStateBackToTheRelay)
{
    startDirect();
    ASSERT_TRUE(editor.session->editDocument("width", width(650)));
    ASSERT_TRUE(viewerShowsWidth(650));
    ASSERT_TRUE(waitFor([&] { return !editor.c().lanSync().isAwaitingAck(); }));
    const int posts = statePosts();

    LanSyncControllerTestAccess::peer(viewer.c().lanSync())->abort();
    ASSERT_TRUE(waitFor([&] { return countExact(transportPath("fallback/"), "POST") >= 1; }, 10000));
    const CloudServiceRequest fallback = requestsTo(transportPath("fallback/"), "POST").back();
    const QJsonObject sent = QJsonDocument::fromJson(fallback.body).object();
    EXPECT_EQ(sent.value("document").toObject().value("project").toObject().value("canvas").toObject().value("width").toDouble(),
              650.0);
    EXPECT_FALSE(sent.value("transport_id").toString().isEmpty());

    ASSERT_TRUE(editor.session->editDocument("width", width(660)));
    ASSERT_TRUE(viewerShowsWidth(660));
    EXPECT_GT(statePosts(), posts) << "the relay carries the edits again";
}

// The editor's channel ends and its fallback is on its way when the service says the route is
// still up (a poll answered before the fallback arrived): the editor sends the work once, not a
// second time to be refused as a conflict and sent round again.
TEST_F(LiveSyncLan, AFallbackOnItsWayIsNotSentTwice)
{
    startDirect();
    ASSERT_TRUE(editor.session->editDocument("width", width(650)));
    ASSERT_TRUE(viewerShowsWidth(650));
    ASSERT_TRUE(waitFor([&] { return !editor.c().lanSync().isAwaitingAck(); }));
    // The service still lists the route as it was until the fallback closes it.
    const QJsonObject before{{"protocol", "lan-sync1"}, {"route", LanSyncControllerTestAccess::route(editor.c().lanSync())}};
    service().addFault(CloudFault::on("POST", transportPath("fallback/")).heldAs("fallback"));
    service().addFault(CloudFault::on("GET", transportPath(""))
                           .from(CloudClientTestAccess::accessToken(*editor.client))
                           .answer(200, QJsonDocument(before).toJson(QJsonDocument::Compact))
                           .times(-1));

    LanSyncControllerTestAccess::peer(viewer.c().lanSync())->abort();
    ASSERT_TRUE(waitFor([] { return service().heldCount("fallback") == 1; }, 10000));
    const int asked = countExact(transportPath(""), "GET");
    editor.c().lanSync().negotiate();
    ASSERT_TRUE(waitFor([&] { return countExact(transportPath(""), "GET") > asked; }));
    settle();
    service().clearFaults();
    service().release("fallback");
    ASSERT_TRUE(waitFor([&] { return !editor.c().lanSync().holdsDirectState(); }, 10000));
    settle();
    EXPECT_EQ(countExact(transportPath("fallback/"), "POST"), 1);
    ASSERT_TRUE(editor.session->editDocument("width", width(660)));
    EXPECT_TRUE(viewerShowsWidth(660));
}

// The cable is pulled without a word on either end: the editor's edit finds no answer and goes
// back to the relay while the viewer still believes in its channel. When the viewer lets go of the
// channel (here because the route it asks about is a new offer by now), it takes the relay's
// project, whose news came while the channel still held.
TEST_F(LiveSyncLan, AViewerThatLetsGoOfItsChannelTakesWhatTheRelayGotMeanwhile)
{
    startDirect();
    ASSERT_TRUE(editor.session->editDocument("width", width(650)));
    ASSERT_TRUE(viewerShowsWidth(650));
    ASSERT_TRUE(waitFor([&] { return !editor.c().lanSync().isAwaitingAck(); }));

    // The viewer's end hears nothing more, not even the channel's close.
    QObject::disconnect(LanSyncControllerTestAccess::peer(viewer.c().lanSync()), nullptr, &viewer.c().lanSync(),
                        nullptr);
    service().addFault(CloudFault::on("GET", transportPath(""))
                           .from(CloudClientTestAccess::accessToken(*viewer.client))
                           .answer(200, R"({"protocol":"lan-sync1","route":{"status":"active","transport_id":"another","verified":false}})")
                           .times(-1));
    const int fetches = countExact(QStringLiteral("/api/v1/interop/connections/") + connectionId + "/state/", "GET");
    ASSERT_TRUE(editor.session->editDocument("width", width(660)));
    ASSERT_TRUE(waitFor([&] { return countExact(transportPath("fallback/"), "POST") >= 1; }, 10000));
    ASSERT_TRUE(waitFor([&] { return !viewer.c().lanSync().holdsDirectState(); }, 10000));
    EXPECT_TRUE(viewerShowsWidth(660));
    EXPECT_GT(countExact(QStringLiteral("/api/v1/interop/connections/") + connectionId + "/state/", "GET"), fetches);
}

// The editor's project grows past what a shared state carries while the LAN channel is up, which
// carries nothing from then on. The service goes away and comes back: neither side says the LAN
// goes on syncing meanwhile, and once the service is back each says again why nothing syncs, not
// only that the service answers.
TEST_F(LiveSyncLan, OverTheLimitWhileTheServiceIsAwayNoSideSaysTheLanSyncsAndTheReasonComesBack)
{
    service().addFault(CloudFault::on("GET", "/api/v1/interop/capabilities/")
                           .withJsonFields(QJsonObject{{"max_snapshot_bytes", 8192}})
                           .times(2));
    ASSERT_NO_FATAL_FAILURE(startDirect());
    const QString tooLarge = QStringLiteral("工程超过实时同步容量，请传送完整作品。实时同步尚未完成。");
    ASSERT_TRUE(editor.session->editDocument("lamps", [](ProjectDocument& document) -> std::optional<std::string> {
        document = syncDocument(2000, 2);
        return std::nullopt;
    }));
    ASSERT_TRUE(waitFor([&] { return editor.c().isOverCapacity() && editor.shownStatus() == tooLarge; }))
        << editor.statusLine.join('|').toStdString();
    ASSERT_TRUE(waitFor([&] { return viewer.c().isPeerOverCapacity(); }));
    const auto viewerTellsWhy = [&] {
        return viewer.shownStatus().startsWith(QStringLiteral("对方工程超过实时同步容量，实时同步已停止在版本 "));
    };
    ASSERT_TRUE(waitFor(viewerTellsWhy)) << viewer.statusLine.join('|').toStdString();
    ASSERT_TRUE(editor.c().lanSync().isDirectActive());

    const QString lanGoesOn = QStringLiteral("互连服务已断开，局域网直连继续同步，正在重新连接…");
    for (SyncInstance* instance : {&editor, &viewer})
        instance->statusLine.clear();
    service().stop();
    ASSERT_TRUE(waitFor([&] { return !editor.c().isConnected() && !viewer.c().isConnected(); }));
    EXPECT_TRUE(editor.c().lanSync().isDirectActive());
    ASSERT_TRUE(service().restart());
    ASSERT_TRUE(waitFor([&] { return editor.c().isConnected() && viewer.c().isConnected(); }, 20000));
    settle(500);
    EXPECT_EQ(editor.shownStatus(), tooLarge) << editor.statusLine.join('|').toStdString();
    EXPECT_TRUE(viewerTellsWhy()) << viewer.statusLine.join('|').toStdString();
    for (SyncInstance* instance : {&editor, &viewer})
        EXPECT_FALSE(instance->statusLine.contains(lanGoesOn)) << instance->statusLine.join('|').toStdString();
}

// The viewer stops hearing its channel: its keep-alive gives the channel up, and the editor's end
// hands the project back to the relay. The viewer asks the service about the route, and meanwhile
// the relay's news of the next edit comes, which it can take only once it knows the route. The
// answer is the editor's next offer, which has carried nothing: the viewer takes the relay's
// project then, rather than waiting for news that has come already.
TEST_F(LiveSyncLan, AViewerWhoseChannelLapsedTakesTheRelaysProjectWhenTheRouteGivesWayToANewOffer)
{
    startDirect();
    ASSERT_TRUE(editor.session->editDocument("width", width(650)));
    ASSERT_TRUE(viewerShowsWidth(650));
    ASSERT_TRUE(waitFor([&] { return !editor.c().lanSync().isAwaitingAck(); }));

    const QString viewerToken = CloudClientTestAccess::accessToken(*viewer.client);
    const QByteArray offer = R"({"protocol":"lan-sync1","route":{"status":"active","transport_id":"another","verified":false}})";
    service().addFault(CloudFault::on("GET", transportPath("")).from(viewerToken).answer(200, offer).heldAs("asked"));
    service().addFault(CloudFault::on("GET", transportPath("")).from(viewerToken).answer(200, offer).times(-1));
    QObject::disconnect(LanSyncControllerTestAccess::peer(viewer.c().lanSync()), &QWebSocket::textMessageReceived,
                        &viewer.c().lanSync(), nullptr);
    ASSERT_TRUE(waitFor([&] { return viewer.controllerSaid(QStringLiteral("局域网无响应，正在检查网络…")); }, 10000));
    ASSERT_TRUE(viewer.c().lanSync().holdsDirectState());
    // The events are read on this thread, which must go on meanwhile.
    ASSERT_TRUE(waitFor([] { return service().heldCount("asked") == 1; }, 10000));
    // The relay gets the edit, straight or through the route's fallback.
    const auto relayed = [&] { return statePosts() + countExact(transportPath("fallback/"), "POST"); };
    const int posts = relayed();
    ASSERT_TRUE(editor.session->editDocument("width", width(660)));
    ASSERT_TRUE(waitFor([&] { return relayed() > posts && !editor.c().lanSync().holdsDirectState(); }, 10000));
    settle();
    service().release("asked");
    // At once: nothing else would bring it for ten seconds and more.
    EXPECT_TRUE(waitFor([&] { return viewer.session->document().width == 660; }, 5000))
        << viewer.statusLine.join('|').toStdString() << "\n" << editor.statusLine.join('|').toStdString();
}

TEST_F(LiveSyncLan, APausedViewerShowsTheLatestPatchRightAfterResuming)
{
    startDirect();
    QSignalSpy remote(viewer.controller.get(), &InterconnectController::remoteProjectChanged);
    const qint64 seq = viewer.c().state().value("stream_seq").toInteger();
    viewer.c().setSyncPaused(true);
    for (double value : {701.0, 702.0}) {
        ASSERT_TRUE(editor.session->editDocument("width", width(value)));
        ASSERT_TRUE(viewerReceived(seq + (value == 701.0 ? 1 : 2)));
    }
    EXPECT_EQ(remote.count(), 0);
    EXPECT_EQ(viewer.session->document().width, 600.0);
    const int gets = stateGets();

    viewer.c().setSyncPaused(false);
    ASSERT_TRUE(viewerShowsWidth(702));
    EXPECT_EQ(stateGets(), gets) << "the held state, not a fetch";
}

TEST_F(LiveSyncLan, APausedViewerKeepsWhatTheChannelDeliveredAndShowsItOnResuming)
{
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    QSignalSpy remote(viewer.controller.get(), &InterconnectController::remoteProjectChanged);
    viewer.c().setSyncPaused(true);

    // Two frames of the direct stream arrive while paused; the channel has acknowledged both.
    QJsonObject fields = viewer.c().state();
    fields.remove("document");
    fields.insert("transport_id", newCanonicalUuid());
    ProjectDocument design = editor.session->document();
    for (int seq : {1, 2}) {
        design.width = 700 + seq;
        fields.insert("stream_seq", seq);
        LanReceivedState received;
        received.fields = fields;
        received.document = LanProjectDocument::fromJsonObject(
            QJsonObject{{"project", writeProjectJson(design, false)}});
        Q_EMIT viewer.c().lanSync().stateReceived(received);
    }
    EXPECT_EQ(remote.count(), 0);
    EXPECT_EQ(viewer.c().state().value("stream_seq").toInteger(), 2);
    EXPECT_EQ(viewer.session->document().width, 600.0);

    viewer.c().setSyncPaused(false);
    ASSERT_TRUE(viewerShowsWidth(702));
}

TEST_F(LiveSyncLan, AnEditorThatPausesOverTheChannelLeavesTheViewerItsLastFrameAndRestoresTheCloudOnResume)
{
    startDirect();
    ASSERT_TRUE(editor.session->editDocument("width", width(730)));
    ASSERT_TRUE(viewerShowsWidth(730));
    ASSERT_TRUE(waitFor([&] { return !editor.c().lanSync().isAwaitingAck(); }));

    // The service lists the pause: the viewer learns of it whatever carries the project.
    editor.c().setSyncPaused(true);
    ASSERT_TRUE(waitFor([&] { return viewer.c().isPeerPaused(); }, 10000));
    ASSERT_TRUE(waitFor([&] { return viewer.shownStatus().startsWith("对方已暂停作品同步"); }))
        << viewer.statusLine.join('|').toStdString();
    EXPECT_EQ(countExact(transportPath("fallback/"), "POST"), 0) << "a pause sends no project";
    EXPECT_EQ(viewer.session->document().width, 730.0);

    ASSERT_TRUE(editor.session->editDocument("width", width(740)));
    editor.c().setSyncPaused(false);
    ASSERT_TRUE(viewerShowsWidth(740));
    EXPECT_EQ(countExact(transportPath("fallback/"), "POST"), 1);
    // The resume and the restored state reach the viewer by separate requests, in either order.
    EXPECT_TRUE(waitFor([&] { return !viewer.c().isPeerPaused(); }));
}

// A negotiation answered while the editor's offer is on its way describes the route being
// offered, which carries nothing yet: the project is not handed back to the relay again.
TEST_F(LiveSyncLan, ARouteStillBeingOfferedIsNoReasonToFallBack)
{
    // A pause over the channel: the resume hands the project back to the relay and offers the
    // channel again.
    startDirect();
    editor.c().setSyncPaused(true);
    ASSERT_TRUE(waitFor([&] { return viewer.c().isPeerPaused(); }, 10000));
    service().addFault(CloudFault::on("POST", transportPath("offer/")).heldAs("offer"));
    ASSERT_TRUE(editor.session->editDocument("width", width(740)));
    editor.c().setSyncPaused(false);
    ASSERT_TRUE(waitFor([] { return service().heldCount("offer") == 1; }, 10000));
    const int fallbacks = countExact(transportPath("fallback/"), "POST");
    ASSERT_EQ(fallbacks, 1);

    const int negotiations = countExact(transportPath(""), "GET");
    service().pushEvent(editor.c().endpointId(), QJsonObject{{"type", "transport.changed"}, {"connection_id", connectionId}});
    ASSERT_TRUE(waitFor([&] { return countExact(transportPath(""), "GET") > negotiations; }));
    settle();
    EXPECT_EQ(countExact(transportPath("fallback/"), "POST"), fallbacks);

    service().release("offer");
    ASSERT_TRUE(waitFor([&] { return editor.c().lanSync().isDirectActive() && viewer.c().lanSync().isDirectActive(); },
                        20000));
    ASSERT_TRUE(editor.session->editDocument("width", width(750)));
    EXPECT_TRUE(viewerShowsWidth(750));
    EXPECT_EQ(countExact(transportPath("fallback/"), "POST"), fallbacks);
}

TEST_F(LiveSyncLan, ADroppedFallbackDoesNotStopTheNextConnectionsPublications)
{
    startDirect();
    service().addFault(CloudFault::on("POST", transportPath("fallback/")).heldAs("fallback"));
    ASSERT_TRUE(editor.session->editDocument("width", width(710)));
    ASSERT_TRUE(viewerShowsWidth(710));
    ASSERT_TRUE(waitFor([&] { return !editor.c().lanSync().isAwaitingAck(); }));
    LanSyncControllerTestAccess::peer(viewer.c().lanSync())->abort();
    ASSERT_TRUE(waitFor([] { return service().heldCount("fallback") == 1; }, 10000));

    const QString first = connectionId;
    editor.c().disconnectConnection(first);
    ASSERT_TRUE(waitFor([&] { return editor.c().selectedConnectionId().isEmpty(); }));
    connectionId = connectSync();
    ASSERT_FALSE(connectionId.isEmpty());
    ASSERT_NE(connectionId, first);
    ASSERT_TRUE(waitFor([&] { return statePosts() == 1; }, 10000)) << "the new connection's first state";
    ASSERT_TRUE(editor.session->editDocument("width", width(720)));
    EXPECT_TRUE(viewerShowsWidth(720));
    service().release("fallback");
}

} // namespace
} // namespace orvane::test
