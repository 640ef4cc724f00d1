// Two main windows in one process, two friends against the local test cloud service: what the
// header's sync chip, the status line and the interconnect window say while they work together,
// when one of them goes away, pauses, refuses or ends the connection.

#include "cloud/CloudClient.h"
#include "cloud/social/ContactsController.h"
#include "contract/InteropTiming.h"
#include "contract/Services.h"
#include "interconnect/CloudInterconnectDialog.h"
#include "interconnect/InterconnectController.h"
#include "interconnect/InterconnectWorkspaceController.h"
#include "model/ProjectSession.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "support/FakePrompter.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"
#include "support/cloud/CloudServiceState.h"
#include "support/cloud/ServerSeedsDialog.h"
#include "support/cloud/ServerSeedsInterop.h"
#include "support/cloud/TestCloudService.h"
#include "workbench/Workbench.h"
#include "workbench/WorkbenchHooks.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDateTime>
#include <QLabel>
#include <QListWidget>
#include <QMutex>
#include <QMenu>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Draws this lamp line into the project.
DocumentEdit addLine(LightGraph line)
{
    return [line](ProjectDocument& document) -> std::optional<std::string> {
        document.editableGraphs().push_back(line);
        return std::nullopt;
    };
}

// One person's program: its window over a client signed in as that person.
struct Person {
    qint64 id = 0;
    QString name;
    std::unique_ptr<MainWindow> window;
    QStringList said; // every text of the interconnect, in order, for failure messages
    test::FakePrompter* prompter = nullptr; // the window's

    Workbench& workbench() const { return *window->workbench(); }
    InterconnectController& interconnect() const { return *workbench().interconnect(); }
    template <typename T = QWidget>
    T* find(const QString& objectName) const
    {
        return window->findChild<T*>(objectName);
    }
    QToolButton* chip() const { return find<QToolButton>(QStringLiteral("WorkbenchSyncLock")); }
    QString status() const { return find<QLabel>(QStringLiteral("WorkbenchStatus"))->text(); }
    QString interconnectStatus() const { return find<QLabel>(QStringLiteral("InterconnectStatus"))->text(); }
    QString contactsStatus() const { return find<QLabel>(QStringLiteral("ContactsStatus"))->text(); }
    QString animationMessage() const { return find<QLabel>(QStringLiteral("AnimationMessageLine"))->text(); }
    // Ctrl+Q, as the window's quit action has it.
    void quit() const
    {
        for (QAction* action : window->findChildren<QAction*>()) {
            if (action->shortcut() == QKeySequence(QStringLiteral("Ctrl+Q"))) {
                action->trigger();
                return;
            }
        }
        ADD_FAILURE() << "no action answers Ctrl+Q";
    }
    CloudInterconnectDialog& pane() const { return *workbench().interconnectDialog(); }
    QString paneHeader() const { return find<QLabel>(QStringLiteral("InterconnectPeerStatus"))->text(); }
    QPushButton* paneDisconnect() const { return find<QPushButton>(QStringLiteral("InterconnectPeerDisconnect")); }
    // The conversation with `peer` opened on the communications page: the interconnect pane
    // follows that device.
    void openConversationWith(const Person& peer) const
    {
        pane().focusedEndpointId = peer.interconnect().endpointId();
        pane().refreshView();
    }
    // The chip shows the live connection with this caption.
    bool chipReads(const QString& caption) const { return chip()->isVisible() && chip()->text() == caption; }
};

// The lamp lines of a project by their identities, in order.
std::vector<std::int32_t> lineIds(const ProjectDocument& document)
{
    std::vector<std::int32_t> ids;
    for (const LightGraph& line : *document.graphs)
        ids.push_back(line.id);
    return ids;
}

// A person's program on a thread of its own, wired as the workbench wires it, so that a test can
// stop it as the system stops a process (a frozen program, a suspended laptop): its sockets stay
// open, and nothing of it runs, sends or answers, not even the event channel's pings, until it
// goes on.
class StoppablePeer {
public:
    StoppablePeer(const QString& baseAddress, const QString& user, const LightGraph& drawn)
    {
        thread_.start();
        home_.moveToThread(&thread_);
        run([&] {
            client_ = std::make_shared<CloudClient>(baseAddress, nullptr);
            signedIn_ = client_->login(user, QStringLiteral("pw")).isSuccess();
            session_ = std::make_unique<ProjectSession>();
            session_->editDocument("line", addLine(drawn));
            InterconnectOptions options;
            options.intervals.heartbeatMs = 300;
            options.intervals.publishDebounceMs = 40;
            options.intervals.deviceCheckMs = 100;
            controller_ = std::make_unique<InterconnectController>(client_, std::move(options));
            ProjectSession* session = session_.get();
            InterconnectController* controller = controller_.get();
            controller->setDocumentProvider([session] { return session->document(); });
            QObject::connect(session, &ProjectSession::documentChanged, controller,
                             &InterconnectController::onDocumentChanged);
            QObject::connect(session, &ProjectSession::timelineChanged, controller,
                             &InterconnectController::onTimelineChanged);
            QObject::connect(session, &ProjectSession::projectReplaced, controller, [session, controller] {
                if (!session->inPeerMode())
                    controller->newWorkspace();
            });
            workspace_ = std::make_unique<InterconnectWorkspaceController>(controller, client_, session);
            const auto say = [this](const QString& text) {
                const QMutexLocker lock(&saidMutex_);
                said_ << text;
            };
            QObject::connect(controller, &InterconnectController::statusChanged, controller, say);
            QObject::connect(workspace_.get(), &InterconnectWorkspaceController::statusChanged, controller, say);
            controller->start();
        });
    }
    ~StoppablePeer()
    {
        goOn();
        run([&] {
            workspace_.reset();
            controller_.reset();
            session_.reset();
            client_.reset();
            home_.moveToThread(QCoreApplication::instance()->thread());
        });
        thread_.quit();
        thread_.wait();
    }
    StoppablePeer(const StoppablePeer&) = delete;
    StoppablePeer& operator=(const StoppablePeer&) = delete;

