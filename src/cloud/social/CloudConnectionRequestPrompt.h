#pragma once

#include <QDateTime>
#include <QFrame>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

class QLabel;
class QPushButton;
class QToolButton;

namespace orvane {

class ContactsController;
class InterconnectController;

// What tests replace: the tick period and the UTC clock that expiry is judged by.
struct ConnectionPromptOptions {
    int tickMs = 1000;
    std::function<QDateTime()> clock; // the current UTC time when empty
};

// The floating frame over the main window that answers invitations addressed to this endpoint,
// one at a time, oldest first. It names the person from the contacts, tells what the connection
// would do, and answers through the interconnect controller. GUI thread only.
class CloudConnectionRequestPrompt : public QFrame {
    Q_OBJECT

public:
    CloudConnectionRequestPrompt(InterconnectController* interconnect, ContactsController* contacts, QWidget* anchor);
    CloudConnectionRequestPrompt(InterconnectController* interconnect, ContactsController* contacts, QWidget* anchor,
                                 ConnectionPromptOptions options);
    ~CloudConnectionRequestPrompt() override;

    // The invitations waiting, the first one on screen.
    const QList<QJsonObject>& queue() const { return queue_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QStringList connectionScopes(const QJsonObject& connection) const;
    bool isConnectionExpired(const QJsonObject& connection) const;
    bool isPendingForThisEndpoint(const QJsonObject& connection) const;
    void handleInvitation(const QJsonObject& connection);
    // Queues a pending invitation; asks the contacts again when they cannot name its device.
    void enqueue(const QJsonObject& connection);
    void syncWithConnections();
    void render();
    void answer(bool accept);
    void finishDecision(const QString& connectionId, bool accept, bool success, const QString& error);
    void reposition();

    InterconnectController* interconnect_;
    ContactsController* contacts_;
    QWidget* anchor_;
    ConnectionPromptOptions options_;
    QList<QJsonObject> queue_;
    QSet<QString> decidedIds_;
    QString knownEndpointId_;
    QString shownId_;
    QLabel* avatarLabel_ = nullptr;
    QLabel* identityLabel_ = nullptr;
    QLabel* deviceLabel_ = nullptr;
    QLabel* permissionsLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QPushButton* acceptButton_ = nullptr;
    QPushButton* rejectButton_ = nullptr;
    QToolButton* closeButton_ = nullptr;
    QTimer timer_;
    bool busy_ = false;
};

} // namespace orvane
