#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QStackedWidget;

namespace orvane {

class CloudClient;

// The community page: growth, ledger, shop, orders and notifications. Its sections are empty
// until the community features are part of the program; each tells the user so.
class CloudCommunityWidget : public QWidget {
    Q_OBJECT

public:
    CloudCommunityWidget(std::shared_ptr<CloudClient> client, QWidget* parent = nullptr);

    // Called with true when a request starts and with false when its answer arrives.
    std::function<void(bool busy)> busyCallback;

    // Back to page 1 of the first section, forgetting the account shown.
    void reset();
    // Switches to a section ("growth", "ledger", "shop", "orders", "notifications"); ignored while
    // a request runs and for unknown names.
    void showSection(const QString& section);

    QString currentSection() const;
    bool isBusy() const { return busy_; }
    static const QStringList& sections();

private:
    std::shared_ptr<CloudClient> client_;
    QStackedWidget* pages_ = nullptr;
    QLabel* status_ = nullptr;
    bool busy_ = false;
};

} // namespace orvane