    // Runs `work` on the program's thread and waits for it; never while the program is stopped.
    template <typename Work>
    void run(Work work)
    {
        QMetaObject::invokeMethod(&home_, work, Qt::BlockingQueuedConnection);
    }
    // What the program's own state reads, on its thread.
    template <typename Read>
    auto read(Read reading)
    {
        decltype(reading()) result{};
        run([&] { result = reading(); });
        return result;
    }
    bool signedIn() const { return signedIn_; }
    InterconnectController& interconnect() { return *controller_; }
    ProjectSession& session() { return *session_; }
    QString endpointId() { return read([&] { return controller_->endpointId(); }); }
    QString status()
    {
        const QMutexLocker lock(&saidMutex_);
        return said_.isEmpty() ? QString() : said_.last();
    }
    QStringList said()
    {
        const QMutexLocker lock(&saidMutex_);
        return said_;
    }

    void stop()
    {
        QMetaObject::invokeMethod(&home_, [this] {
            stopped_.release();
            resumed_.acquire();
        });
        stopped_.acquire();
        isStopped_ = true;
    }
    void goOn()
    {
        if (!std::exchange(isStopped_, false))
            return;
        resumed_.release();
    }

private:
    QThread thread_;
    QObject home_;
    QSemaphore stopped_;
    QSemaphore resumed_;
    bool isStopped_ = false;
    std::shared_ptr<CloudClient> client_;
    std::unique_ptr<ProjectSession> session_;
    std::unique_ptr<InterconnectController> controller_;
    std::unique_ptr<InterconnectWorkspaceController> workspace_;
    bool signedIn_ = false;
    QMutex saidMutex_;
    QStringList said_;
};

class WorkbenchCollaborationTest : public ::testing::Test {
protected:
    WorkbenchCollaborationTest()
    {
        previousCache_ = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CACHE_HOME", cache_.path().toUtf8());
        WorkbenchHooks& hooks = workbenchHooks();
        hooks.makePresenceController = nullptr;
        hooks.makeAnnouncementController = nullptr;
        hooks.makeUpdateController = nullptr;
        // Heartbeats that renew connections and find lapsed invitations quickly, on a clock the
        // test can move on.
        hooks.makeInterconnectController = [this](const std::shared_ptr<CloudClient>& client, QObject* parent) {
            InterconnectOptions options;
            options.intervals.heartbeatMs = 300;
            options.intervals.publishDebounceMs = 40;
            options.intervals.deviceCheckMs = 100;
            options.clock = [this] { return QDateTime::currentMSecsSinceEpoch() + clockAhead.load(); };
            return new InterconnectController(client, std::move(options), parent);
        };
        server::InteropTiming timing = service.server().services().config.interop;
        timing.presenceLapse = 3000ms;
        timing.connectionLease = 60s;
        service.setInteropTiming(timing);
        a = person("ann");
        b = person("bo");
        test::makeFriends(service.server(), a.id, b.id);
    }
    ~WorkbenchCollaborationTest() override
    {
        a.window.reset();
        b.window.reset();
        QThreadPool::globalInstance()->waitForDone();
        workbenchHooks() = savedHooks_;
        qputenv("XDG_CACHE_HOME", previousCache_);
    }

    Person person(const QString& name)
    {
        test::CloudServiceUser user;
        user.username = name;
        user.password = QStringLiteral("pw");
        user.extra = QJsonObject{{QStringLiteral("can_upload"), true}};
        Person made;
        made.id = service.addUser(user);
        made.name = name;
        return made;
    }

    // The person's program started with this line drawn (an untouched new project without one)
    // and connected to the interconnect service.
    void start(Person& who, const std::optional<LightGraph>& drawn = test::line(1, 1, 6))
    {
        auto client = std::make_shared<CloudClient>(service.baseAddress(), nullptr);
        ASSERT_TRUE(client->login(who.name, QStringLiteral("pw")).isSuccess());
        who.window = std::make_unique<MainWindow>(nullptr, client);
        auto prompter = std::make_unique<test::FakePrompter>(PromptButton::Yes);
        who.prompter = prompter.get();
        who.window->setPrompter(std::move(prompter));
        if (drawn) {
            ASSERT_TRUE(who.window->session().editDocument("line", addLine(*drawn)));
        }
        who.window->show();
        ASSERT_TRUE(test::waitFor([&] { return who.workbench().interconnect() && who.interconnect().isConnected(); }));
        QObject::connect(&who.interconnect(), &InterconnectController::statusChanged, who.window.get(),
                         [&who](const QString& text) { who.said << text; });
    }

