// The workspace controller's acceptance rules and load order against a controller whose
// connection is set directly; loads run against the test service's client.

#include "LiveSyncFixture.h"

#include "storage/NativeProjectJson.h"
#include "support/PoolBlocker.h"

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using Access = InterconnectControllerTestAccess;

// Drives the workspace controller by hand: no channel is opened, and states go straight into
// receive(). select() gives the controller one connection and only then builds the workspace and
// its status spy, so it has to run before state(), which copies the connection's epoch and editor,
// and before anything touches workspace. A test then passes state() results to receive(), waits
// with loaded() and reads the outcome from the session and the recorded statuses. The lamp count
// serves as each state's fingerprint: it tells which state ended up on screen.
class WorkspaceControllerTest : public LiveSyncTest {
protected:
    void SetUp() override
    {
        LiveSyncTest::SetUp();
        client = uploadingClient();
        controller = std::make_unique<InterconnectController>(client, options());
        // The controller is never started here, so its endpoint id is set directly. With it,
        // select(own, ...) makes this side the editor and select(peer, ...) the other one.
        Access::setEndpoint(*controller, own);
    }
    // The workspace was given raw pointers to the controller and the session, so it goes first,
    // and both go before the base fixture is torn down.
    void TearDown() override
    {
        workspace.reset();
        controller.reset();
        LiveSyncTest::TearDown();
    }

    // One active sync connection edited by `editorId` at `epoch`, selected.
    void select(const QString& editorId, int epoch)
    {
        connection = QJsonObject{{"id", connectionUuid},
                                 {"status", "active"},
                                 {"usable", true},
                                 {"scopes", QJsonArray{"sync"}},
                                 {"source_endpoint_id", peer},
                                 {"target_endpoint_id", own},
                                 {"editor_endpoint_id", editorId},
                                 {"epoch", epoch}};
        Access::setConnected(*controller, QJsonArray{connection}, connectionUuid);
        workspace = std::make_unique<InterconnectWorkspaceController>(controller.get(), client, &session);
        // Attached after construction, so the spy counts only what is said from here on.
        statuses = std::make_unique<QSignalSpy>(workspace.get(), &InterconnectWorkspaceController::statusChanged);
    }

    // A state as the relay sends it when `transport` is empty; `streamSeq` is then left out too.
    // With a transport it is a LAN frame.
    QJsonObject state(qint64 revision, int lamps, const QString& transport = {}, qint64 streamSeq = 0) const
    {
        QJsonObject result{{"revision", revision},
                           {"epoch", connection.value("epoch")},
                           {"editor_endpoint_id", connection.value("editor_endpoint_id")},
                           {"workspace_id", workspaceUuid},
                           {"document", QJsonObject{{"project", writeProjectJson(documentWith({line(1, 1, lamps)}), false)}}},
                           {"references", QJsonArray()}};
        if (!transport.isEmpty()) {
            result.insert("transport_id", transport);
            result.insert("stream_seq", streamSeq);
        }
        return result;
    }

    // Not loading is also true of a workspace that ignored or dropped a state, so the revision is
    // compared as well.
    bool loaded(qint64 revision)
    {
        return waitFor([&] { return !workspace->isLoading() && workspace->appliedRevision() == revision; });
    }
    std::size_t shownLamps() const { return (*session.document().graphs)[0].points.size(); }

    std::shared_ptr<CloudClient> client;
    std::unique_ptr<InterconnectController> controller;
    // Declared before the workspace that points to it: members are destroyed in reverse order, so
    // the session outlives it.
    LoadableSession session;
    std::unique_ptr<InterconnectWorkspaceController> workspace;
    std::unique_ptr<QSignalSpy> statuses;
    QJsonObject connection;
    const QString own = newCanonicalUuid();
    const QString peer = newCanonicalUuid();
    const QString connectionUuid = newCanonicalUuid();
    const QString workspaceUuid = newCanonicalUuid();
};

