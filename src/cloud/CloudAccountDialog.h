#pragma once

#include "cloud/CloudTask.h"

#include <QDeadlineTimer>
#include <QDialog>

#include <functional>

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;

namespace orvane {

class CloudClient;
class Prompter;

// The modal sign-in and registration dialog. Ends with 1 after a successful sign-in, 2 when the
// user chooses to browse public resources without signing in, 0 when closed. While a request
// runs it cannot be closed, so every answer finds it alive. A sign-in or registration the server
// turns away as busy (503 with Retry-After) is sent again after the wait it asks for, counted
// down on the status line, for up to a minute from the user's submission; closing the dialog
// meanwhile ends it. Its server address (the setting cloud/serviceUrl) goes to the client and the
// setting when a sign-in or registration is submitted; an extra trusted certificate authority is
// chosen through `prompter` and trusted at once.
class CloudAccountDialog : public QDialog {
    Q_OBJECT

public:
    enum Result { Closed = 0, SignedIn = 1, BrowsePublic = 2 };

    CloudAccountDialog(CloudClient& client, Prompter& prompter, QWidget* parent = nullptr);

    // Validates the current page and starts its request; nothing while busy.
    void submit();
    bool isBusy() const { return busy_; }
    // Between a busy server's refusal and the request sent again.
    bool isWaitingToRetry() const { return retry_.waiting; }

    // The warning shown when a sign-in succeeded but could not be remembered; tests replace it.
    std::function<void(QWidget* parent, const QString& title, const QString& text)> showWarning;

    void reject() override;
    // Every way the dialog ends drops a retry still waiting.
    void done(int result) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build();
    void runRequest(CloudWork work, std::function<void(const CloudResponse&)> done);
    // Sends `work` again after the wait a busy server asked for, when the user's patience allows;
    // false when it does not (or the answer asks for no retry).
    bool retryLater(const CloudResponse& response, const CloudWork& work,
                    const std::function<void(const CloudResponse&)>& done);
    void countDownRetry();
    void dropRetry();
    void setBusy(bool busy);
    // The controls as they are while idle, or while a request runs or waits to be sent again.
    void enableInputs(bool enabled);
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
    // The retries of the user's last submission: its status line while it waits (a pattern of
    // the seconds left), when the user's patience ends, and while it waits, the request and the
    // seconds left.
    struct Retry {
        const char* line = nullptr;
        QDeadlineTimer patience;
        bool waiting = false;
        CloudWork work;
        std::function<void(const CloudResponse&)> done;
        int secondsLeft = 0;
    } retry_;
    QTimer* retryTimer_ = nullptr;
};

} // namespace orvane
