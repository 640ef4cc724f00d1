/*
 * Sets up an editor and a viewer of one account on the test service and gives tests the waits and
 * request counts to follow a project from one to the other. startPair() starts both through
 * startInstance(), which leads session signals into the controller and lets it fetch the session's
 * document; connectSync() then joins the two by invitation. From there a test edits the editor's
 * session and waits for the viewer's to change. The cache must be redirected before an instance
 * starts, and connectionId must be set before statePath() or the counts built on it mean anything.
 */
#pragma once

// Two instances sharing one project through the local test cloud service: each with its own
// client, interconnect controller, session and workspace controller, wired as the workbench
// wires them; the media cache under a temporary XDG_CACHE_HOME.

#include "InterconnectServiceFixture.h"

#include "interconnect/InterconnectWorkspaceController.h"
#include "model/AnimationModel.h"
#include "model/ProjectSession.h"
#include "support/TestDocuments.h"
#include "support/interconnect/LanTestSupport.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>

namespace orvane::test {

// A session that takes a document as if it had been opened.
class LoadableSession : public ProjectSession {
public:
    void load(const ProjectDocument& document) { replaceProject(document, {}, {}, {}, false, false); }
};

// One side of the pair. The pointers are empty until startInstance() fills them, so the accessors
// below may be called only after that. The controller's callbacks hold a reference to this object,
// which therefore must stay in place while the controller lives.
struct SyncInstance {
    std::shared_ptr<CloudClient> client;
    std::unique_ptr<ProjectSession> session;
    std::unique_ptr<InterconnectController> controller;
    std::unique_ptr<InterconnectWorkspaceController> workspace;
    std::unique_ptr<QSignalSpy> statuses;   // the workspace controller's
    std::unique_ptr<QSignalSpy> controllerStatuses;
    QStringList statusLine; // what the workbench's status line showed, in order: the controller's
                            // texts, the workspace controller's among them
    QString shownStatus() const { return statusLine.isEmpty() ? QString() : statusLine.last(); }
    int provided = 0;                       // documents handed to a publication

    InterconnectController& c() { return *controller; }
    // Reads the workspace controller's own signal, whereas shownStatus() gives the last text the
    // controller emitted; the two can differ.
    QString lastStatus() const { return statuses->isEmpty() ? QString() : statuses->last().at(0).toString(); }
    // Searches everything the controller has said since startInstance() for an exact match.
    // Clearing statusLine does not affect it, because the spy keeps its own record.
    bool controllerSaid(const QString& text) const
    {
        for (const QList<QVariant>& call : *controllerStatuses)
            if (call.at(0).toString() == text)
                return true;
        return false;
    }
};

class LiveSyncTest : public InterconnectServiceTest {
protected:
    void SetUp() override
    {
        InterconnectServiceTest::SetUp();
        ASSERT_TRUE(cache_.isValid());
        previousCache_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", cache_.path().toUtf8());
    }
    void TearDown() override
    {
        // The workspace controller goes first because it was given a raw pointer to the
        // controller. Sessions and clients stay until the fixture itself is destroyed, so both
        // controllers can still reach them while they shut down.
        for (SyncInstance* instance : {&editor, &viewer}) {
            instance->workspace.reset();
            instance->controller.reset();
        }
        // Pool tasks may outlive the controllers that started them; they finish here while the
        // variable still names the temporary cache.
        QThreadPool::globalInstance()->waitForDone();
        qputenv("XDG_CACHE_HOME", previousCache_);
        InterconnectServiceTest::TearDown();
    }

    // A new account that may upload, signed in.
    std::shared_ptr<CloudClient> uploadingClient()
    {
        std::shared_ptr<CloudClient> client = makeClient();
        signIn(*client, {}, QJsonObject{{"can_upload", true}});
        return client;
    }

    void offerLan() { service().offerLan(); }