// Within one revision a frame of the same transport needs a higher stream_seq, while another
// transport is taken whatever its number: frame 1 of a new route replaces frame 6 of the old one.
TEST_F(WorkspaceControllerTest, ASecondStateOfTheSameRevisionLoadsOnlyAsANewerLanFrame)
{
    select(peer, 1);
    const QString transport = newCanonicalUuid();
    workspace->receive(state(12, 2, transport, 5));
    ASSERT_TRUE(loaded(12));
    // What the LAN channel brings on top of a revision is named with its frame.
    EXPECT_EQ(statuses->last().at(0).toString(), "已同步到软件：版本 12.5。对方负责编辑。");
    EXPECT_EQ(shownLamps(), 2u);

    struct Case {
        const char* what;
        QJsonObject state;
        std::size_t lamps; // shown afterwards
        const char* status; // said last afterwards
    };
    // The cases build on each other in this order. Revision 11 is refused despite its frame 9,
    // because the revision is compared before the frame number counts.
    const std::vector<Case> cases{
        {"from the relay", state(12, 3), 2, "已同步到软件：版本 12.5。对方负责编辑。"},
        {"the same frame", state(12, 3, transport, 5), 2, "已同步到软件：版本 12.5。对方负责编辑。"},
        {"an older revision", state(11, 3, transport, 9), 2, "已同步到软件：版本 12.5。对方负责编辑。"},
        {"a later frame", state(12, 4, transport, 6), 4, "已同步到软件：版本 12.6。对方负责编辑。"},
        {"another route", state(12, 5, newCanonicalUuid(), 1), 5, "已同步到软件：版本 12.1。对方负责编辑。"},
        {"the relay's next revision", state(13, 6), 6, "已同步到软件：版本 13。对方负责编辑。"}};
    for (const Case& item : cases) {
        workspace->receive(item.state);
        EXPECT_TRUE(waitFor([&] { return !workspace->isLoading(); }));
        EXPECT_EQ(shownLamps(), item.lamps) << item.what;
        EXPECT_EQ(statuses->last().at(0).toString().toStdString(), item.status) << item.what;
    }

    // Revision 14 would be newer than the 13 shown, so only the epoch, 2 against the selected 1,
    // can refuse it.
    QJsonObject otherEpoch = state(14, 7);
    otherEpoch.insert("epoch", 2);
    workspace->receive(otherEpoch);
    EXPECT_FALSE(workspace->isLoading()) << "a state of another epoch is ignored";
}

TEST_F(WorkspaceControllerTest, StatesArrivingDuringALoadLeaveOnlyTheNewestToLoad)
{
    select(peer, 1);
    {
        // While the blocker lives the load of revision 1 cannot finish, so the next three states
        // all arrive during it.
        PoolBlocker blocker;
        workspace->receive(state(1, 2));
        ASSERT_TRUE(workspace->isLoading());
        workspace->receive(state(2, 3));
        workspace->receive(state(3, 4));
        Access::setState(*controller, state(4, 5));
        workspace->receive(state(4, 5));
    }
    ASSERT_TRUE(loaded(4));
    EXPECT_EQ(shownLamps(), 5u);
    // A single status means revisions 1 to 3 were never announced as applied.
    ASSERT_EQ(statuses->count(), 1);
    EXPECT_EQ(statuses->at(0).at(0).toString(), "已同步到软件：版本 4。对方负责编辑。");
}

TEST_F(WorkspaceControllerTest, ARestartedEditorKeepsItsSharedStateAndPublishesFromIt)
{
    select(own, 2);
    // Being named editor is not enough to be the live one: that follows only when the load has
    // given the controller its workspace id.
    ASSERT_TRUE(controller->isLocalEditor());
    ASSERT_FALSE(controller->isLiveEditor());
    QSignalSpy replaced(&session, &ProjectSession::projectReplaced);
    QSignalSpy stateChanged(&session, &ProjectSession::stateChanged);
    workspace->receive(state(7, 3));
    ASSERT_TRUE(loaded(7));
    EXPECT_EQ(statuses->last().at(0).toString(), "已同步到软件：版本 7。我负责编辑。");
    EXPECT_FALSE(session.inPeerMode());
    EXPECT_TRUE(session.isModified());
    EXPECT_TRUE(session.undoStack().empty());
    EXPECT_EQ(shownLamps(), 3u);
    EXPECT_EQ(replaced.count(), 1) << "the adoption, not the keeping";
    EXPECT_EQ(controller->workspaceId(), workspaceUuid);
    EXPECT_TRUE(controller->isLiveEditor());
    EXPECT_TRUE(session.editDocument("own", [](ProjectDocument& document) -> std::optional<std::string> {
        document.width = 700;
        return std::nullopt;
    }));
    // A restore to an earlier document would lose the width of 700 just set.
    session.restoreLocalDocument();
    EXPECT_EQ(session.document().width, 700) << "nothing to restore any more";
}

TEST_F(WorkspaceControllerTest, PausingDropsALoadAndResumingLoadsTheLatestState)
{
    select(peer, 1);
    {
        PoolBlocker blocker;
        Access::setState(*controller, state(3, 4));
        workspace->receive(state(3, 4));
        // Paused inside the blocker's scope, with the load still in flight; after it, revision 3
        // might already have been applied.
        controller->setSyncPaused(true);
    }
    EXPECT_TRUE(waitFor([&] { return !workspace->isLoading(); }));
    EXPECT_EQ(workspace->appliedRevision(), 0);
    EXPECT_FALSE(session.inPeerMode());
    // No further receive() follows, so the resume has to work from the state already held.
    controller->setSyncPaused(false);
    ASSERT_TRUE(loaded(3));
    EXPECT_EQ(shownLamps(), 4u);
}

} // namespace
} // namespace orvane::test