    // `from` picks the other's device in its interconnect window and connects; the other sees the
    // request.
    void invite(Person& from, Person& to)
    {
        invite(from, to.interconnect().endpointId());
        ASSERT_TRUE(test::waitFor([&] { return requestButton(to, "ConnectionRequestReject"); }));
    }
    void invite(Person& from, const QString& target)
    {
        auto* devices = from.find<QListWidget>(QStringLiteral("InterconnectEndpoints"));
        // The friend's device registered after the contacts were read.
        from.workbench().contactsController()->refresh();
        ASSERT_TRUE(test::waitFor([&] {
            for (int row = 0; row < devices->count(); ++row) {
                if (devices->item(row)->data(Qt::UserRole + 1).toJsonObject().value("id").toString() == target) {
                    devices->setCurrentRow(row);
                    return true;
                }
            }
            return false;
        }));
        from.find<QPushButton>(QStringLiteral("InterconnectConnect"))->click();
        ASSERT_TRUE(test::waitFor([&] { return from.status() == "连接邀请已发送，等待对方确认。"; })) << from.status().toStdString();
    }
    // A button of the request prompt over the window, once it shows.
    static QPushButton* requestButton(const Person& who, const char* name)
    {
        auto* button = who.find<QPushButton>(QLatin1String(name));
        return button && button->isVisible() ? button : nullptr;
    }
    bool answer(Person& who, const char* button)
    {
        if (!test::waitFor([&] { return requestButton(who, button) && requestButton(who, button)->isEnabled(); }))
            return false;
        requestButton(who, button)->click();
        return true;
    }

    // Ann shares her project live with Bo: she invites, he accepts, his canvas shows her work.
    void shareAnnsProject()
    {
        invite(a, b);
        ASSERT_TRUE(answer(b, "ConnectionRequestAccept"));
        ASSERT_TRUE(test::waitFor([&] { return a.chipReads("同步 · 我编辑") && b.chipReads("同步 · 对方编辑"); }))
            << a.said.join('|').toStdString() << "\n" << b.said.join('|').toStdString();
        ASSERT_TRUE(test::waitFor([&] { return b.window->session().inPeerMode(); }));
        ASSERT_TRUE(test::waitFor([&] { return b.status() == "已同步到软件：版本 1。对方负责编辑。"; }))
            << b.status().toStdString();
        ASSERT_TRUE(test::waitFor([&] { return a.status() == "设计和动画已同步。"; })) << a.status().toStdString();
    }
    // `from`, the editor, hands the editing to `to` through the chip's menu.
    void handEditingOver(Person& from, Person& to)
    {
        QAction* transfer = from.chip()->menu()->actions().at(0);
        ASSERT_EQ(transfer->objectName(), "WorkbenchTransferEditor");
        ASSERT_TRUE(test::waitFor([&] { return transfer->isEnabled(); }));
        transfer->trigger();
        ASSERT_TRUE(test::waitFor([&] { return to.chipReads("同步 · 我编辑") && from.chipReads("同步 · 对方编辑"); }))
            << to.chip()->text().toStdString() << " / " << from.chip()->text().toStdString();
    }
    // Waits until two more listings of the connections by this person have been asked for: the one
    // running now, if any, has been answered and handled by then.
    void waitForTwoListings(const Person& who)
    {
        const auto listings = [&] {
            int count = 0;
            for (const test::CloudServiceRequest& request : service.requests())
                count += request.method == "GET" && request.path == "/api/v1/interop/connections/" && request.userId == who.id;
            return count;
        };
        const int before = listings();
        ASSERT_TRUE(test::waitFor([&] { return listings() >= before + 2; }));
    }
    // The connection between the two as the service holds it, the newest one.
    QString connectionStatus() { return test::newestInteropConnection(service.server()).value("status").toString(); }
    QString newestConnectionId() { return test::newestInteropConnection(service.server()).value("id").toString(); }

    test::TestCloudService service;
    std::atomic<qint64> clockAhead{0};
    Person a;
    Person b;

private:
    WorkbenchHooks savedHooks_ = workbenchHooks();
    QTemporaryDir cache_;
    QByteArray previousCache_;
};

