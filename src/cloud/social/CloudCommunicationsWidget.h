#pragma once

#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QHBoxLayout;
class QStackedWidget;
class QVBoxLayout;

namespace orvane {

class CloudContactsDock;
class CloudFriendChatDialog;
class CloudInterconnectDialog;
class ContactsController;
class InterconnectController;

// The chat and contacts page of the cloud workspace: the contacts dock as its sidebar and, on the
// right, an empty page, the profile of the person picked in the dock, the embedded friend chat or
// the interconnect window. It takes the dock and the interconnect window into its own widget tree;
// they go with it. Every connection attempt goes through the dock's connect flow. GUI thread only.
class CloudCommunicationsWidget : public QWidget {
    Q_OBJECT

public:
    CloudCommunicationsWidget(ContactsController* contacts, InterconnectController* interconnect,
                              CloudContactsDock* dock, CloudInterconnectDialog* interconnectDialog,
                              QWidget* parent = nullptr);
    ~CloudCommunicationsWidget() override;

    // The workspace shows its "contacts" or "chat" page.
    void openSection(const QString& scope);
    // Tab 0: the endpoint's profile; a positive tab: the interconnect page on tab - 1 (0..2).
    void openConversation(const QString& endpointId, int tabIndex);
    void refresh();

    void showPerson(const QJsonObject& person);
    void openFriendChat(qint64 userId);
    // Connects to the device chosen on the profile through the dock; "assist" or "remote", or
    // empty for whichever way an open connection syncs.
    void requestConnection(int tabIndex, const QString& editingMode);
    // Brings the profile up to date with the contacts and the interconnect state.
    void render();
    void updateFileTransfer();

    const QJsonObject& profile() const { return profile_; }
    const QString& activeConnectionId() const { return activeConnectionId_; }
    CloudFriendChatDialog* chatView() const { return chatView_; }

Q_SIGNALS:
    // Asks the workspace to switch its navigation to "contacts" or "chat".
    void sectionRequested(const QString& scope);

private:
    // What the service said of people holds only while it can be reached.
    bool serviceReachable() const;
    void buildLayout();
    void addFieldRow(const char* caption, QWidget* value);
    QPushButton* addActionButton(const char* caption, const char* objectName, const char* iconName);
    void showContactsSidebar();
    void showProfileOrEmpty();
    void resetProfile();
    // Shows the friend of the open conversation, with the device list to be filled again.
    void takeConversationFriend();
    void refreshPerson();
    void toggleSyncLock();
    void sendMessageAction();

    ContactsController* contacts_;
    InterconnectController* interconnect_;
    QPointer<CloudContactsDock> contactsDock_;
    QPointer<CloudInterconnectDialog> interconnectDialog_;
    CloudFriendChatDialog* chatView_ = nullptr;
    QStackedWidget* sidebarStack_ = nullptr;
    QStackedWidget* conversationStack_ = nullptr;
    QWidget* emptyPage_ = nullptr;
    QWidget* profilePage_ = nullptr;
    QLabel* avatarLabel_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLabel* memberIdLabel_ = nullptr;
    QLabel* accountLabel_ = nullptr;
    QLabel* relationLabel_ = nullptr;
    QLabel* presenceLabel_ = nullptr;
    QLabel* connectionStateLabel_ = nullptr;
    QLabel* hintLabel_ = nullptr;
    QLabel* connectionIcon_ = nullptr;
    QLabel* fileTransferLabel_ = nullptr;
    QProgressBar* fileTransferBar_ = nullptr;
    QString activeConnectionId_;
    QComboBox* deviceCombo_ = nullptr;
    QPushButton* messageButton_ = nullptr;
    QPushButton* assistButton_ = nullptr;
    QPushButton* remoteButton_ = nullptr;
    QPushButton* shareButton_ = nullptr;
    QPushButton* syncLockButton_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QHBoxLayout* actionRow_ = nullptr;
    QJsonObject profile_;
    // A device the user chose while it was offline: it stays chosen. Any other chosen device that
    // goes offline gives way to a connectable one.
    QString offlineChoiceId_;
    qint64 accountId_ = 0;
    bool rendering_ = false;
};

} // namespace orvane
