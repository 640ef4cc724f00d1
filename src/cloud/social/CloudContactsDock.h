#pragma once

#include "cloud/social/ContactPresence.h"

#include <QHash>
#include <QJsonObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>

class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QPoint;
class QPushButton;
class QTabWidget;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace orvane {

class ContactsController;
class InterconnectController;
class Prompter;

// The contacts panel: administrators, the account's own devices, friends with their devices, a
// member search, friend requests and the account's members. It selects a person or device for the
// hosting page and runs the friend-request and connect actions on the selection. Rebuilds keep the
// expanded groups and the selection of the same account. GUI thread only.
class CloudContactsDock : public QWidget {
    Q_OBJECT

public:
    // `parent` is also the anchor: the friend-request notice belongs to it even after the dock
    // moves into another page.
    CloudContactsDock(ContactsController* contacts, InterconnectController* interconnect, QWidget* parent);
    ~CloudContactsDock() override;

    // Asks the question before a friend is removed; without one nothing is removed.
    void setPrompter(std::function<Prompter&()> prompter) { prompter_ = std::move(prompter); }

    void rebuildContactsTree();
    void rebuildMembersTree();
    void showSearchResults();
    void updateSelection();
    // The hosting page chose another device of the person whose device row is selected: that
    // device's row becomes the selection, so the list never points at a device the page left.
    // A person's own row stays selected. Emits nothing.
    void followChosenDevice(qint64 personId, const QString& endpointId);

    // `tabIndex` travels with openConversation; 0 (project sync) checks the sync direction.
    // `editingMode` is "assist" or "remote"; empty takes an open connection whichever way it
    // syncs, and invites one "remote".
    void connectSelected(int tabIndex, const QString& editingMode);
    void connectEndpoint(const QString& endpointId, int tabIndex, const QString& editingMode);
    void messageSelected();
    void sendFriendRequest();
    void answerFriendRequest(bool accept);
    void removeFriend();
    void showContextMenu(const QPoint& position);
    void updateBadge();
    void showFriendRequestNotice();
    void answerFromNotice(bool accept);

    const QJsonObject& selectedPerson() const { return selectedPerson_; }
    const QJsonObject& selectedEndpoint() const { return selectedEndpoint_; }
    const QSet<QString>& unseenConnectionIds() const { return unseenConnectionIds_; }
    QWidget* anchor() const { return anchor_.data(); }
    // Contacts, add friend, friend requests, my members.
    QTabWidget* tabs() const { return tabs_; }
    // Made on the first new request while the anchor's window is visible; kept.
    QDialog* friendRequestNotice() const { return notice_.data(); }

Q_SIGNALS:
    void openConversation(const QString& endpointId, int tabIndex);
    void loginRequested();
    void personClicked(const QJsonObject& person);
    void friendConversationRequested(qint64 userId);
    void notificationCountChanged(qint64 count);

private:
    void buildWidgets();
    void connectActions();
    QTreeWidgetItem* appendPersonItem(QTreeWidgetItem* parent, QJsonObject person, bool own, QTreeWidget* tree);
    qint64 accountId() const;
    QString ownEndpointId() const;
    bool mayChangeContacts() const;
    void updateButtons();
    void setStatus(const QString& text);
    void markUnseen(const QString& connectionId);
    void buildNotice();
    void refillNotice();
    void updateNoticeButtons();

    ContactsController* contacts_;
    InterconnectController* interconnect_;
    QPointer<QWidget> anchor_;
    std::function<Prompter&()> prompter_;

    QLabel* identityLabel_ = nullptr;
    QToolButton* refreshButton_ = nullptr;
    QLabel* idLabel_ = nullptr;
    QToolButton* copyIdButton_ = nullptr;
    QLineEdit* filterEdit_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QTreeWidget* contactsTree_ = nullptr;
    QLineEdit* searchInput_ = nullptr;
    QPushButton* searchButton_ = nullptr;
    QListWidget* searchResults_ = nullptr;
    QPushButton* sendRequestButton_ = nullptr;
    QListWidget* requestList_ = nullptr;
    QPushButton* acceptButton_ = nullptr;
    QPushButton* rejectButton_ = nullptr;
    QTreeWidget* membersTree_ = nullptr;
    QLabel* membersStatus_ = nullptr;
    QPushButton* membersRefreshButton_ = nullptr;
    QPushButton* membersMoreButton_ = nullptr;
    QPushButton* loginButton_ = nullptr;
    QLabel* statusLabel_ = nullptr;

    QHash<QString, bool> membersExpansion_;
    qint64 membersAccountId_ = 0;
    QJsonObject selectedPerson_;
    QJsonObject selectedEndpoint_;
    QHash<QString, bool> treeExpansion_;
    qint64 treeAccountId_ = 0;
    QSet<QString> unseenConnectionIds_;
    QSet<QString> notifiedRequestIds_;

    QPointer<QDialog> notice_;
    QListWidget* noticeList_ = nullptr;
    QLabel* noticeStatus_ = nullptr;
    QPushButton* noticeAccept_ = nullptr;
    QPushButton* noticeReject_ = nullptr;
    qint64 noticeAccountId_ = 0;
    bool rebuilding_ = false;
};

} // namespace orvane
