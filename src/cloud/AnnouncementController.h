#pragma once

#include "cloud/AnnouncementWidgets.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

class QLabel;
class QListWidget;
class QTimer;
class QWidget;

namespace orvane {

class CloudClient;
class CloudCommunityWidget;
class Prompter;
struct CloudResponse;

// At most this many announcements are kept, and at most this many read marks per service and
// account.
inline constexpr int kAnnouncementLimit = 10;
inline constexpr int kAnnouncementReadMarkLimit = 1000;

// The records of the reply's "results" worth keeping, in order: a braceless UUID id seen once,
// revision 1..128 characters, trimmed title 1..500, body at most 65536, and "url" kept only as a
// strict https address without user information (else empty). Stops at kAnnouncementLimit.
QJsonArray parseAnnouncements(const QJsonArray& results);

// Fetches the service's announcements every 60 s, remembers per service and per account which
// ones the user has read (a new revision is unread again), and shows them in the workbench's
// ticker and in the information centre.
class AnnouncementController : public QObject {
    Q_OBJECT

public:
    AnnouncementController(std::shared_ptr<CloudClient> client, QWidget* parent);

    // A new ticker for the workbench's layout; the controller keeps feeding the newest one.
    AnnouncementTicker* createTicker(QWidget* parent);
    // Switches the read marks to this account of the client's current service.
    void setAccount(qint64 account);
    void refresh();
    void setEnglish(bool english);
    // Opens or raises the information centre, and fetches again.
    void showCenter();
    // The detail dialog of one record; closing it marks the record read.
    void showDetail(const QJsonObject& record);
    // Only for the account that was current when the detail opened.
    void markRead(const QString& id, const QString& revision, qint64 accountAtOpen);
    void updateViews();
    // "Announcements/v1/<percent-encoded service address>/<account>/read"
    QString readMarksKey() const;

    qint64 account() const { return readAccount_; }
    const QJsonArray& items() const { return items_; }
    const QJsonObject& readMarks() const { return readMarks_; }
    const QString& refreshError() const { return refreshError_; }
    bool isRefreshing() const { return refreshing_; }
    InformationDialog* centre() const { return centre_; }

    // Boxes and dialogs of the information centre's notifications; set by the workbench.
    std::function<Prompter&()> prompter;
    AnnouncementTicker* ticker() const { return ticker_; }

private:
    QString pick(const char* english, const char* chinese) const;
    void fetchFinished(const CloudResponse& response, qint64 accountAtStart, const QString& scopeAtStart);

    std::shared_ptr<CloudClient> client_;
    QPointer<QWidget> parentWidget_;
    QPointer<AnnouncementTicker> ticker_;
    QPointer<InformationDialog> centre_;
    QPointer<QListWidget> list_;
    QPointer<QLabel> statusLabel_;
    QPointer<CloudCommunityWidget> community_;
    QString scope_;
    QJsonArray items_;
    QJsonObject readMarks_;
    qint64 readAccount_ = -1;
    bool refreshing_ = false;
    bool english_ = false;
    QString refreshError_;
    QTimer* pollTimer_ = nullptr;
};

} // namespace orvane