TEST_F(WorkbenchCollaborationTest, EveryAnswerToAnInvitationReplacesTheWaitingText)
{
    enum Answer { Refused, Lapsed, Withdrawn, Accepted };
    struct Case {
        const char* name;
        bool annInvites;
        Answer answer;
        QString reads;
    };
    const Case cases[] = {
        {"Bo refuses Ann", true, Refused, "对方拒绝了连接邀请。"},
        {"Ann refuses Bo", false, Refused, "对方拒绝了连接邀请。"},
        {"Bo leaves Ann's invitation", true, Lapsed, "连接邀请已过期，对方未确认。"},
        {"Ann takes her invitation back", true, Withdrawn, "已撤回连接邀请。"},
        // Last, as it stays; the live sync it starts may speak first.
        {"Bo accepts Ann's invitation", true, Accepted, "对方已接受连接邀请。"},
    };
    start(a);
    start(b);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person& inviter = c.annInvites ? a : b;
        Person& invited = c.annInvites ? b : a;
        invite(inviter, invited);
        ASSERT_TRUE(test::waitFor([&] { return inviter.status() == "连接邀请已发送，等待对方确认。"; }))
            << inviter.status().toStdString();
        switch (c.answer) {
        case Refused:
            ASSERT_TRUE(answer(invited, "ConnectionRequestReject"));
            break;
        case Lapsed:
            // Both the program's clock and the service's have gone past the invitation's time.
            clockAhead += 11 * 60 * 1000;
            ASSERT_TRUE(test::waitFor([&] { return !connectionStatus().isEmpty(); }));
            test::lapseInteropInvitation(service.server(), newestConnectionId());
            break;
        case Withdrawn:
            ASSERT_TRUE(test::waitFor([&] { return !connectionStatus().isEmpty(); }));
            inviter.interconnect().disconnectConnection(newestConnectionId());
            break;
        case Accepted:
            ASSERT_TRUE(answer(invited, "ConnectionRequestAccept"));
            break;
        }
        QStringList told(c.reads);
        if (c.answer == Accepted)
            told.append(QStringLiteral("设计和动画已同步。"));
        ASSERT_TRUE(test::waitFor([&] { return told.contains(inviter.status()); })) << inviter.status().toStdString();
        EXPECT_TRUE(told.contains(inviter.interconnectStatus())) << inviter.interconnectStatus().toStdString();
        // The invited side's prompt goes with the invitation's end, before the next one comes: its
        // buttons then answer the new invitation, not this one.
        ASSERT_TRUE(test::waitFor([&] { return !requestButton(invited, "ConnectionRequestReject"); }));
        clockAhead = 0; // the next invitation is a fresh one
    }
}

TEST_F(WorkbenchCollaborationTest, TheInvitedSidesPaneWaitsForItsOwnAnswerAndNeitherShowsAnEndedInvitation)
{
    struct Case {
        const char* name;
        bool lapses; // else Bo refuses it
    };
    // The lapse last: the clock stays moved on.
    const Case cases[] = {{"Bo refuses Ann's invitation", false}, {"Bo leaves Ann's invitation", true}};
    start(a);
    start(b);
    a.openConversationWith(b);
    b.openConversationWith(a);
    const auto connectionRows = [](const Person& who) {
        QStringList rows;
        auto* list = who.find<QListWidget>(QStringLiteral("InterconnectConnections"));
        for (int row = 0; row < list->count(); ++row)
            rows << list->item(row)->text();
        return rows.join('|');
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        invite(a, b);
        ASSERT_TRUE(test::waitFor([&] {
            return a.paneHeader().endsWith(" · 等待对方接受") && b.paneHeader().endsWith(" · 等待你答复邀请");
        })) << a.paneHeader().toStdString() << "\n" << b.paneHeader().toStdString();
        EXPECT_TRUE(a.paneDisconnect()->isEnabled());
        EXPECT_TRUE(b.paneDisconnect()->isEnabled());

        if (c.lapses)
            clockAhead += 11 * 60 * 1000;
        else
            ASSERT_TRUE(answer(b, "ConnectionRequestReject"));
        for (const Person* who : {&a, &b}) {
            ASSERT_TRUE(test::waitFor([&] { return who->paneHeader().endsWith(" · 尚未连接"); }))
                << who->name.toStdString() << ": " << who->paneHeader().toStdString();
            EXPECT_FALSE(who->paneDisconnect()->isEnabled()) << who->name.toStdString();
            EXPECT_FALSE(connectionRows(*who).contains("pending")) << connectionRows(*who).toStdString();
        }
    }
}

TEST_F(WorkbenchCollaborationTest, AViewerThatDiesShowsAwayOnTheEditorsChipAndItsLeaseEndsTheConnection)
{
    start(a);
    start(b);
    shareAnnsProject();
    const QString boEndpoint = b.interconnect().endpointId();
    const QString connectionId = a.interconnect().selectedConnectionId();

    // Bo's program dies without a goodbye; presence learns it once his heartbeat lapses.
    b.window.reset();
    ASSERT_TRUE(test::waitFor([&] { return a.chipReads("同步 · 对方离线"); })) << a.chip()->text().toStdString();
    EXPECT_EQ(a.status(), "对方已离线，修改会在对方回来后同步。");
    EXPECT_EQ(connectionStatus(), "active");

    // An edit nobody receives is not called synced.
    ASSERT_TRUE(a.window->session().editDocument("line", addLine(test::line(2, 50, 3))));
    ASSERT_TRUE(test::waitFor([&] { return a.status() == "修改已存到 Cloud，等对方回来后同步。"; }))
        << a.status().toStdString();
    EXPECT_EQ(a.chip()->text(), "同步 · 对方离线");

    // Bo's lease runs out: the connection ends, and Ann reads why.
    test::lapseInteropLease(service.server(), connectionId, boEndpoint);
    ASSERT_TRUE(test::waitFor([&] { return a.status() == "对方已离线，连接已结束。"; })) << a.status().toStdString();
    EXPECT_TRUE(a.chip()->isHidden());
}

