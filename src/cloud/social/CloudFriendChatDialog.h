#pragma once

#include <QDialog>
#include <QHash>
#include <QSizeF>
#include <QString>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTextLayout;
class QToolButton;

namespace orvane {

class ContactsController;

// The item data of one chat row beyond its display text.
enum FriendMessageRole {
    FriendMessageIdRole = Qt::UserRole,
    FriendMessageTextRole = Qt::UserRole + 1,
    FriendMessageMetaRole = Qt::UserRole + 2,
    FriendMessageOwnRole = Qt::UserRole + 3,
    FriendMessageLetterRole = Qt::UserRole + 4,
    // True on a message of one's own that the service has not confirmed yet.
    FriendMessageUnconfirmedRole = Qt::UserRole + 5,
};

// The width a bubble's text wraps at in a list viewport this wide (narrow viewports count as 100).
qreal friendMessageTextWidth(int viewportWidth);
// Lays `layout` out in lines of `width`, wrapping anywhere when a word does not fit; the natural
// size of the text, at least 20 wide and one line high.
QSizeF layoutMessageText(QTextLayout& layout, qreal width);

// The one-to-one chat with a friend over the contacts controller's conversation: a header, the
// bubbles (the messages not confirmed yet last, with their state), a composer with one draft per
// friend, and buttons whose clicks the hosting page handles.
// A child page (plain widget flags); it never opens a window of its own. GUI thread only.
class CloudFriendChatDialog : public QDialog {
    Q_OBJECT

public:
    CloudFriendChatDialog(ContactsController* controller, QWidget* parent = nullptr);
    ~CloudFriendChatDialog() override;

    // Shows the conversation with this friend; a non-friend is refused through the controller's
    // conversation status.
    void openFriend(qint64 userId);
    qint64 peerUserId() const { return peerUserId_; }
    // Whether the interconnect service can be reached, which the header's presence follows.
    void setServiceReachable(bool reachable);

Q_SIGNALS:
    void profileRequested();
    void connectRequested();
    void shareRequested();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void render();
    void updateSendEnabled();
    void markReadIfShown();
    void scheduleMarkRead();
    void clearView();
    void saveDraft();

    ContactsController* controller_;
    bool serviceReachable_ = true;
    QLabel* headerLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QListWidget* history_ = nullptr;
    QPlainTextEdit* composer_ = nullptr;
    QPushButton* sendButton_ = nullptr;
    QPushButton* olderButton_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QToolButton* connectButton_ = nullptr;
    QToolButton* shareButton_ = nullptr;
    QHash<qint64, QString> drafts_;
    qint64 peerUserId_ = 0;
    bool rendering_ = false;
    // The reader is at the newest message and stays there while rows come or change height.
    bool followNewest_ = true;
};

} // namespace orvane