    // A started and connected instance whose session holds `document`, unmodified.
    void startInstance(SyncInstance& instance, const std::shared_ptr<CloudClient>& client,
                       const ProjectDocument& document, int identity, bool lan)
    {
        instance.client = client;
        // Kept in a local of the derived type until the document is loaded, since the session
        // field has the base type, which does not offer load().
        auto session = std::make_unique<LoadableSession>();
        // Loaded before the signals are connected below, so this first replacement does not reach
        // newWorkspace().
        session->load(document);
        instance.session = std::move(session);
        InterconnectOptions settings = options();
        settings.intervals.publishDebounceMs = 40;
        // Read once, here: a test that wants another heartbeat must set the field before it starts
        // the instance.
        settings.intervals.heartbeatMs = heartbeatMs;
        // Without a policy the identity number is unused. startPair() passes 0 and 1, so the two
        // ends present different identities.
        if (lan)
            settings.lanPolicy = loopbackLanPolicy(premadeLanIdentity(identity));
        instance.controller = std::make_unique<InterconnectController>(client, std::move(settings));
        InterconnectController* controller = instance.controller.get();
        ProjectSession* sessionPointer = instance.session.get();
        // Called whenever the controller wants the project, so each call counts as one document
        // provided and returns the session's state at that moment.
        controller->setDocumentProvider([&instance, sessionPointer] {
            ++instance.provided;
            return sessionPointer->document();
        });
        QObject::connect(sessionPointer, &ProjectSession::documentChanged, controller,
                         &InterconnectController::onDocumentChanged);
        QObject::connect(sessionPointer, &ProjectSession::timelineChanged, controller,
                         &InterconnectController::onTimelineChanged);
        // A replacement in peer mode leaves the workspace alone; only one made outside it, such as
        // opening another project, starts a new workspace.
        QObject::connect(sessionPointer, &ProjectSession::projectReplaced, controller, [controller, sessionPointer] {
            if (!sessionPointer->inPeerMode())
                controller->newWorkspace();
        });
        // The spies and the status line are attached before start(), so the texts of the first
        // connection attempt are recorded too.
        instance.controllerStatuses = std::make_unique<QSignalSpy>(controller, &InterconnectController::statusChanged);
        instance.workspace = std::make_unique<InterconnectWorkspaceController>(controller, client, sessionPointer);
        instance.statuses =
            std::make_unique<QSignalSpy>(instance.workspace.get(), &InterconnectWorkspaceController::statusChanged);
        const auto show = [&instance](const QString& text) { instance.statusLine << text; };
        QObject::connect(controller, &InterconnectController::statusChanged, controller, show);
        controller->start();
        ASSERT_TRUE(waitFor([&] { return controller->isConnected(); })) << controller->statusText().toStdString();
    }

    // Both instances of one account; the editor invites, the viewer accepts "sync".
    void startPair(const ProjectDocument& editorDocument, const ProjectDocument& viewerDocument, bool lan = false,
                   bool connect = true)
    {
        // Offered before either controller starts, so both meet a service that already has the LAN
        // on offer.
        if (lan)
            offerLan();
        const auto clientA = uploadingClient();
        const auto clientB = signedInClient(clientA->accountId());
        startInstance(editor, clientA, editorDocument, 0, lan);
        startInstance(viewer, clientB, viewerDocument, 1, lan);
        // The editor started before the viewer existed, so it asks again until it lists both
        // endpoints, its own and the viewer's.
        editor.c().refresh();
        ASSERT_TRUE(waitFor([&] { return editor.c().endpoints().size() == 2; }));
        // With connect false, connectionId stays empty until the test assigns the result of
        // connectSync() itself.
        if (connect)
            connectionId = connectSync();
    }

    // Invites, accepts and waits until both ends have selected the connection. Returns its id
    // without storing it, so a test that reconnects must assign connectionId. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    QString connectSync(const QStringList& scopes = {"message", "file", "sync"})
    {
        // Listening before the invitation is sent, so its arrival cannot be missed.
        QSignalSpy invitations(viewer.controller.get(), &InterconnectController::invitationReceived);
        editor.c().invite(viewer.c().endpointId(), scopes, "remote");
        EXPECT_TRUE(waitFor([&] { return invitations.count() == 1; }));
        // The wait above may have failed without ending the function; leaving here keeps at(0) off
        // an empty list.
        if (invitations.isEmpty())
            return {};
        const QString id = invitations.at(0).at(0).toJsonObject().value("id").toString();
        viewer.c().decide(id, true, scopes);
        // A viewer whose last connection was closed by its peer still has that one selected.
        EXPECT_TRUE(waitFor([&] { return viewer.c().connections().size() > 0 && !viewer.c().currentConnection().isEmpty()
                                      ? (viewer.c().selectConnection(id), true) : (viewer.c().refresh(), false); }));
        // Being selected is not enough: every requested scope must be allowed at both ends before
        // the id is handed out.
        EXPECT_TRUE(waitFor([&] {
            return editor.c().selectedConnectionId() == id && viewer.c().selectedConnectionId() == id
                && std::all_of(scopes.begin(), scopes.end(), [&](const QString& scope) {
                       return editor.c().connectionAllows(scope) && viewer.c().connectionAllows(scope);
                   });
        }));
        return id;
    }