TEST_F(WorkbenchCollaborationTest, AViewerThatStopsAnsweringWithItsSocketsOpenIsShownAwayAndItsLapseSaysSo)
{
    // The service's pings find a silent channel quickly; a busy machine's answers still come in time.
    service.setChannelKeepAlive(200ms, 2s);
    start(a);
    StoppablePeer bo(service.baseAddress(), b.name, test::line(7, 20, 3));
    ASSERT_TRUE(bo.signedIn());
    ASSERT_TRUE(test::waitFor([&] { return bo.read([&] { return bo.interconnect().isConnected(); }); }));
    const QString boEndpoint = bo.endpointId();
    invite(a, boEndpoint);
    const QString connectionId = newestConnectionId();
    bo.run([&] { bo.interconnect().decide(connectionId, true, {"message", "file", "sync"}); });
    ASSERT_TRUE(test::waitFor([&] { return a.chipReads("同步 · 我编辑"); }));
    ASSERT_TRUE(test::waitFor([&] { return bo.status() == "已同步到软件：版本 1。对方负责编辑。"; }))
        << bo.said().join('|').toStdString();

    // Bo's program stops: its sockets stay open, nothing of it answers.
    QAction* handOver = a.chip()->menu()->actions().at(0);
    ASSERT_EQ(handOver->objectName(), "WorkbenchTransferEditor");
    ASSERT_TRUE(test::waitFor([&] { return handOver->isEnabled(); }));
    bo.stop();
    ASSERT_TRUE(test::waitFor([&] { return a.chipReads("同步 · 对方离线"); })) << a.chip()->text().toStdString();
    EXPECT_EQ(a.status(), "对方已离线，修改会在对方回来后同步。");
    // Nobody is there to take the editing up.
    EXPECT_FALSE(handOver->isEnabled());
    ASSERT_TRUE(a.window->session().editDocument("line", addLine(test::line(30, 3000, 4, 0.0, 300.0))));
    ASSERT_TRUE(test::waitFor([&] { return a.status() == "修改已存到 Cloud，等对方回来后同步。"; }))
        << a.said.join('|').toStdString();

    // It goes on: its return is shown, and the edit made meanwhile reaches it.
    bo.goOn();
    ASSERT_TRUE(test::waitFor([&] { return a.status() == "对方已重新上线，同步继续。" && a.chipReads("同步 · 我编辑"); }))
        << a.said.join('|').toStdString();
    ASSERT_TRUE(test::waitFor([&] { return bo.read([&] { return lineIds(bo.session().document()).back(); }) == 30; }));
    EXPECT_TRUE(test::waitFor([&] { return handOver->isEnabled(); }));

    // Stopped longer than its lease: the service ends the connection, and each side reads why. A
    // renewal Bo sent just before he stopped may still land, so his lease is run out until the
    // sweep has ended the connection.
    bo.stop();
    ASSERT_TRUE(test::waitFor([&] {
        test::lapseInteropLease(service.server(), connectionId, boEndpoint);
        return connectionStatus() == "closed";
    }));
    ASSERT_TRUE(test::waitFor([&] { return a.status() == "对方已离线，连接已结束。"; })) << a.said.join('|').toStdString();
    EXPECT_TRUE(a.chip()->isHidden());
    EXPECT_EQ(connectionStatus(), "closed");
    bo.goOn();
    ASSERT_TRUE(test::waitFor([&] { return bo.status() == "本机长时间未响应，连接已结束，已换回你自己的作品。"; }))
        << bo.said().join('|').toStdString();
    // Its channel's return does not talk over it.
    ASSERT_TRUE(test::waitFor([&] { return bo.read([&] { return bo.interconnect().isConnected(); }); }));
    EXPECT_EQ(bo.status(), "本机长时间未响应，连接已结束，已换回你自己的作品。") << bo.said().join('|').toStdString();
    EXPECT_EQ(bo.read([&] { return lineIds(bo.session().document()); }), std::vector<std::int32_t>{7});
    EXPECT_FALSE(bo.read([&] { return bo.session().keepsLocalProjectAside(); }));
    // Ann's program answered every ping: the service never dropped her channel.
    EXPECT_FALSE(a.said.contains("互连已暂停，正在重新连接…")) << a.said.join('|').toStdString();
}

