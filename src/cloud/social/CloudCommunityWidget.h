#pragma once

#include "cloud/CloudResponse.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <memory>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QUrl;

namespace orvane {

class CloudClient;
class Prompter;

// True for exactly "growth", "ledger", "shop", "orders" and "notifications" (case-sensitive).
bool isCommunitySection(const QString& text);
// A service value as shown: a number in shortest form (integral without a decimal point), a text
// as it is, anything else empty.
QString communityValueText(const QJsonValue& value);
// "实物" for "physical", "空间包" for "space", any other kind as the service named it.
QString communityProductKindLabel(const QString& kind);
// The file a shop product's picture is saved to inside `folder`: "product-<id>" when the id is a
// plain name, else "product-row<index>"; empty when the path would leave the folder.
QString communityPictureFile(const QString& folder, const QJsonValue& id, qsizetype rowIndex);

// Opens the avatar editor modally for the page; true when it saved. Unset, the page runs the real
// editor through its prompter (without a prompter it says the feature is not there).
using CommunityAvatarEditor = std::function<bool(std::shared_ptr<CloudClient> client, QWidget* parent)>;
CommunityAvatarEditor& communityAvatarEditor();

// The signed-in account's community page: a growth card and the paged ledger, shop, orders and
// notifications. The host picks the section; one request runs at a time and the page is disabled
// meanwhile. At most one mutation whose outcome is unknown is kept, and only its retry may send.
class CloudCommunityWidget : public QWidget {
    Q_OBJECT

public:
    // The client is shared so that a running request keeps it alive.
    CloudCommunityWidget(std::shared_ptr<CloudClient> client, QWidget* parent = nullptr);
    ~CloudCommunityWidget() override;

    // Set by the host: true when a request starts, false when it ends.
    std::function<void(bool busy)> busyChanged;
    // Set by the host: after a section was shown and after the page was cleared for another account.
    std::function<void()> contentChanged;
    // Boxes, questions and the page's dialogs. Unset: questions are declined, the dialogs are not
    // shown and a message stands in the status line.
    std::function<Prompter&()> prompter;
    // Opens a link in the browser; unset: the desktop's handler.
    std::function<bool(const QUrl& url)> openUrl;

    // Clears rows, card, status and the pending mutation; back to page 1; the section stays.
    void reset();
    // Selects a section and loads it; ignored while a request runs.
    void showSection(const QString& key);

    QString currentSection() const { return section_; }
    int currentPage() const { return page_; }
    bool isBusy() const { return busy_; }
    bool hasPendingMutation() const { return !pendingPath_.isEmpty(); }
    // Where downloaded pictures are kept while the page lives.
    QString pictureFolder() const { return tempDir_.path(); }

private:
    using Completion = std::function<void(const CloudResponse&)>;

    void refresh();
    void runRequest(std::function<CloudResponse()> work, Completion done);
    void requestFinished(const CloudResponse& response, qint64 requestAccount, const Completion& done);
    void setBusy(bool busy);
    void showGrowth();
    void showAvatar(const QJsonObject& answer);
    void fillTable(const QJsonObject& answer);
    void updateActionButton();
    void changeAvatar();
    void openLink(const QString& address);

    // The actions on rows and buttons (CloudCommunityActions.cpp).
    void activate();
    void showRedeemDialog(const QJsonObject& product);
    void showOrderDetails(const QJsonObject& order);
    bool requestAfterSales(QDialog& orderDialog, QJsonObject& body);
    void showNotification(const QJsonObject& notification);
    void markAllRead();
    void convertReputation();
    void submitMutation(const QString& path, QJsonObject body, bool withRequestKey);
    void retryMutation();
    void applyMutationResult(const QString& path, const CloudResponse& response);
    // Through the prompter; without one a question is declined and a message goes to the status line.
    bool ask(QWidget* parent, const QString& title, const QString& text);
    void tell(QWidget* parent, bool warning, const QString& title, const QString& text);
    int run(QDialog& dialog);

    std::shared_ptr<CloudClient> client_;
    QTemporaryDir tempDir_;
    QWidget* growthCard_ = nullptr;
    QWidget* tableArea_ = nullptr;
    QLabel* identityLabel_ = nullptr;
    QLabel* avatarLabel_ = nullptr;
    QLabel* numbersLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* convertButton_ = nullptr;
    QPushButton* actionButton_ = nullptr;
    QPushButton* readAllButton_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QPushButton* previousButton_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QJsonArray rows_;
    QString section_ = QStringLiteral("growth");
    QString pendingPath_;
    QJsonObject pendingBody_;
    int page_ = 1;
    qint64 accountId_ = 0;
    bool busy_ = false;
};

} // namespace orvane
