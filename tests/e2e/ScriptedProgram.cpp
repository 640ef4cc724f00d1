// The program as `orvane` builds it (main window, cloud client, presence, contacts, interconnect),
// in a home of its own, with a scripted user: the end-to-end test sends it one step at a time over
// a local socket, and it does that step through the window's widgets and waits for what the user
// would wait to see. Message boxes and modal dialogs go through a scripted prompter, as in the
// program's other window tests.

#include "app/ApplicationStartup.h"
#include "app/SubsystemWiring.h"
#include "app/TerminationSignalQuit.h"
#include "app/StartupProject.h"
#include "app/UnsavedWorkRecovery.h"
#include "cloud/CloudAccountDialog.h"
#include "cloud/CloudClient.h"
#include "cloud/social/CloudContactsDock.h"
#include "cloud/social/ContactsController.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "interconnect/CloudInterconnectDialog.h"
#include "LargeProjects.h"
#include "e2e/ProgramLink.h"
#include "interconnect/InterconnectController.h"
#include "model/InterfaceLanguage.h"
#include "model/LampCopy.h"
#include "model/PoolShutdown.h"
#include "model/ProjectSession.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindow.h"
#include "shell/MainWindowUi.h"
#include "shell/NativeLightCanvasWindow.h"
#include "shell/QtTranslations.h"
#include "sound/AudioSystem.h"
#include "storage/JsonWriter.h"
#include "storage/ProjectJsonText.h"
#include "support/FakePrompter.h"
#include "support/TestDocuments.h"
#include "support/WaitFor.h"
#include "workbench/Workbench.h"
#include "workbench/WorkbenchHooks.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalSocket>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSurfaceFormat>
#include <QTabWidget>
#include <QTableWidget>
#include <QElapsedTimer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QScreen>
#include <QStackedWidget>
#include <QTextCursor>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace orvane::test {
namespace {

// Longer than any wait a user puts up with, shorter than the test's wait for the answer, so a
// step that cannot finish says why.
constexpr int kStepBoundMs = 90'000;

QString textOf(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString();
}

template <typename T>
T* widget(const QObject& parent, const QString& name)
{
    T* found = parent.findChild<T*>(name);
    if (!found)
        throw std::runtime_error("no widget named " + name.toStdString());
    return found;
}

// A lamp line of its own for each number, so the other side can tell which edit arrived.
DocumentEdit addLine(std::int32_t id)
{
    const LightGraph line = test::line(id, 1000u * static_cast<std::uint64_t>(id), 4, 0.0, 20.0 * id);
    return [line](ProjectDocument& document) -> std::optional<std::string> {
        document.editableGraphs().push_back(line);
        return std::nullopt;
    };
}

class ScriptedUser : public QObject {
public:
    ScriptedUser(MainWindow& window, FakePrompter& prompter, UnsavedWorkRecovery& recovery, const QString& link)
        : window_(window), prompter_(prompter), recovery_(recovery)
    {
        Workbench& bench = workbench();
        if (InterconnectController* interconnect = bench.interconnect())
            connect(interconnect, &InterconnectController::statusChanged, this,
                    [this](const QString& text) { said_ << text; });
        connect(&socket_, &QLocalSocket::readyRead, this, [this] {
            while (const std::optional<QJsonObject> step = receiveLine(socket_))
                steps_.push_back(*step);
            QTimer::singleShot(0, this, [this] { runSteps(); });
        });
        // Without the test there is nobody to act for.
        connect(&socket_, &QLocalSocket::disconnected, qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        socket_.connectToServer(link);
    }

private:
    Workbench& workbench() const { return *window_.workbench(); }
    InterconnectController& interconnect() const
    {
        if (!workbench().interconnect())
            throw std::runtime_error("the program has no interconnect");
        return *workbench().interconnect();
    }
    ContactsController& contacts() const
    {
        if (!workbench().contactsController())
            throw std::runtime_error("the program has no contacts");
        return *workbench().contactsController();
    }
    CloudContactsDock& dock() const
    {
        if (!workbench().contactsDock())
            throw std::runtime_error("the program has no contacts panel");
        return *workbench().contactsDock();
    }
    // The status line as the user reads it; one that is not on screen reads as a marker.
    QString statusLine() const
    {
        const auto* line = widget<QLabel>(window_, QStringLiteral("WorkbenchStatus"));
        return line->isVisible() ? line->text() : QStringLiteral("<status line hidden>");
    }
    QToolButton* chip() const { return widget<QToolButton>(window_, QStringLiteral("WorkbenchSyncLock")); }
    QString chipText() const { return chip()->isVisible() ? chip()->text() : QString(); }
    // The chip's menu entry named so, shown to the user.
    QAction* chipAction(const QString& objectName) const
    {
        const QMenu* menu = chip()->menu();
        for (QAction* action : menu ? menu->actions() : QList<QAction*>())
            if (action->objectName() == objectName)
                return action->isVisible() ? action : nullptr;
        return nullptr;
    }
    // The chip's menu offers to send the whole work.
    bool sendWholeOffered() const { return chipAction(QStringLiteral("WorkbenchSendWholeWork")) != nullptr; }
    CloudInterconnectDialog& interconnectPane() const
    {
        if (!workbench().interconnectDialog())
            throw std::runtime_error("the program has no interconnect window");
        return *workbench().interconnectDialog();
    }
    // The rows of the file list of the interconnect window, as they read.
    QJsonArray fileRows() const
    {
        QJsonArray rows;
        if (const auto* list = window_.findChild<QListWidget*>(QStringLiteral("InterconnectFiles")))
            for (int row = 0; row < list->count(); ++row)
                rows.append(list->item(row)->text());
        return rows;
    }
    // On the communications page, what the conversation area shows, and whether the interconnect
    // window shows on top of a page other than its own.
    QString conversationPage() const
    {
        const auto* stack = window_.findChild<QStackedWidget*>(QStringLiteral("CloudConversationContent"));
        return stack && stack->currentWidget() ? stack->currentWidget()->objectName() : QString();
    }
    bool paneCoversPage() const
    {
        const auto* stack = window_.findChild<QStackedWidget*>(QStringLiteral("CloudConversationContent"));
        const CloudInterconnectDialog* pane = workbench().interconnectDialog();
        // Shown by a call while another page is current: it covers that page whenever the page
        // is on screen.
        return stack && pane && !pane->isWindow() && !pane->isHidden() && stack->currentWidget() != pane;
    }

    QJsonArray lineIds() const
    {
        QJsonArray ids;
        for (const LightGraph& line : *window_.session().document().graphs)
            ids.append(line.id);
        return ids;
    }
    // The number of lamps of each line, in order.
    QJsonArray lampCounts() const
    {
        QJsonArray counts;
        for (const LightGraph& line : *window_.session().document().graphs)
            counts.append(static_cast<qint64>(line.points.size()));
        return counts;
    }
    // How the shared project travels now: "lan" over the direct channel, "paused" while that
    // channel holds the project but is down, else "cloud" (the relay).
    QString transport() const
    {
        const LanSyncController& lan = interconnect().lanSync();
        return lan.isDirectActive() ? QStringLiteral("lan")
               : lan.holdsDirectState() ? QStringLiteral("paused")
                                        : QStringLiteral("cloud");
    }
    // How the shared project last came to this viewer: "lan", "cloud" (fetched from the relay),
    // or empty before it came.
    QString receivedVia() const
    {
        const QJsonObject shared = interconnect().state();
        if (shared.value(QLatin1String("transport_mode")) == QLatin1String("lan"))
            return QStringLiteral("lan");
        return shared.value(QLatin1String("revision")).toInteger() > 0 ? QStringLiteral("cloud") : QString();
    }
    QJsonArray friendIds() const
    {
        QJsonArray ids;
        for (const QJsonValue& person : contacts().snapshot().value(QLatin1String("friends")).toArray())
            ids.append(person.toObject().value(QLatin1String("id")).toInteger());
        return ids;
    }
    bool isFriend(qint64 userId) const { return friendIds().contains(userId); }

    // The text of a label of the window; empty while there is none.
    QString label(const char* name) const
    {
        const auto* found = window_.findChild<QLabel*>(QLatin1String(name));
        return found ? found->text() : QString();
    }

    // What the window shows now: the answer to every step, and the reason of a failed one.
    QJsonObject state() const
    {
        const bool cloud = workbench().interconnect() && workbench().contactsController();
        return QJsonObject{
            {QStringLiteral("user_id"), workbench().cloudClient()->accountId()},
            {QStringLiteral("endpoint_id"), cloud ? interconnect().endpointId() : QString()},
            {QStringLiteral("status"), statusLine()},
            {QStringLiteral("chip"), chipText()},
            {QStringLiteral("chip_enabled"), chip()->isEnabled()},
            {QStringLiteral("interconnect_status"), label("InterconnectStatus")},
            {QStringLiteral("contacts_status"), label("ContactsStatus")},
            {QStringLiteral("account"), widget<QToolButton>(window_, QStringLiteral("WorkbenchUserAvatar"))->text()},
            {QStringLiteral("connected"), cloud && interconnect().isConnected()},
            {QStringLiteral("transport"), cloud ? transport() : QString()},
            {QStringLiteral("connection_state"), label("CloudFriendConnectionState")},
            {QStringLiteral("presence"), label("CloudFriendPresence")},
            {QStringLiteral("received_via"), cloud ? receivedVia() : QString()},
            {QStringLiteral("revision"), cloud ? interconnect().state().value(QLatin1String("revision")).toInteger() : 0},
            {QStringLiteral("peer_mode"), window_.session().inPeerMode()},
            {QStringLiteral("lines"), lineIds()},
            {QStringLiteral("lamps"), lampCounts()},
            {QStringLiteral("friends"), cloud ? friendIds() : QJsonArray()},
            {QStringLiteral("said"), QJsonArray::fromStringList(said_)},
            {QStringLiteral("send_whole_offered"), sendWholeOffered()},
            {QStringLiteral("show_whole_offered"), chipAction(QStringLiteral("WorkbenchShowWholeWork")) != nullptr},
            {QStringLiteral("files"), fileRows()},
            {QStringLiteral("conversation_page"), conversationPage()},
            {QStringLiteral("pane_covers_page"), paneCoversPage()},
            {QStringLiteral("boxes"), QJsonArray::fromStringList(prompter_.shown())},
        };
    }

    void require(const std::function<bool()>& condition, const QString& what) const
    {
        if (!waitFor(condition, kStepBoundMs))
            throw std::runtime_error(
                QStringLiteral("gave up waiting for %1; the window shows %2")
                    .arg(what, QString::fromUtf8(QJsonDocument(state()).toJson(QJsonDocument::Compact)))
                    .toStdString());
    }
    static void click(QAbstractButton* button, const QString& what)
    {
        if (!button->isEnabled())
            throw std::runtime_error("the button for " + what.toStdString() + " is disabled");
        button->click();
    }

    void runSteps()
    {
        // One step at a time: a step waits in the event loop, where the next line may come in.
        if (running_)
            return;
        running_ = true;
        while (!steps_.empty()) {
            const QJsonObject step = steps_.front();
            steps_.pop_front();
            QJsonObject answer;
            try {
                answer = perform(step);
                answer.insert(QStringLiteral("ok"), true);
            } catch (const std::exception& failure) {
                answer = QJsonObject{{QStringLiteral("ok"), false},
                                     {QStringLiteral("why"), textOf(step, "step") + QStringLiteral(": ")
                                                                 + QString::fromUtf8(failure.what())}};
            }
            sendLine(socket_, answer);
            socket_.flush();
        }
        running_ = false;
    }

    QJsonObject perform(const QJsonObject& step)
    {
        const QString name = textOf(step, "step");
        if (name == QLatin1String("signIn"))
            signIn(step);
        else if (name == QLatin1String("befriend"))
            befriend(textOf(step, "name"));
        else if (name == QLatin1String("acceptFriend"))
            acceptFriend(step.value(QLatin1String("user")).toInteger());
        else if (name == QLatin1String("say"))
            return say(step.value(QLatin1String("user")).toInteger(), textOf(step, "text"),
                       step.value(QLatin1String("typed")).toBool(), step.value(QLatin1String("unsent")).toBool());
        else if (name == QLatin1String("resend"))
            return resend(step.value(QLatin1String("user")).toInteger());
        else if (name == QLatin1String("read"))
            return QJsonObject{{QStringLiteral("history"), read(step.value(QLatin1String("user")).toInteger(),
                                                                 step.value(QLatin1String("texts")).toArray())}};
        else if (name == QLatin1String("invite"))
            invite(textOf(step, "endpoint"));
        else if (name == QLatin1String("profile"))
            showProfile(step.value(QLatin1String("user")).toInteger());
        else if (name == QLatin1String("accept"))
            click(requestButton("ConnectionRequestAccept"), QStringLiteral("accepting the connection"));
        else if (name == QLatin1String("upload"))
            upload(textOf(step, "path"), textOf(step, "kind"));
        else if (name == QLatin1String("share"))
            return share(textOf(step, "title"), textOf(step, "user"));
        else if (name == QLatin1String("works"))
            return works(textOf(step, "page"));
        else if (name == QLatin1String("mine"))
            return QJsonObject{{QStringLiteral("works"), mine(step.value(QLatin1String("ready")).toBool())}};
        else if (name == QLatin1String("draw"))
            draw(static_cast<std::int32_t>(step.value(QLatin1String("line")).toInt()));
        else if (name == QLatin1String("drawSlowly"))
            drawSlowly(static_cast<std::int32_t>(step.value(QLatin1String("line")).toInt()),
                       step.value(QLatin1String("ms")).toInt());
        else if (name == QLatin1String("await"))
            await(step);
        else if (name == QLatin1String("signOut"))
            signOut();
        else if (name == QLatin1String("snapshot"))
            snapshot(textOf(step, "path"));
        else if (name == QLatin1String("quit"))
            quit();
        else if (name == QLatin1String("offerRecovery"))
            return offerRecovery(step.value(QLatin1String("answers")).toArray());
        else if (name == QLatin1String("save"))
            return save(textOf(step, "path"));
        else if (name == QLatin1String("language")) {
            // The workbench's language switch, as the user turns it.
            workbench().setEnglish(step.value(QLatin1String("english")).toBool());
            return project();
        }
        else if (name == QLatin1String("project"))
            return project();
        else if (name == QLatin1String("keepRecoveryCopy"))
            return keepRecoveryCopy();
        else if (name == QLatin1String("erase"))
            erase(step.value(QLatin1String("line")).toInt());
        else if (name == QLatin1String("deleteLamps"))
            deleteLampsOf(step.value(QLatin1String("line")).toInt());
        else if (name == QLatin1String("deleteAndSave"))
            return deleteAndSaveAtOnce(step.value(QLatin1String("first")).toInt(),
                                       step.value(QLatin1String("last")).toInt());
        else if (name == QLatin1String("fill"))
            return fill(step.value(QLatin1String("line")).toInt(), step.value(QLatin1String("bytes")).toInteger());
        else if (name == QLatin1String("chipAction"))
            return triggerChipAction(textOf(step, "action"));
        else if (name == QLatin1String("receive"))
            return receive(step.value(QLatin1String("row")).toInt(), textOf(step, "path"),
                           step.value(QLatin1String("answers")).toArray());
        else if (name == QLatin1String("makeLarge"))
            return makeLarge(step);
        else if (name == QLatin1String("open"))
            return open(textOf(step, "path"), step.value(QLatin1String("cancel")).toBool());
        else if (name != QLatin1String("state"))
            throw std::runtime_error("unknown step");
        return state();
    }

    // The account button, then the account dialog: the team's address, its authority chosen
    // beside it, the name and password.
    void signIn(const QJsonObject& step)
    {
        require([this] { return !workbench().restoringCloudSession(); }, QStringLiteral("the start-up sign-in"));
        QString refused;
        prompter_.files.push_back(textOf(step, "authority"));
        prompter_.dialogScripts.push_back([&](QDialog& dialog) {
            auto* account = dynamic_cast<CloudAccountDialog*>(&dialog);
            if (!account) {
                refused = QStringLiteral("another dialog came: ") + dialog.objectName();
                return int(QDialog::Rejected);
            }
            widget<QLineEdit>(dialog, QStringLiteral("AccountServerAddress"))->setText(textOf(step, "address"));
            click(widget<QPushButton>(dialog, QStringLiteral("AccountCaFile")), QStringLiteral("the authority file"));
            widget<QLineEdit>(dialog, QStringLiteral("cloudLoginName"))->setText(textOf(step, "name"));
            widget<QLineEdit>(dialog, QStringLiteral("cloudLoginPassword"))->setText(textOf(step, "password"));
            click(widget<QPushButton>(dialog, QStringLiteral("cloudAccountSubmit")), QStringLiteral("signing in"));
            if (!waitFor([account] { return !account->isBusy(); }, kStepBoundMs))
                refused = QStringLiteral("the sign-in did not finish");
            else if (account->result() != CloudAccountDialog::SignedIn)
                refused = widget<QLabel>(dialog, QStringLiteral("cloudAccountStatus"))->text();
            return account->result();
        });
        click(widget<QToolButton>(window_, QStringLiteral("WorkbenchUserAvatar")), QStringLiteral("the account"));
        if (!refused.isEmpty())
            throw std::runtime_error("the account dialog says: " + refused.toStdString());
        require([this] { return workbench().cloudClient()->isLoggedIn(); }, QStringLiteral("the sign-in"));
        require([this] { return interconnect().isConnected() && !interconnect().endpointId().isEmpty(); },
                QStringLiteral("the interconnect channel"));
        require([this] { return contacts().isLoaded(); }, QStringLiteral("the contacts"));
    }

    // The contacts' "add friend" page: search the name, pick it, send the request.
    void befriend(const QString& name)
    {
        dock().tabs()->setCurrentIndex(1);
        widget<QLineEdit>(dock(), QStringLiteral("ContactsSearchInput"))->setText(name);
        click(widget<QPushButton>(dock(), QStringLiteral("ContactsSearchButton")), QStringLiteral("searching"));
        auto* results = widget<QListWidget>(dock(), QStringLiteral("ContactsSearchResults"));
        require(
            [&] {
                for (int row = 0; row < results->count(); ++row) {
                    if (results->item(row)->text().endsWith(QStringLiteral(" · ") + name)) {
                        results->setCurrentRow(row);
                        return true;
                    }
                }
                return false;
            },
            QStringLiteral("the search result ") + name);
        click(widget<QPushButton>(dock(), QStringLiteral("ContactsSendRequest")), QStringLiteral("the friend request"));
        require([this] { return !contacts().snapshot().value(QLatin1String("outgoing_requests")).toArray().isEmpty(); },
                QStringLiteral("the request listed as sent"));
    }

    // The contacts' "friend requests" page: pick the request and accept it.
    void acceptFriend(qint64 from)
    {
        dock().tabs()->setCurrentIndex(2);
        auto* requests = widget<QListWidget>(dock(), QStringLiteral("ContactsFriendRequests"));
        require(
            [&] {
                for (int row = 0; row < requests->count(); ++row) {
                    const QJsonObject request = requests->item(row)->data(Qt::UserRole).toJsonObject();
                    if (request.value(QLatin1String("incoming")).toBool()
                        && request.value(QLatin1String("user")).toObject().value(QLatin1String("id")).toInteger()
                            == from) {
                        requests->setCurrentRow(row);
                        return true;
                    }
                }
                return false;
            },
            QStringLiteral("the friend request"));
        click(widget<QPushButton>(dock(), QStringLiteral("ContactsRequestAccept")), QStringLiteral("accepting"));
        require([&] { return isFriend(from); }, QStringLiteral("the new friend"));
        dock().tabs()->setCurrentIndex(0);
    }

    // The friend's row in the contacts, made current.
    QTreeWidgetItem* pickFriend(qint64 peer)
    {
        dock().tabs()->setCurrentIndex(0);
        auto* tree = widget<QTreeWidget>(dock(), QStringLiteral("ContactsTree"));
        QTreeWidgetItem* person = nullptr;
        require(
            [&] {
                for (QTreeWidgetItemIterator it(tree); *it && !person; ++it)
                    if ((*it)->data(0, Qt::UserRole + 1).toString() == QStringLiteral("person:%1:").arg(peer))
                        person = *it;
                return person != nullptr;
            },
            QStringLiteral("the friend in the contacts"));
        tree->setCurrentItem(person);
        return person;
    }

    // A click on the friend in the contacts shows the profile, with the state of the connection.
    void showProfile(qint64 peer)
    {
        QTreeWidgetItem* person = pickFriend(peer);
        Q_EMIT person->treeWidget()->itemClicked(person, 0);
        require([this] { return !label("CloudFriendConnectionState").isEmpty(); }, QStringLiteral("the friend's profile"));
    }

    // The chat with `peer` as the user has it open; else a double click on the friend in the
    // contacts opens it.
    QWidget* chatWith(qint64 peer)
    {
        auto* chat = window_.findChild<QWidget*>(QStringLiteral("FriendChatDialog"));
        if (chat && chat->isVisible() && contacts().conversationPeerId() == peer && contacts().conversationReady())
            return chat;
        return openChat(peer);
    }

    // A double click on the friend in the contacts opens the chat afresh.
    QWidget* openChat(qint64 peer)
    {
        QTreeWidgetItem* person = pickFriend(peer);
        Q_EMIT person->treeWidget()->itemDoubleClicked(person, 0);
        auto* chat = widget<QWidget>(window_, QStringLiteral("FriendChatDialog"));
        require([&] { return contacts().conversationPeerId() == peer && contacts().conversationReady(); },
                QStringLiteral("the conversation"));
        return chat;
    }

    // What the chat with `peer` shows: each row's line above the text ("我 · 未发送 · ...") and
    // the text, and what is left in the composer.
    QJsonObject chatShown(QWidget& chat) const
    {
        auto* history = widget<QListWidget>(chat, QStringLiteral("FriendChatHistory"));
        QJsonArray rows;
        for (int row = 0; row < history->count(); ++row) {
            const QString shown = history->item(row)->text();
            rows.append(QJsonObject{{QStringLiteral("meta"), shown.section(QLatin1Char('\n'), 0, 0)},
                                    {QStringLiteral("text"), shown.section(QLatin1Char('\n'), 1)}});
        }
        return QJsonObject{
            {QStringLiteral("chat"), rows},
            {QStringLiteral("composer"), widget<QPlainTextEdit>(chat, QStringLiteral("FriendChatComposer"))->toPlainText()},
            {QStringLiteral("resend_shown"), widget<QPushButton>(chat, QStringLiteral("FriendChatRetry"))->isVisible()}};
    }

    // The message confirmed by the service; with `unsent`, its attempt settled without that.
    void awaitMessage(qint64 peer, const QString& text, bool unsent)
    {
        const qint64 self = contacts().accountId();
        require(
            [&] {
                if (contacts().isSending() || contacts().conversationPeerId() != peer)
                    return false;
                const QList<PendingFriendMessage> waiting = contacts().unconfirmedMessages();
                const auto pending = std::find_if(waiting.begin(), waiting.end(),
                                                  [&](const PendingFriendMessage& message) { return message.text == text; });
                if (unsent)
                    return pending != waiting.end() && !pending->failure.isEmpty();
                if (pending != waiting.end())
                    return false;
                for (const QJsonValue& value : contacts().conversationMessages()) {
                    const QJsonObject message = value.toObject();
                    if (message.value(QLatin1String("sender_id")).toInteger() == self
                        && textOf(message, "text") == text && !textOf(message, "id").isEmpty())
                        return true;
                }
                return false;
            },
            unsent ? QStringLiteral("the message marked unsent") : QStringLiteral("the message confirmed"));
    }

    // `text` written in the chat and sent: put in place of what the composer holds, or with
    // `typed` typed after it, as a user types on; with `unsent`, the service cannot take it.
    QJsonObject say(qint64 peer, const QString& text, bool typed, bool unsent)
    {
        QWidget* chat = chatWith(peer);
        auto* composer = widget<QPlainTextEdit>(*chat, QStringLiteral("FriendChatComposer"));
        if (typed) {
            composer->moveCursor(QTextCursor::End);
            composer->insertPlainText(text);
        } else {
            composer->setPlainText(text);
        }
        const QString sent = composer->toPlainText();
        click(widget<QPushButton>(*chat, QStringLiteral("FriendChatSend")), QStringLiteral("sending"));
        awaitMessage(peer, sent, unsent);
        return chatShown(*chat);
    }

    // "重新发送" in the chat, for the oldest message that did not go; waits until it went.
    QJsonObject resend(qint64 peer)
    {
        QWidget* chat = chatWith(peer);
        const QList<PendingFriendMessage> unsent = contacts().unconfirmedMessages();
        if (unsent.isEmpty())
            throw std::runtime_error("no message waits to be sent again");
        click(widget<QPushButton>(*chat, QStringLiteral("FriendChatRetry")), QStringLiteral("sending again"));
        awaitMessage(peer, unsent.first().text, false);
        return chatShown(*chat);
    }

    // The chat's history once it shows every one of `texts`; each entry is the message's text.
    QJsonArray read(qint64 peer, const QJsonArray& texts)
    {
        QWidget* chat = openChat(peer);
        auto* history = widget<QListWidget>(*chat, QStringLiteral("FriendChatHistory"));
        QJsonArray shown;
        require(
            [&] {
                shown = QJsonArray();
                for (int row = 0; row < history->count(); ++row)
                    shown.append(history->item(row)->text().section(QLatin1Char('\n'), 1));
                for (const QJsonValue& text : texts)
                    if (!shown.contains(text))
                        return false;
                return true;
            },
            QStringLiteral("the messages in the chat"));
        // The user looks at it: the chat in front is what marks its messages read.
        chat->window()->raise();
        chat->window()->activateWindow();
        // Without a window manager the display may not hand the focus over by itself.
        QApplication::setActiveWindow(chat->window());
        require([&] { return chat->window()->isActiveWindow(); }, QStringLiteral("the chat in front"));
        return shown;
    }

    // The interconnect window: pick the other's device and connect.
    void invite(const QString& endpointId)
    {
        auto* devices = widget<QListWidget>(window_, QStringLiteral("InterconnectEndpoints"));
        require(
            [&] {
                for (int row = 0; row < devices->count(); ++row) {
                    if (textOf(devices->item(row)->data(Qt::UserRole + 1).toJsonObject(), "id") == endpointId) {
                        devices->setCurrentRow(row);
                        return true;
                    }
                }
                return false;
            },
            QStringLiteral("the device in the interconnect window"));
        click(widget<QPushButton>(window_, QStringLiteral("InterconnectConnect")), QStringLiteral("connecting"));
        require([this] { return statusLine() == QStringLiteral("连接邀请已发送，等待对方确认。"); },
                QStringLiteral("the invitation sent"));
    }

    QPushButton* requestButton(const char* name) const
    {
        QPushButton* button = nullptr;
        require(
            [&] {
                button = window_.findChild<QPushButton*>(QLatin1String(name));
                return button && button->isVisible() && button->isEnabled();
            },
            QStringLiteral("the connection request"));
        return button;
    }

    // The cloud workspace on a page ("mine" unless named), loaded afresh.
    CloudWorkspaceDialog& workspaceOnMine(const QString& page = QStringLiteral("mine"))
    {
        click(widget<QToolButton>(window_, QStringLiteral("WorkbenchCloudWorkspace")), QStringLiteral("the cloud"));
        auto* workspace = widget<CloudWorkspaceDialog>(window_, QStringLiteral("LightCloudWorkspace"));
        require([workspace] { return !workspace->isBusy(); }, QStringLiteral("the workspace"));
        // Chosen in the navigation, as a user goes there.
        auto* navigation = widget<QListWidget>(*workspace, QStringLiteral("cloudNavigation"));
        require(
            [&] {
                for (int row = 0; row < navigation->count(); ++row) {
                    if (navigation->item(row)->data(Qt::UserRole).toString() == page) {
                        navigation->setCurrentRow(row);
                        return true;
                    }
                }
                return false;
            },
            QStringLiteral("the page ") + page + QStringLiteral(" in the navigation"));
        reload(*workspace, page);
        return *workspace;
    }
    // "Refresh", and the list it brings.
    void reload(CloudWorkspaceDialog& workspace, const QString& page = QStringLiteral("mine")) const
    {
        require([&] { return !workspace.isBusy(); }, QStringLiteral("the workspace"));
        click(widget<QPushButton>(workspace, QStringLiteral("Cloud_refresh")), QStringLiteral("refreshing"));
        require([&] { return !workspace.isBusy() && workspace.currentPage() == page; }, QStringLiteral("the list"));
    }
    QString workspaceStatus(const CloudWorkspaceDialog& workspace) const
    {
        return widget<QLabel>(workspace, QStringLiteral("cloudStatus"))->text();
    }
    // The titles a page of the workspace lists, and what its status line says.
    QJsonObject works(const QString& page)
    {
        CloudWorkspaceDialog& workspace = workspaceOnMine(page);
        QJsonArray titles;
        for (const QJsonValue& value : workspace.items())
            titles.append(value.toObject().value(QLatin1String("title")));
        return QJsonObject{{QStringLiteral("works"), titles}, {QStringLiteral("status"), workspaceStatus(workspace)}};
    }

    // "分享设置" on one of my works: what the dialog opened with, then `user` typed into the account
    // field as a user types it, and OK; or, without a name, the dialog closed again.
    QJsonObject share(const QString& title, const QString& user)
    {
        CloudWorkspaceDialog& workspace = workspaceOnMine();
        auto* table = widget<QTableWidget>(workspace, QStringLiteral("cloudContentTable"));
        int row = -1;
        for (int i = 0; i < workspace.items().size(); ++i) {
            if (workspace.items().at(i).toObject().value(QLatin1String("title")).toString() == title)
                row = i;
        }
        if (row < 0)
            throw std::runtime_error("no work " + title.toStdString() + " among mine");
        table->selectRow(row);
        QJsonObject opened;
        bool asked = false;
        prompter_.dialogScripts.push_back([&](QDialog& dialog) {
            asked = true;
            auto* method = widget<QComboBox>(dialog, QStringLiteral("CloudShareMethod"));
            auto* name = widget<QLineEdit>(dialog, QStringLiteral("CloudShareUser"));
            opened = QJsonObject{{QStringLiteral("method"), method->currentText()},
                                 {QStringLiteral("user"), name->text()},
                                 {QStringLiteral("current"), widget<QLabel>(dialog, QStringLiteral("CloudShareCurrent"))->text()}};
            if (user.isEmpty())
                return int(QDialog::Rejected);
            name->setFocus();
            for (const QChar character : user) {
                QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
                QCoreApplication::sendEvent(name, &press);
            }
            return int(QDialog::Accepted);
        });
        click(widget<QPushButton>(workspace, QStringLiteral("Cloud_share")), QStringLiteral("sharing"));
        require([&] { return asked || !workspace.isBusy(); }, QStringLiteral("the sharing dialog"));
        if (!asked) {
            prompter_.dialogScripts.clear();
            throw std::runtime_error("no sharing dialog came; the workspace says: "
                                     + workspaceStatus(workspace).toStdString());
        }
        require([&] { return !workspace.isBusy(); }, QStringLiteral("the sharing done"));
        return QJsonObject{{QStringLiteral("opened"), opened}, {QStringLiteral("status"), workspaceStatus(workspace)}};
    }
    // Title and processing status of each of my works, as listed; with `ready`, waited for until
    // every one of them is ready, as a user waits for the service to make the previews: the
    // workspace looks again by itself, nobody presses "refresh".
    QJsonArray mine(bool ready)
    {
        // Still open on my works after an upload: the list stays as the upload left it.
        auto* open = window_.findChild<CloudWorkspaceDialog*>(QStringLiteral("LightCloudWorkspace"));
        const bool stays = ready && open && open->isVisible() && !open->isBusy()
                           && open->currentPage() == QLatin1String("mine") && !open->items().isEmpty();
        CloudWorkspaceDialog& workspace = stays ? *open : workspaceOnMine();
        QJsonArray works;
        const auto read = [&] {
            works = QJsonArray();
            bool allReady = true;
            for (const QJsonValue& value : workspace.items()) {
                const QJsonObject work = value.toObject();
                const QJsonValue status =
                    work.value(QLatin1String("current_version")).toObject().value(QLatin1String("status"));
                allReady = allReady && status == QLatin1String("ready");
                works.append(QJsonObject{{QStringLiteral("title"), work.value(QLatin1String("title"))},
                                         {QStringLiteral("status"), status}});
            }
            return allReady;
        };
        if (!read() && ready && !waitFor(read, kStepBoundMs))
            throw std::runtime_error("my works did not become ready: "
                                     + QJsonDocument(works).toJson(QJsonDocument::Compact).toStdString());
        return works;
    }

    // "Upload" on my works: the type of `kind` in the upload dialog, then the file.
    void upload(const QString& path, const QString& kind)
    {
        CloudWorkspaceDialog& workspace = workspaceOnMine();
        const qsizetype before = workspace.items().size();
        QString refused;
        bool asked = false;
        prompter_.dialogScripts.push_back([&](QDialog& dialog) {
            asked = true;
            auto* types = dialog.findChild<QComboBox*>(QStringLiteral("CloudUploadType"));
            for (int i = 0; types && i < types->count(); ++i) {
                if (textOf(types->itemData(i).toJsonObject(), "kind") == kind) {
                    types->setCurrentIndex(i);
                    return int(QDialog::Accepted);
                }
            }
            refused = QStringLiteral("no upload type ") + kind + QStringLiteral(" in ") + dialog.objectName();
            return int(QDialog::Rejected);
        });
        prompter_.files.push_back(path);
        click(widget<QPushButton>(workspace, QStringLiteral("Cloud_upload")), QStringLiteral("uploading"));
        // The boards and file types come first; without one to upload to, the workspace says why.
        require([&] { return asked || !workspace.isBusy(); }, QStringLiteral("the upload dialog"));
        if (!asked) {
            prompter_.dialogScripts.clear();
            prompter_.files.clear();
            refused = QStringLiteral("no upload dialog came; the workspace says: ")
                + widget<QLabel>(workspace, QStringLiteral("cloudStatus"))->text();
        }
        if (!refused.isEmpty())
            throw std::runtime_error(refused.toStdString());
        require([&] { return !workspace.isBusy() && workspace.items().size() == before + 1; },
                QStringLiteral("the upload listed"));
    }

    // "Sign out" in the cloud workspace.
    void signOut()
    {
        click(widget<QToolButton>(window_, QStringLiteral("WorkbenchCloudWorkspace")), QStringLiteral("the cloud"));
        auto* workspace = widget<CloudWorkspaceDialog>(window_, QStringLiteral("LightCloudWorkspace"));
        require([workspace] { return !workspace->isBusy(); }, QStringLiteral("the workspace"));
        click(widget<QPushButton>(*workspace, QStringLiteral("Cloud_session")), QStringLiteral("signing out"));
        require([this] { return !workbench().cloudClient()->isLoggedIn(); }, QStringLiteral("the sign-out"));
        workspace->hide();
    }

    void draw(std::int32_t line)
    {
        QString error;
        if (!window_.session().editDocument(QStringLiteral("line"), addLine(line), &error))
            throw std::runtime_error("the line was refused: " + error.toStdString());
    }

    // A line drawn as a large project's edit is made: on a worker, which takes `ms` for it; the
    // step answers while the edit is still being applied.
    void drawSlowly(std::int32_t line, int ms)
    {
        const DocumentEdit edit = addLine(line);
        window_.session().editDocumentInBackground(
            QStringLiteral("line"),
            [edit, ms](ProjectDocument& document) {
                QThread::msleep(static_cast<unsigned long>(ms));
                return edit(document);
            },
            {});
    }

    void erase(std::int32_t id)
    {
        QString error;
        if (!window_.session().editDocument(QStringLiteral("line"), [id](ProjectDocument& document) {
                if (document.editableGraphs().eraseIf([id](const LightGraph& line) { return line.id == id; }) == 0)
                    return std::optional<std::string>("no such line");
                return std::optional<std::string>();
            }, &error))
            throw std::runtime_error("the line was not erased: " + error.toStdString());
    }

    // Every lamp of a line, selected and deleted as the delete command does (with their routes).
    void deleteLampsOf(std::int32_t id)
    {
        QString error;
        if (!window_.session().editDocument(QStringLiteral("delete"), [id](ProjectDocument& document) {
                std::vector<std::uint64_t> selection;
                for (const LightGraph& line : *document.graphs)
                    if (line.id == id)
                        for (const LightPoint& lamp : line.points)
                            selection.push_back(lamp.id);
                if (selection.empty())
                    return std::optional<std::string>("no such line");
                deleteLamps(selection, document);
                return std::optional<std::string>();
            }, &error))
            throw std::runtime_error("the lamps were not deleted: " + error.toStdString());
    }

    // The lamps of lines `first` to `last` chosen on the canvas, the Delete key on it and at once
    // the save command, as a user does it: whether the deletion was still being applied when the
    // save was asked for, what the save's window said meanwhile, and the project after the save.
    QJsonObject deleteAndSaveAtOnce(std::int32_t first, std::int32_t last)
    {
        LightCanvasWidget* canvas = window_.form().canvasWidget;
        std::vector<PointId> chosen;
        for (const LightGraph& line : *window_.session().document().graphs)
            if (line.id >= first && line.id <= last)
                for (const LightPoint& lamp : line.points)
                    chosen.push_back(lamp.id);
        if (chosen.empty())
            throw std::runtime_error("no such lines");
        canvas->setSelectedPointIds(chosen, false);
        if (canvas->selectedPointIds().size() != chosen.size())
            throw std::runtime_error("the canvas did not take the selection");
        canvas->setFocus();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Delete, Qt::NoModifier);
        QCoreApplication::sendEvent(canvas, &release);
        const bool pending = window_.session().backgroundEditPending();

        QStringList said;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal->objectName() != QLatin1String("OrvaneLocalSaveProgressDialog"))
                return;
            const auto* message = modal->findChild<QLabel*>(QStringLiteral("localSaveMessage"));
            if (message && (said.isEmpty() || said.back() != message->text()))
                said << message->text();
        });
        watch.start(5);
        const auto before = static_cast<qsizetype>(prompter_.messages.size());
        window_.form().actionSave->trigger();
        watch.stop();
        QJsonObject answer = project();
        answer.insert(QStringLiteral("pending_at_save"), pending);
        answer.insert(QStringLiteral("save_messages"), QJsonArray::fromStringList(said));
        answer.insert(QStringLiteral("boxes"), QJsonArray::fromStringList(prompter_.shown().mid(before)));
        return answer;
    }

    // The size of the project as live sync counts it: the compact text of {"project": ...}.
    static qint64 liveSyncBytes(const ProjectDocument& document)
    {
        return writeProjectJsonText(document, false, JsonFormat::Compact).size() + 12;
    }

    // A line of lamps at fractional places (whose numbers other JSON writers spell longer) that
    // brings the project to at least `bytes` as live sync counts it, with as few lamps as that
    // takes. The project's size after it.
    QJsonObject fill(std::int32_t id, qint64 bytes)
    {
        const ProjectDocument current = window_.session().document();
        const auto lineOf = [id](int count) {
            return test::line(id, 1000000u * static_cast<std::uint64_t>(id), count, 0.25, 20.5 * id);
        };
        const auto withLamps = [&](int count) {
            ProjectDocument grown = current;
            grown.editableGraphs().push_back(lineOf(count));
            return grown;
        };
        const qint64 base = liveSyncBytes(current);
        const double perLamp = static_cast<double>(liveSyncBytes(withLamps(1000)) - base) / 1000.0;
        int count = std::max(1, static_cast<int>((static_cast<double>(bytes - base)) / perLamp) - 50);
        while (liveSyncBytes(withLamps(count)) < bytes)
            count += std::max(1, static_cast<int>(static_cast<double>(bytes - liveSyncBytes(withLamps(count))) / perLamp));
        // The fewest: back while one lamp less still reaches the size.
        while (count > 1 && liveSyncBytes(withLamps(count - 1)) >= bytes)
            --count;
        const LightGraph line = lineOf(count);
        QString error;
        if (!window_.session().editDocument(QStringLiteral("line"), [line](ProjectDocument& document) {
                document.editableGraphs().push_back(line);
                return std::optional<std::string>();
            }, &error))
            throw std::runtime_error("the line was refused: " + error.toStdString());
        return QJsonObject{{QStringLiteral("bytes"), liveSyncBytes(window_.session().document())},
                           {QStringLiteral("lamps"), count}};
    }

    // An entry of the chip's menu, as the user picks it; for a file sent, waits until the window
    // tells how its sending ended.
    QJsonObject triggerChipAction(const QString& objectName)
    {
        QAction* action = chipAction(objectName);
        if (!action || !action->isEnabled())
            throw std::runtime_error("the chip's menu offers no " + objectName.toStdString());
        action->trigger();
        if (objectName == QLatin1String("WorkbenchSendWholeWork"))
            require([this] { return !interconnectPane().transfer.active; }, QStringLiteral("the work sent"));
        QJsonObject answer = state();
        if (workbench().interconnectDialog())
            answer.insert(QStringLiteral("transfer"), interconnectPane().transfer.text);
        return answer;
    }

    // "分享" on the friend's profile leads to the files; the file of row `row` (the last when
    // negative) is received to `path` and the questions after it answered in turn ("yes", "no",
    // "discard", "cancel"). What the window shows then, with the boxes it showed.
    QJsonObject receive(int row, const QString& path, const QJsonArray& answers)
    {
        click(widget<QPushButton>(window_, QStringLiteral("CloudFriendShare")), QStringLiteral("sharing"));
        auto* files = widget<QListWidget>(window_, QStringLiteral("InterconnectFiles"));
        require([&] { return files->isVisible() && files->count() > 0; }, QStringLiteral("the files"));
        files->setCurrentRow(row < 0 ? files->count() - 1 : row);
        const auto before = static_cast<qsizetype>(prompter_.messages.size());
        prompter_.files.push_back(path);
        for (const QJsonValue answer : answers) {
            const QString said = answer.toString();
            prompter_.answers.push_back(said == QLatin1String("yes")       ? PromptButton::Yes
                                        : said == QLatin1String("no")      ? PromptButton::No
                                        : said == QLatin1String("discard") ? PromptButton::Discard
                                                                           : PromptButton::Cancel);
        }
        click(widget<QPushButton>(window_, QStringLiteral("InterconnectReceiveFile")), QStringLiteral("receiving"));
        require([this] { return !interconnectPane().transfer.active; }, QStringLiteral("the file received"));
        // The answers the boxes did not take are not left for later ones.
        QCoreApplication::processEvents();
        prompter_.answers.clear();
        prompter_.files.clear();
        QJsonObject answer = state();
        answer.insert(QStringLiteral("transfer"), interconnectPane().transfer.text);
        answer.insert(QStringLiteral("boxes"), QJsonArray::fromStringList(prompter_.shown().mid(before)));
        return answer;
    }

    // Waits until the window shows everything the step names.
    void await(const QJsonObject& step)
    {
        const auto has = [&](const char* key) { return step.contains(QLatin1String(key)); };
        const auto value = [&](const char* key) { return step.value(QLatin1String(key)); };
        if (has("refresh"))
            contacts().refresh();
        require(
            [&] {
                if (has("chip") && chipText() != value("chip").toString())
                    return false;
                if (has("chip_enabled") && chip()->isEnabled() != value("chip_enabled").toBool())
                    return false;
                if (has("status") && statusLine() != value("status").toString())
                    return false;
                if (has("status_has") && !statusLine().contains(value("status_has").toString()))
                    return false;
                if (has("connected") && interconnect().isConnected() != value("connected").toBool())
                    return false;
                if (has("transport") && transport() != value("transport").toString())
                    return false;
                if (has("received_via") && receivedVia() != value("received_via").toString())
                    return false;
                // The start of the line: a round trip time may follow.
                if (has("connection_state")
                    && !label("CloudFriendConnectionState").startsWith(value("connection_state").toString()))
                    return false;
                if (has("presence") && label("CloudFriendPresence") != value("presence").toString())
                    return false;
                if (has("peer_mode") && window_.session().inPeerMode() != value("peer_mode").toBool())
                    return false;
                if (has("last_line") && (lineIds().isEmpty() || lineIds().last() != value("last_line")))
                    return false;
                if (has("friend") && !isFriend(value("friend").toInteger()))
                    return false;
                // Said at some time since the start: a passing status, or one a later one replaced.
                if (has("said") && !said_.contains(value("said").toString()))
                    return false;
                if (has("send_whole_offered") && sendWholeOffered() != value("send_whole_offered").toBool())
                    return false;
                if (has("show_whole_offered")
                    && (chipAction(QStringLiteral("WorkbenchShowWholeWork")) != nullptr)
                        != value("show_whole_offered").toBool())
                    return false;
                if (has("files") && fileRows().size() != value("files").toInt())
                    return false;
                return !has("refresh") || !contacts().isRefreshing();
            },
            QString::fromUtf8(QJsonDocument(step).toJson(QJsonDocument::Compact)));
    }

    // The window as the user sees it, for a look after the run.
    void snapshot(const QString& path) const
    {
        // From the screen: the canvas is a native window of its own, which a widget grab leaves
        // out.
        // The other program's windows share the display: this one comes to the top first.
        window_.raise();
        QElapsedTimer shown;
        shown.start();
        while (shown.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QScreen* screen = window_.screen();
        const QPixmap picture = screen ? screen->grabWindow(window_.winId()) : window_.grab();
        if (!picture.save(path))
            throw std::runtime_error("could not save " + path.toStdString());
    }

    // The offer of unsaved work the last run left, then the open of the project file its command
    // line names, as the program makes them at its start; the user answers the questions in turn
    // ("yes", "no", or "escape" for a box closed without a button). What the messages said.
    QJsonObject offerRecovery(const QJsonArray& answers)
    {
        const std::size_t before = prompter_.messages.size();
        for (const QJsonValue answer : answers)
            prompter_.answers.push_back(answer.toString() == QLatin1String("yes")  ? PromptButton::Yes
                                        : answer.toString() == QLatin1String("no") ? PromptButton::No
                                                                                   : PromptButton::None);
        offerStartupWork(recovery_, window_, projectFileArgument(QCoreApplication::arguments()));
        QJsonArray offers;
        for (std::size_t i = before; i < prompter_.messages.size(); ++i)
            offers.append(QJsonObject{{QStringLiteral("title"), prompter_.messages[i].title},
                                      {QStringLiteral("text"), prompter_.messages[i].text}});
        prompter_.answers.clear();
        return QJsonObject{{QStringLiteral("offers"), offers}};
    }

    // The save command of the window, to the place the user names when it asks for one.
    // The save command, to `path` when it asks where: the state after it, and the boxes it showed.
    QJsonObject save(const QString& path)
    {
        const auto before = static_cast<qsizetype>(prompter_.messages.size());
        prompter_.files.push_back(path);
        window_.form().actionSave->trigger();
        prompter_.files.clear();
        QJsonObject answer = state();
        answer.insert(QStringLiteral("boxes"), QJsonArray::fromStringList(prompter_.shown().mid(before)));
        return answer;
    }

    // A big installation's project as the open one: lamps in lines of a thousand on catalogue
    // controllers, and a directional effect.
    QJsonObject makeLarge(const QJsonObject& step)
    {
        bench::LargeProjectOptions options;
        options.lamps = static_cast<std::size_t>(step.value(QLatin1String("lamps")).toInteger());
        options.frames = step.value(QLatin1String("frames")).toInt();
        ProjectDocument made = bench::makeLargeProject(options);
        QString error;
        if (!window_.session().editDocument(QStringLiteral("large"), [&made](ProjectDocument& document) {
                document = std::move(made);
                return std::optional<std::string>();
            }, &error))
            throw std::runtime_error(error.toStdString());
        return project();
    }

    // The open command on `path`, as a user chooses the file: what its progress window showed,
    // and the project after it. With `cancel`, the window's cancel button is pressed as soon as
    // the window shows.
    QJsonObject open(const QString& path, bool cancel)
    {
        // The window shows at once, however quick the read: the step watches it.
        window_.setOpenProgressDelay(0);
        bool shown = false;
        int ticksShown = 0;
        int mostPercent = -1;
        QStringList messages;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal || modal->objectName() != QLatin1String("OrvaneProjectOpenDialog") || !modal->isVisible())
                return;
            shown = true;
            ++ticksShown;
            const auto* bar = modal->findChild<QProgressBar*>(QStringLiteral("projectOpenProgress"));
            const auto* message = modal->findChild<QLabel*>(QStringLiteral("projectOpenMessage"));
            if (bar && bar->maximum() > 0)
                mostPercent = std::max(mostPercent, bar->value());
            if (message && (messages.isEmpty() || messages.back() != message->text()))
                messages << message->text();
            auto* button = modal->findChild<QPushButton*>(QStringLiteral("projectOpenCancel"));
            if (cancel && button && button->isEnabled())
                button->click();
        });
        watch.start(5);
        const auto before = static_cast<qsizetype>(prompter_.messages.size());
        prompter_.files.push_back(path);
        QElapsedTimer clock;
        clock.start();
        window_.form().actionOpen->trigger();
        const qint64 openMs = clock.elapsed();
        prompter_.files.clear();
        watch.stop();
        QJsonObject answer = project();
        answer.insert(QStringLiteral("open_ms"), openMs);
        answer.insert(QStringLiteral("open_window_shown"), shown);
        answer.insert(QStringLiteral("open_most_percent"), mostPercent);
        answer.insert(QStringLiteral("open_ticks_shown"), ticksShown);
        answer.insert(QStringLiteral("open_messages"), QJsonArray::fromStringList(messages));
        answer.insert(QStringLiteral("boxes"), QJsonArray::fromStringList(prompter_.shown().mid(before)));
        return answer;
    }

    // The recovery copy's interval has passed: it is written now, as its timer would write it.
    QJsonObject keepRecoveryCopy()
    {
        recovery_.keeper().writeNow(RecoveryKeeper::Attempt::Interval);
        QCoreApplication::processEvents();
        return project();
    }

    // What the window shows of the project, and a fingerprint of the whole document.
    QJsonObject project() const
    {
        const ProjectSession& session = window_.session();
        return QJsonObject{
            {QStringLiteral("lines"), static_cast<qint64>(session.document().graphs->size())},
            {QStringLiteral("modified"), session.isModified()},
            {QStringLiteral("title_modified"), window_.isWindowModified()},
            {QStringLiteral("path"), session.projectPath()},
            {QStringLiteral("file_label"), window_.form().fileValue->text()},
            {QStringLiteral("lamps"), static_cast<qint64>(session.document().pointCount())},
            {QStringLiteral("digest"), QString::fromLatin1(documentDigest(session.document()))},
            {QStringLiteral("recovery_copy"), recovery_.keeper().hasCopy()},
            {QStringLiteral("recovery_copy_path"), recovery_.keeper().copyPath()},
            {QStringLiteral("status"), statusLine()}};
    }

    void quit()
    {
        // The project was only ever shared: nothing of it is kept.
        prompter_.setDefaultAnswer(PromptButton::Discard);
        QTimer::singleShot(0, &window_, [this] { window_.close(); });
    }

    MainWindow& window_;
    FakePrompter& prompter_;
    UnsavedWorkRecovery& recovery_;
    QLocalSocket socket_;
    std::deque<QJsonObject> steps_;
    bool running_ = false;
    QStringList said_;
};

} // namespace
} // namespace orvane::test

