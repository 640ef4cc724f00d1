// A shared project when the service, the peer or the connection goes away: the editor stays the
// editor, a failure's text gives way once the channel is back, and a sync that ended stops saying
// it is synced.

#include "LiveSyncFixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

const QString kConnected = QStringLiteral("互连服务已连接。");
const QString kSynced = QStringLiteral("设计和动画已同步。");

class LiveSyncFaultTest : public LiveSyncTest {
protected:
    void TearDown() override
    {
        // A test that stopped the service leaves it serving for the next one.
        service().restart();
        LiveSyncTest::TearDown();
    }

    // Service periods short enough for a test: a heartbeat lapses after `lapse`, a connection's
    // lease after `lease`.
    static void shortenServicePeriods(std::chrono::milliseconds lapse, std::chrono::milliseconds lease)
    {
        service().withState([&](CloudServiceState& state) {
            state.interop.heartbeatLapse = lapse;
            state.interop.connectionLease = lease;
        });
    }

    QString connectionStatus(SyncInstance& instance) const
    {
        for (const QJsonValue& value : instance.c().connections())
            if (value.toObject().value("id") == connectionId)
                return value.toObject().value("status").toString();
        return {};
    }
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

TEST_F(LiveSyncFaultTest, APeerThatVanishesEndsTheSyncOnceItsLeaseLapses)
{
    shortenServicePeriods(1000ms, 3000ms);
    heartbeatMs = 300;
    startPair(syncDocument(), syncDocument(3, 1, 7));
    ASSERT_TRUE(viewerApplied(1));
    ASSERT_TRUE(waitFor([&] { return editor.statusLine.endsWith(kSynced); }));
    // The heartbeats keep the connection while both live.
    waitFor([] { return false; }, 4000);
    ASSERT_EQ(connectionStatus(editor), "active");

    // The viewer's process dies: no goodbye, its socket just drops.
    viewer.workspace.reset();
    viewer.controller.reset();
    ASSERT_TRUE(waitFor([&] { return connectionStatus(editor) == "closed"; }));
    EXPECT_FALSE(editor.c().connectionAllows("sync"));
    EXPECT_FALSE(editor.c().editsSelectedConnection());
    ASSERT_TRUE(waitFor([&] { return editor.shownStatus() == kConnected; }))
        << editor.statusLine.join('|').toStdString();
}

TEST_F(LiveSyncFaultTest, AfterADisconnectNeitherSideSaysItIsSynced)
{
    for (const bool editorEnds : {true, false}) {
        SCOPED_TRACE(editorEnds ? "the editor disconnects" : "the viewer disconnects");
        editor.statusLine.clear();
        viewer.statusLine.clear();
        if (editorEnds) {
            startPair(syncDocument(), syncDocument(3, 1, 7));
        } else {
            connectionId = connectSync();
        }
        ASSERT_TRUE(viewerApplied(1));
        ASSERT_TRUE(waitFor([&] { return editor.statusLine.endsWith(kSynced); }));
        ASSERT_TRUE(viewer.shownStatus().startsWith(QStringLiteral("已同步到软件")));

        (editorEnds ? editor : viewer).c().disconnectConnection(connectionId);
        ASSERT_TRUE(waitFor([&] { return connectionStatus(editor) == "closed" && connectionStatus(viewer) == "closed"; }));
        for (SyncInstance* instance : {&editor, &viewer}) {
            ASSERT_TRUE(waitFor([&] { return instance->shownStatus() == kConnected; }))
                << instance->statusLine.join('|').toStdString();
        }
    }
}

} // namespace
} // namespace orvane::test
