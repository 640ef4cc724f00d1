#pragma once

#include <QDialog>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class QLabel;

namespace orvane {

class CloudClient;
class CloudPresenceView;
struct CloudResponse;

// The signed-in account's card: avatar, name, role, level, counts and own presence. Shows the
// locally known account at once and refreshes itself every 30 s while visible.
class CloudProfileCardDialog : public QDialog {
public:
    // The result of "修改资料": the caller opens the profile editor.
    static constexpr int EditProfile = 3;

    CloudProfileCardDialog(std::shared_ptr<CloudClient> client, QWidget* parent);
    ~CloudProfileCardDialog() override;

    // Refused while a refresh runs, so the dialog lives until its result has arrived.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class CloudProfileCardTestAccess;

    // One background refresh, unless one runs.
    void refresh();
    void finishRefresh(const CloudResponse& response, qint64 accountId, quint64 sessionEpoch);
    void clearCard();
    void showStatus(const QString& text);
    // The downloaded avatar, when it is small enough to decode.
    bool showAvatarFile(const QString& url);

    std::shared_ptr<CloudClient> client_;
    QTemporaryDir avatarFolder_;
    QLabel* avatarLabel_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLabel* roleLabel_ = nullptr;
    QLabel* levelLabel_ = nullptr;
    QLabel* publishedLabel_ = nullptr;
    QLabel* subordinatesLabel_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    CloudPresenceView* presenceView_ = nullptr;
    bool refreshRunning_ = false;
    QString loadedAvatarUrl_;
};

} // namespace orvane