int main(int argc, char** argv)
{
    using namespace orvane;

    setApplicationIdentity();
    QSurfaceFormat::setDefaultFormat(canvasSurfaceFormat());
    useImmediateWindowUpdates();
    int code = 0;
    {
        QApplication application(argc, argv);
        setEnglishUi(false);
        applyApplicationLook(application);
        useQtTranslations(false);
        TerminationSignalQuit terminationQuit;

        // The production interconnect, but unless the test's own network asks for the program's
        // own LAN policy, its LAN channel listens on loopback and offers no address: the programs
        // sync through the server, and nothing leaves 127.0.0.1.
        if (qEnvironmentVariable(test::kProgramLanVariable) != QLatin1String("production"))
            workbenchHooks().makeInterconnectController = [](const std::shared_ptr<CloudClient>& client,
                                                             QObject* parent) -> InterconnectController* {
                InterconnectOptions options;
                options.lanPolicy.listenAddress = QHostAddress(QHostAddress::LocalHost);
                options.lanPolicy.candidateAddresses = [] { return QList<QHostAddress>(); };
                options.lanPolicy.acceptsAddress = [](const QHostAddress&) { return false; };
                return client ? new InterconnectController(client, std::move(options), parent) : nullptr;
            };

        MainWindow window;
        wireSubsystems(window);
        wirePresenceQuit(application, window);
        auto prompter = std::make_unique<test::FakePrompter>(PromptButton::Yes);
        test::FakePrompter& answers = *prompter;
        window.setPrompter(std::move(prompter));
        window.show();
        // The program's keeping of unsaved work; the test's user answers its offer by a step.
        UnsavedWorkRecovery recovery(window, terminationQuit);
        test::ScriptedUser user(window, answers, recovery, qEnvironmentVariable(test::kProgramLinkVariable));
        code = QApplication::exec();
        recovery.finish();
        stopGlobalPoolWork();
    }
    return leaveProcess(code);
}