    QString statePath() const { return QStringLiteral("/api/v1/interop/connections/") + connectionId + "/state/"; }
    // Counts for the current connection only, so it starts again from zero once connectionId names
    // a new one.
    int statePosts() const { return countExact(statePath(), "POST"); }
    static int uploads() { return countExact(QStringLiteral("/api/v1/assets/"), "POST"); }
    // State fetches are taken out of the count: 5 GETs of which 2 end in /state/ give 3.
    static int referenceDownloads() { return countTo(QStringLiteral("/api/v1/interop/connections/"), "GET") - stateGets(); }
    // Matches the end of the path, so it covers every connection and both instances, unlike
    // statePosts().
    static int stateGets()
    {
        int count = 0;
        for (const CloudServiceRequest& request : service().requests())
            count += request.method == "GET" && request.path.endsWith(QLatin1String("/state/")) ? 1 : 0;
        return count;
    }

    // Waits until the viewer has applied the editor's revision `revision`.
    bool viewerApplied(qint64 revision)
    {
        // At least, not exactly: several edits may be published as one later revision. The loading
        // check keeps the wait going until the project is in place.
        return waitFor([&] { return viewer.workspace->appliedRevision() >= revision && !viewer.workspace->isLoading(); },
                       10000);
    }
    bool editorPublished(int revision)
    {
        // A state without a revision reads as 0, so waiting for 1 holds until the first
        // publication.
        return waitFor([&] { return editor.c().state().value("revision").toInteger() >= revision; }, 10000);
    }

    QString draftsFolder() const
    {
        return viewer.workspace->workFolder() + QStringLiteral("/local-drafts");
    }
    // Counts files only; a folder that does not exist yet gives 0.
    int backups() const { return static_cast<int>(QDir(draftsFolder()).entryList(QDir::Files).size()); }

    SyncInstance editor;
    SyncInstance viewer;
    // The instances' heartbeat period, which also renews their connections.
    int heartbeatMs = InterconnectIntervals{}.heartbeatMs;
    QString connectionId;
    QTemporaryDir cache_;
    QByteArray previousCache_;
};

// A lamp line of `lamps` and one effect of `frames` ramp frames.
inline ProjectDocument syncDocument(int lamps = 8, int frames = 2, std::int32_t lineId = 1)
{
    ProjectDocument document = documentWith({line(lineId, 1, lamps)});
    // The effect gets as many colour slots as the line has lamps, so the two must change together.
    document.effects.push_back(heldEffect(1, 100, frames, static_cast<std::size_t>(lamps)));
    return document;
}

// An image asset of the animation library at `path`.
inline AnimationMediaAsset imageAsset(const QString& path, const QString& id = newCanonicalUuid())
{
    // Each call without an id makes a new asset, even for the same path; pass the id to describe
    // one asset twice. The 4 by 4 size is set here, not read from the picture.
    AnimationMediaAsset asset;
    asset.id = id.toStdString();
    asset.name = "picture";
    asset.path = path.toStdString();
    asset.kind = AnimationLayerKind::Image;
    asset.width = 4;
    asset.height = 4;
    return asset;
}

// Sets the first frame's duration.
inline DocumentEdit duration(int ms)
{
    // Needs a document with at least one effect and one frame, as syncDocument() makes by default;
    // at() throws otherwise.
    return [ms](ProjectDocument& document) -> std::optional<std::string> {
        document.effects.at(0).frames.at(0).durationMs = ms;
        return std::nullopt;
    };
}

inline Color colourOf(const ProjectDocument& document, std::size_t effect, std::size_t frame, std::size_t slot)
{
    // The frame's payload must hold colours, since the result of colors() is dereferenced
    // unchecked; an index out of range throws.
    return document.effects.at(effect).frames.at(frame).payload.colors()->at(slot);
}

} // namespace orvane::test
