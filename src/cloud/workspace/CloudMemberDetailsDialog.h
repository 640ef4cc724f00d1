#pragma once

#include <QDialog>
#include <QJsonObject>

#include <functional>
#include <memory>

class QFormLayout;
class QGroupBox;
class QTimer;
class QVBoxLayout;

namespace orvane {

class CloudClient;

// The presence panel of the member details. Until the presence view is built here, a stand-in
// that says so; `setPresence` gives it a member's presence record.
struct MemberPresencePanel {
    QWidget* widget = nullptr;
    std::function<void(const QJsonObject& presence)> setPresence;
};
MemberPresencePanel makeMemberPresencePanel(QWidget* parent);

// "CloudMemberDetails": one member's account, current presence and, for viewers with the "geo"
// permission, registration source and device. Asks the service for nothing: it shows the list
// record and what `presenceOf` (the workspace's presence cache) holds, read again every 30 s.
class CloudMemberDetailsDialog : public QDialog {
    Q_OBJECT

public:
    using PresenceLookup = std::function<QJsonObject(qint64 memberId)>;

    CloudMemberDetailsDialog(const QJsonObject& member, std::shared_ptr<CloudClient> client, PresenceLookup presenceOf,
                             QWidget* parent);

private:
    QFormLayout* addDetailsSection(const QString& title);
    static void addDetailsRow(QFormLayout* form, const QString& title, const QString& value,
                              const QString& objectName = {});
    void addAccountSection(const QJsonObject& member);
    void addRegistrationSections(const QJsonObject& member);
    void showPresence();
    void clearPresence();
    // The registration and device boxes follow the viewer's "geo" permission.
    void applyGeoPermission();
    void hideRegistration();

    std::shared_ptr<CloudClient> client_;
    PresenceLookup presenceOf_;
    qint64 memberId_ = 0;
    QVBoxLayout* content_ = nullptr;
    QGroupBox* presenceBox_ = nullptr;
    MemberPresencePanel presence_;
    QTimer* presenceTimer_ = nullptr;
    QGroupBox* registrationBox_ = nullptr;
    QGroupBox* deviceBox_ = nullptr;
};

} // namespace orvane
