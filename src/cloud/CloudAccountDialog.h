#pragma once

#include "cloud/CloudTask.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace orvane {

class CloudClient;
class Prompter;

// The modal sign-in and registration dialog. Ends with 1 after a successful sign-in, 2 when the
// user chooses to browse public resources without signing in, 0 when closed. While a request
// runs it cannot be closed, so every answer finds it alive. Its server address (the setting
// cloud/serviceUrl) goes to the client and the setting when a sign-in or registration is
// submitted; an extra trusted certificate authority is chosen through `prompter` and trusted at
// once.
class CloudAccountDialog : public QDialog {
    Q_OBJECT

public:
    enum Result { Closed = 0, SignedIn = 1, BrowsePublic = 2 };

    CloudAccountDialog(CloudClient& client, Prompter& prompter, QWidget* parent = nullptr);

    // Validates the current page and starts its request; nothing while busy.
    void submit();
    bool isBusy() const { return busy_; }

    // The warning shown when a sign-in succeeded but could not be remembered; tests replace it.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> showWarning;

    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void runRequest(CloudWork work, std::function<void(const CloudResponse&)> done);
    void setBusy(bool busy);
    void showStatus(const QString& chinese);
    void signedIn(const CloudResponse& response);
    void registered(const CloudResponse& response);
    void pageChanged(int page);
    void rememberToggled(bool remember);
    void chooseCaFile();
    void forgetCaFile();
    void showCaFile();

    CloudClient& client_;
    Prompter& prompter_;
    QLineEdit* serverAddress_ = nullptr;
    QPushButton* caFile_ = nullptr;
    QLabel* caFileName_ = nullptr;
    QPushButton* caFileClear_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QLineEdit* loginAccount_ = nullptr;
    QLineEdit* loginPassword_ = nullptr;
    QLineEdit* registerAccount_ = nullptr;
    QLineEdit* registerEmail_ = nullptr;
    QLineEdit* registerPassword_ = nullptr;
    QLineEdit* registerConfirm_ = nullptr;
    QLineEdit* registerInvitation_ = nullptr;
    QCheckBox* showPassword_ = nullptr;
    QCheckBox* rememberLogin_ = nullptr;
    QCheckBox* acceptManagement_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* submit_ = nullptr;
    QPushButton* browsePublic_ = nullptr;
    bool busy_ = false;
};

} // namespace orvane
