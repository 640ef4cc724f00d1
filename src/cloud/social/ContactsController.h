#pragma once

#include "cloud/CloudResponse.h"
#include "interconnect/InteropRequest.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace orvane {

class CloudClient;
class InterconnectController;

// The periods of the contacts controller, in ms; tests shorten them.
struct ContactsIntervals {
    int pollMs = 30000;
    int refreshMs = 750;
    int conversationMs = 250;
    // A refresh or a read of the conversation that got no answer is tried again this soon, so
    // that its failure gives way soon after the service is back rather than at the next poll.
    int retryMs = 2000;
};

// A message sent to one peer and not confirmed yet; a retry of the same text reuses its id.
struct PendingFriendMessage {
    QString clientMessageId;
    QString text;
    // Why the last attempt failed, as the user reads it; empty while none failed.
    QString failure;
};

// A message id, cursor or read mark: an unsigned 64-bit number written in canonical decimal (no
// sign, blanks or leading zeros, not "0"); empty when `text` is anything else.
std::optional<quint64> parseMessageId(const QString& text);
// "key=value" with both fully percent-encoded as UTF-8, for the query of a contacts request.
QString contactsQueryPair(const QString& key, const QString& value);

// The signed-in account's contacts: friends, administrators, friend requests, a member search,
// the paged subordinate members, one-at-a-time changes of the contact list and one friend
// conversation. Requests go through the interop request machine (at most 8 in flight); replies of
// an earlier account, session or reset are dropped. After every refresh the endpoints of the
// people it knows are handed to the interconnect controller. GUI thread only.
class ContactsController : public QObject {
    Q_OBJECT

public:
    static constexpr int kMaxRequestsInFlight = 8;
    static constexpr int kMaxSearchLength = 254;
    static constexpr int kMemberPageLimit = 100;
    static constexpr int kConversationPageLimit = 50;
    static constexpr int kMaxMessageCodePoints = 4000;

    ContactsController(std::shared_ptr<CloudClient> client, InterconnectController* interconnect,
                       QObject* parent = nullptr);
    ContactsController(std::shared_ptr<CloudClient> client, InterconnectController* interconnect,
                       ContactsIntervals intervals, QObject* parent = nullptr);
    ~ContactsController() override;

    // `path` is below "/api/v1/interop/"; `done` runs at most once, before this returns when
    // refused (429 with 8 in flight).
    void request(const QByteArray& method, const QString& path, const QJsonObject& body, InteropCompletion done);

    void refresh();
    void search(const QString& text);
    void loadMembers(bool restart);
    QJsonObject memberRecord(qint64 userId) const;
    QJsonObject friendRecord(qint64 userId) const;
    // One change of the contact list at a time; a second one while one runs is ignored.
    void mutate(const QByteArray& method, const QString& path, const QJsonObject& body);
    void decideFriendRequest(const QString& requestId, bool accept);
    // Forgets everything of the previous account.
    void reset();

    // The friend conversation.
    void openFriendConversation(qint64 peerUserId);
    void refreshFriendConversation(bool older);
    // True when the message is on its way: from then on the chat shows it, sending, sent or
    // unsent; false when nothing went (not ready, a send in flight, or a text it refuses).
    bool sendFriendMessage(const QString& text);
    void markFriendConversationRead();
    void closeConversation();

    // Read access for the views.
    // The signed-in account of the client; 0 when signed out.
    qint64 accountId() const;
    const QJsonObject& snapshot() const { return snapshot_; }
    bool isLoaded() const { return loaded_; }
    const QJsonArray& searchResults() const { return searchResults_; }
    const QJsonArray& members() const { return members_; }
    const QString& membersStatusText() const { return membersStatusText_; }
    qint64 memberCount() const { return memberCount_; }
    bool membersPageLoaded() const { return membersPageLoaded_; }
    bool membersLoading() const { return membersLoading_; }
    bool hasMoreMembers() const { return hasMoreMembers_; }
    int mutationsInFlight() const { return mutationsInFlight_; }
    int requestsInFlight() const { return requests_.requestsInFlight(); }
    bool isRefreshing() const { return refreshing_; }