TEST_F(WorkbenchCollaborationTest, EachSideReadsWhoEndedTheConnectionAndTheViewerGetsItsProjectBack)
{
    struct Case {
        const char* name;
        bool annEnds;
        bool fromPane; // the pane's "断开连接", else the chip's menu
        QString annReads;
        QString boReads;
    };
    const Case cases[] = {
        {"Ann ends from the chip", true, false, "你已断开连接。", "对方已断开连接，已换回你自己的作品。"},
        {"Ann ends from the pane", true, true, "你已断开连接。", "对方已断开连接，已换回你自己的作品。"},
        {"Bo ends from the chip", false, false, "对方已断开连接。", "你已断开连接，已换回你自己的作品。"},
        {"Bo ends from the pane", false, true, "对方已断开连接。", "你已断开连接，已换回你自己的作品。"},
    };
    start(a);
    start(b, test::line(7, 20, 3));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shareAnnsProject();
        // Both have the conversation with the other open, its pane following that device.
        a.openConversationWith(b);
        b.openConversationWith(a);
        ASSERT_TRUE(test::waitFor([&] { return a.paneDisconnect()->isEnabled() && b.paneDisconnect()->isEnabled(); }));
        a.said.clear();
        b.said.clear();
        Person& ender = c.annEnds ? a : b;
        if (c.fromPane) {
            ender.paneDisconnect()->click();
        } else {
            QAction* disconnect = ender.chip()->menu()->actions().at(1);
            ASSERT_EQ(disconnect->text(), "断开连接");
            disconnect->trigger();
        }
        ASSERT_TRUE(test::waitFor([&] { return a.status() == c.annReads && b.status() == c.boReads; }))
            << a.said.join('|').toStdString() << "\n" << b.said.join('|').toStdString();
        // Whatever the lists read afterwards says nothing new about it.
        waitForTwoListings(a);
        waitForTwoListings(b);
        for (const auto& [who, reads] : {std::pair{&a, c.annReads}, std::pair{&b, c.boReads}}) {
            EXPECT_EQ(who->said, QStringList(reads)) << who->name.toStdString();
            EXPECT_EQ(who->status(), reads);
            EXPECT_EQ(who->interconnectStatus(), reads);
            EXPECT_EQ(who->contactsStatus(), reads);
            EXPECT_TRUE(who->chip()->isHidden());
            EXPECT_FALSE(who->paneDisconnect()->isEnabled());
        }
        EXPECT_FALSE(b.window->session().inPeerMode());
        EXPECT_EQ(b.window->session().document().pointCount(), 3u);
    }
}

TEST_F(WorkbenchCollaborationTest, WhicheverWayTheEditingWentTheSideThatEndsAViewerGetsItsOwnProjectBack)
{
    struct Case {
        const char* name;
        bool handedBack; // Bo hands the editing back to Ann after his edit
        bool annEnds;
    };
    const Case cases[] = {
        {"handed over and back, Ann ends", true, true},
        {"handed over and back, Bo ends", true, false},
        // After Bo ended the last one: Ann's side takes the new connection up all the same.
        {"handed over, Ann ends", false, true},
    };
    start(a);
    start(b, test::line(7, 20, 3));
    const auto handOver = [](Person& from, Person& to) {
        QAction* transfer = from.chip()->menu()->actions().at(0);
        ASSERT_TRUE(test::waitFor([&] { return transfer->isEnabled(); }));
        transfer->trigger();
        ASSERT_TRUE(test::waitFor([&] { return from.chipReads("同步 · 对方编辑") && to.chipReads("同步 · 我编辑"); }))
            << from.chip()->text().toStdString() << " / " << to.chip()->text().toStdString();
        ASSERT_TRUE(test::waitFor([&] { return from.window->session().inPeerMode() && !to.window->session().inPeerMode(); }));
    };
    std::int32_t nextLine = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::int32_t> annsOwn = lineIds(a.window->session().document());
        const std::vector<std::int32_t> bosOwn = lineIds(b.window->session().document());
        shareAnnsProject();

        handOver(a, b);
        const std::int32_t bosEdit = nextLine++;
        ASSERT_TRUE(b.window->session().editDocument("line", addLine(test::line(bosEdit, 100u * static_cast<std::uint64_t>(bosEdit), 4, 0.0, 10.0 * bosEdit))));
        ASSERT_TRUE(test::waitFor([&] { return lineIds(a.window->session().document()).back() == bosEdit; }));
        if (c.handedBack)
            handOver(b, a);

        Person& ender = c.annEnds ? a : b;
        Person& viewer = c.handedBack ? b : a;
        Person& editor = c.handedBack ? a : b;
        ender.chip()->menu()->actions().at(1)->trigger();
        const QString viewerReads = &viewer == &ender ? "你已断开连接，已换回你自己的作品。"
                                                      : "对方已断开连接，已换回你自己的作品。";
        ASSERT_TRUE(test::waitFor([&] { return viewer.status() == viewerReads && editor.chip()->isHidden(); }))
            << viewer.said.join('|').toStdString();
        // The viewer has exactly its own project again; the editor keeps the shared work.
        EXPECT_EQ(lineIds(viewer.window->session().document()), &viewer == &a ? annsOwn : bosOwn);
        EXPECT_FALSE(viewer.window->session().keepsLocalProjectAside());
        EXPECT_EQ(lineIds(editor.window->session().document()).back(), bosEdit);
        EXPECT_FALSE(editor.window->session().keepsLocalProjectAside());
        // What the viewer had is its own to edit again.
        const std::int32_t own = nextLine++;
        EXPECT_TRUE(viewer.window->session().editDocument(
            "line", addLine(test::line(own, 100u * static_cast<std::uint64_t>(own), 2, 0.0, 10.0 * own))));
    }
}

