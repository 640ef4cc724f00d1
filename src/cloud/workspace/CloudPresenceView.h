#pragma once

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>

class QFormLayout;
class QLabel;
class QToolButton;

namespace orvane {

// One person's presence: account activity, the two programs, the estimated place and the last
// IP. Each row shows only what the record's permissions let through; an empty record hides it.
class CloudPresenceView : public QWidget {
public:
    explicit CloudPresenceView(QWidget* parent = nullptr);
    ~CloudPresenceView() override;

    void setPresence(const QJsonObject& record);

    // Run by a click on a program's button while that program is open; the workspace sets
    // neither, so there its buttons only show the state.
    std::function<void()> onPcConnect;
    std::function<void()> onMobileConnect;

private:
    QLabel* addRow(const char* title, const char* objectName);
    void showRow(QLabel* label, bool shown, const QString& text);
    void updateButton(QToolButton* button, const QString& state, const QString& label, bool phone,
                      const std::function<void()>& handler);

    QFormLayout* form_ = nullptr;
    QLabel* onlineLabel_ = nullptr;
    QLabel* pcLabel_ = nullptr;
    QLabel* mobileLabel_ = nullptr;
    QLabel* locationLabel_ = nullptr;
    QLabel* ipLabel_ = nullptr;
    QToolButton* pcConnect_ = nullptr;
    QToolButton* mobileConnect_ = nullptr;
    QString pcState_;
    QString mobileState_;
};

} // namespace orvane