    qint64 conversationPeerId() const { return conversationPeerId_; }
    const QJsonObject& conversationFriend() const { return conversationFriend_; }
    const QJsonArray& conversationMessages() const { return conversationMessages_; }
    quint64 readThroughId() const { return readThroughId_; }
    quint64 peerReadThroughId() const { return peerReadThroughId_; }
    const QString& olderCursor() const { return olderCursor_; }
    const QString& nextCursor() const { return nextCursor_; }
    bool conversationReady() const { return conversationReady_; }
    bool conversationLoading() const { return conversationLoading_; }
    bool isSending() const { return !sendingMessageId_.isEmpty(); }
    // The client message id of the message on its way; empty when none is.
    const QString& sendingMessageId() const { return sendingMessageId_; }
    bool isMarkingRead() const { return markingRead_; }
    bool hasOlderMessages() const { return hasOlderMessages_; }
    // The newest message to this peer not confirmed yet.
    std::optional<PendingFriendMessage> pendingMessage(qint64 peerUserId) const;
    // The messages of the open conversation not confirmed yet and not among its pages, oldest
    // first (a reply lost after the service stored one leaves it in the pages).
    QList<PendingFriendMessage> unconfirmedMessages() const;

Q_SIGNALS:
    void changed();
    void searchFinished();
    void membersChanged();
    // An empty text withdraws a failure said before: the service answers again.
    void statusChanged(const QString& text);
    void conversationChanged();
    void conversationStatusChanged(const QString& text);
    void friendMessageSent(qint64 userId, const QString& text);

private:
    void applyContacts(const CloudResponse& response);
    void applySearchResults(quint64 searchGeneration, const CloudResponse& response);
    void applyMembers(const QString& sentCursor, quint64 membersGeneration, bool replace, const CloudResponse& response);
    void applyMutationResult(const CloudResponse& response);
    void pushContactEndpoints();
    void clearMembers();
    void showStatus(const QString& text);

    void applyConversation(qint64 peer, quint64 generation, bool older, bool initial, const CloudResponse& response);
    void applySentMessage(qint64 peer, quint64 generation, const QString& clientMessageId, const QString& text,
                          const CloudResponse& response);
    void applyReadMark(qint64 peer, quint64 generation, const CloudResponse& response);
    bool mergeMessages(const QJsonArray& page);
    PendingFriendMessage* findPending(qint64 peer, const QString& clientMessageId);
    void forgetPending(qint64 peer, const QString& clientMessageId);
    void updateReadFlags();

    std::shared_ptr<CloudClient> client_;
    // Not owned; a sibling under the workbench that may go first.
    QPointer<InterconnectController> interconnect_;
    QTimer pollTimer_;
    QTimer contactsRefreshTimer_;
    QTimer conversationTimer_;
    // Tries a failed refresh, and a failed read of the conversation, again.
    QTimer retryTimer_;
    QJsonObject snapshot_;
    QJsonArray searchResults_;
    QJsonArray members_;
    QString membersCursor_;
    QString membersStatusText_;
    quint64 membersGeneration_ = 0;
    qint64 memberCount_ = 0;
    bool membersPageLoaded_ = false;
    bool membersLoading_ = false;
    bool hasMoreMembers_ = false;
    quint64 generation_ = 0;
    quint64 searchGeneration_ = 0;
    InteropRequestMachine requests_;
    int mutationsInFlight_ = 0;
    bool loaded_ = false;
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    // The last status said is a failed refresh's.
    bool refreshFailureShown_ = false;
    // Oldest first, by peer.
    QHash<qint64, QList<PendingFriendMessage>> pendingMessages_;

    qint64 conversationPeerId_ = 0;
    quint64 conversationGeneration_ = 0;
    quint64 readThroughId_ = 0;
    quint64 peerReadThroughId_ = 0;
    QJsonObject conversationFriend_;
    QJsonArray conversationMessages_;
    QString olderCursor_;
    QString nextCursor_;
    bool conversationReady_ = false;
    bool conversationLoading_ = false;
    QString sendingMessageId_;
    bool markingRead_ = false;
    bool conversationAgain_ = false;
    bool hasOlderMessages_ = false;
};

} // namespace orvane