TEST_F(WorkbenchCollaborationTest, TheEditorsPauseShowsOnTheViewersChipAndItsResumeClearsIt)
{
    start(a);
    start(b);
    shareAnnsProject();
    const std::size_t shownLamps = b.window->session().document().pointCount();

    // A pause and a resume with nothing edited meanwhile leave the shared version where it was.
    a.chip()->click();
    ASSERT_TRUE(a.chipReads("同步暂停"));
    ASSERT_TRUE(test::waitFor([&] { return b.chipReads("同步 · 对方暂停"); })) << b.chip()->text().toStdString();
    ASSERT_TRUE(test::waitFor([&] { return b.status() == "对方已暂停作品同步，停在版本 1。"; }))
        << b.status().toStdString();
    EXPECT_EQ(a.status(), "作品同步已暂停。");
    a.chip()->click();
    ASSERT_TRUE(test::waitFor([&] { return b.chipReads("同步 · 对方编辑"); })) << b.chip()->text().toStdString();
    ASSERT_TRUE(test::waitFor([&] { return b.status() == "已同步到软件：版本 1。对方负责编辑。"; }))
        << b.status().toStdString();
    EXPECT_EQ(a.interconnect().state().value("revision").toInteger(), 1);

    // An edit made while paused goes out with the resume, as the next version.
    a.chip()->click();
    ASSERT_TRUE(test::waitFor([&] { return b.status() == "对方已暂停作品同步，停在版本 1。"; }))
        << b.status().toStdString();
    ASSERT_TRUE(a.window->session().editDocument("line", addLine(test::line(9, 100, 5))));
    a.chip()->click();
    ASSERT_TRUE(test::waitFor([&] { return b.status() == "已同步到软件：版本 2。对方负责编辑。"; }))
        << b.said.join('|').toStdString();
    EXPECT_TRUE(b.chipReads("同步 · 对方编辑"));
    EXPECT_EQ(b.window->session().document().pointCount(), shownLamps + 5);
    EXPECT_EQ(a.chip()->text(), "同步 · 我编辑");
}

// Bo edits for a while and hands the editing back: his contact list and interconnect window read
// what his status line reads, not the synced line of his time as editor.
TEST_F(WorkbenchCollaborationTest, AfterAHandBackEveryStatusLineOfTheViewerReadsTheSame)
{
    start(a);
    start(b);
    shareAnnsProject();
    handEditingOver(a, b);
    ASSERT_TRUE(test::waitFor([&] { return b.status() == "设计和动画已同步。"; })) << b.said.join('|').toStdString();
    ASSERT_EQ(b.contactsStatus(), "设计和动画已同步。");

    handEditingOver(b, a);
    ASSERT_TRUE(test::waitFor([&] { return b.status().endsWith("对方负责编辑。"); })) << b.status().toStdString();
    EXPECT_TRUE(b.status().startsWith("已同步到软件：版本 ")) << b.status().toStdString();
    EXPECT_EQ(b.contactsStatus().toStdString(), b.status().toStdString());
    EXPECT_EQ(b.interconnectStatus().toStdString(), b.status().toStdString());
}

// Bo tries to start an animation while he is shown Ann's work; once she ends the collaboration
// his animation page no longer says the peer edits.
TEST_F(WorkbenchCollaborationTest, TheViewersAnimationRefusalLeavesWhenTheCollaborationEnds)
{
    start(a);
    start(b);
    shareAnnsProject();
    b.workbench().setWorkspaceMode(AnimationWorkspace);
    b.find<QToolButton>(QStringLiteral("AnimationNewComposition"))->click();
    ASSERT_EQ(b.animationMessage().toStdString(), ProjectSession::kPeerModeMessage);

    a.chip()->menu()->actions().at(1)->trigger();
    ASSERT_TRUE(test::waitFor([&] { return !b.window->session().inPeerMode(); }));
    EXPECT_EQ(b.animationMessage().toStdString(), "");
}

// After being shown the other's work, each gets their own back: Bo when Ann ends, Ann when Bo
// hands the editing back. Quitting then asks about unsaved changes only when the project had them
// before, or came back changed.
TEST_F(WorkbenchCollaborationTest, AfterBeingAViewerQuittingAsksOnlyAboutChangesOfOnesOwnProject)
{
    const QString question = QStringLiteral("工程尚未保存: 当前工程有未保存的更改。");
    const std::optional<LightGraph> untouched;
    struct Case {
        const char* name;
        std::optional<LightGraph> annDrew; // before the collaboration
        std::optional<LightGraph> boDrew;
        bool handedBack;                   // Ann hands the editing to Bo, who hands it back
        bool boEdits;                      // while he holds it
        bool annQuits;
        bool asks;
    };
    const Case cases[] = {
        {"Bo's changed project", test::line(1, 1, 6), test::line(7, 20, 3), false, false, false, true},
        {"Bo's untouched new project", test::line(1, 1, 6), untouched, false, false, false, false},
        {"Ann's untouched project handed back as it was", untouched, untouched, true, false, true, false},
        {"Ann's changed project handed back as it was", test::line(1, 1, 6), untouched, true, false, true, true},
        {"Ann's untouched project handed back changed", untouched, untouched, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a.window.reset();
        b.window.reset();
        start(a, c.annDrew);
        start(b, c.boDrew);
        shareAnnsProject();
        if (c.handedBack) {
            handEditingOver(a, b);
            ASSERT_TRUE(test::waitFor([&] { return b.status() == "设计和动画已同步。"; })) << b.status().toStdString();
            if (c.boEdits) {
                const std::uint64_t shown = a.window->session().document().pointCount();
                ASSERT_TRUE(b.window->session().editDocument("line", addLine(test::line(9, 100, 2))));
                ASSERT_TRUE(test::waitFor([&] { return a.window->session().document().pointCount() == shown + 2; }));
            }
            handEditingOver(b, a);
            ASSERT_TRUE(test::waitFor([&] { return a.status().endsWith("我负责编辑。"); })) << a.status().toStdString();
        }
        a.chip()->menu()->actions().at(1)->trigger();
        ASSERT_TRUE(test::waitFor([&] { return a.chip()->isHidden() && b.chip()->isHidden(); }));
        ASSERT_FALSE(b.window->session().inPeerMode());

        Person& quitter = c.annQuits ? a : b;
        quitter.prompter->setDefaultAnswer(PromptButton::Cancel);
        quitter.quit();
        EXPECT_EQ(quitter.prompter->shown().contains(question), c.asks)
            << quitter.prompter->shown().join('|').toStdString();
        EXPECT_EQ(quitter.window->isVisible(), c.asks) << "a cancelled question keeps the window";
    }
}

// While Ann's project is shown Bo cannot open another one, by the open command or as the open of a
// received or cloud file, nor start a new one: he is told so at once, not first asked about
// changes that are not his, nor told that something was made.
TEST_F(WorkbenchCollaborationTest, TheViewerIsToldAtOnceThatNoOtherProjectOpensOverTheSharedOne)
{
    start(a);
    start(b);
    shareAnnsProject();
    QTemporaryDir folder;
    const QString path = folder.filePath("other.vdx");
    ASSERT_TRUE(b.window->session().saveCopyTo(path));
    const std::vector<std::int32_t> shown = lineIds(b.window->session().document());
    const struct {
        const char* how;
        std::function<void()> open;
        QString title;
        QString text = QStringLiteral("正在显示对方的作品，断开连接后才能打开其他工程。");
    } ways[] = {
        {"the open command",
         [&] {
             b.prompter->files.push_back(path);
             b.window->form().actionOpen->trigger();
         },
         QStringLiteral("打开失败")},
        {"a received or cloud file", [&] { b.workbench().openProjectCopy(path); },
         QStringLiteral("打开云端工程失败")},
        {"the new command", [&] { b.window->form().actionNew->trigger(); }, QStringLiteral("新建工程"),
         QStringLiteral("正在显示对方的作品，断开连接后才能新建工程。")},
    };
    for (const auto& way : ways) {
        const auto before = static_cast<qsizetype>(b.prompter->messages.size());
        way.open();
        EXPECT_EQ(b.prompter->shown().mid(before).join('|').toStdString(), (way.title + ": " + way.text).toStdString())
            << way.how;
        EXPECT_NE(b.status(), "已创建新工程。") << way.how;
        EXPECT_TRUE(b.window->session().inPeerMode()) << way.how;
        EXPECT_EQ(lineIds(b.window->session().document()), shown) << way.how;
        b.prompter->files.clear();
    }
}

TEST_F(WorkbenchCollaborationTest, TheViewersPauseShowsOnTheEditorsChipAndItsEditsWaitForTheResume)
{
    start(a);
    start(b);
    shareAnnsProject();
    const std::size_t shownLamps = b.window->session().document().pointCount();

    b.chip()->click();
    ASSERT_TRUE(b.chipReads("同步暂停"));
    ASSERT_TRUE(test::waitFor([&] { return a.chipReads("同步 · 对方暂停"); })) << a.chip()->text().toStdString();
    ASSERT_TRUE(test::waitFor([&] { return a.status() == "对方已暂停接收，修改会在对方恢复后同步。"; }))
        << a.said.join('|').toStdString();
    EXPECT_EQ(b.status(), "作品同步已暂停。");

    ASSERT_TRUE(a.window->session().editDocument("line", addLine(test::line(9, 100, 5))));
    ASSERT_TRUE(test::waitFor([&] { return a.status() == "修改已存到 Cloud，等对方恢复后同步。"; }))
        << a.said.join('|').toStdString();
    EXPECT_TRUE(a.chipReads("同步 · 对方暂停"));
    EXPECT_EQ(b.window->session().document().pointCount(), shownLamps);

    b.chip()->click();
    ASSERT_TRUE(test::waitFor([&] { return a.chipReads("同步 · 我编辑"); })) << a.chip()->text().toStdString();
    ASSERT_TRUE(test::waitFor([&] { return a.said.contains("对方已恢复接收，同步继续。"); }))
        << a.said.join('|').toStdString();
    ASSERT_TRUE(test::waitFor([&] { return b.status() == "已同步到软件：版本 2。对方负责编辑。"; }))
        << b.said.join('|').toStdString();
    EXPECT_EQ(b.window->session().document().pointCount(), shownLamps + 5);
    EXPECT_TRUE(b.chipReads("同步 · 对方编辑"));
    // Bo shows it: Ann's edit is called synced, whichever she heard first.
    ASSERT_TRUE(test::waitFor([&] { return a.status() == "设计和动画已同步。"; })) << a.said.join('|').toStdString();

    // Paused and resumed with nothing new meanwhile: Bo's program says at once that it shows the
    // latest, rather than that it is fetching it.
    b.chip()->click();
    ASSERT_TRUE(b.chipReads("同步暂停"));
    b.said.clear();
    b.chip()->click();
    ASSERT_TRUE(test::waitFor([&] { return b.status() == "已同步到软件：版本 2。对方负责编辑。"; }))
        << b.said.join('|').toStdString();
    EXPECT_EQ(b.said.value(0), "正在同步最新作品…") << b.said.join('|').toStdString();
}

} // namespace
} // namespace orvane
