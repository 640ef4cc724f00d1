/*
 * Signs a user in or registers one: it checks the fields, runs one request at a time and shows the
 * outcome on a status line. submit() copies the fields into a work function that first moves the
 * client to the typed address; runRequest() keeps the dialog busy until the answer arrives, then
 * passes it to signedIn(), registered() or the retry countdown, which leads back to runRequest().
 * While busy_ is set the dialog refuses to close, whereas a waiting retry only keeps the inputs
 * off, and done() drops it.
 */
#include "cloud/CloudAccountDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudText.h"
#include "cloud/CloudTrust.h"
#include "model/Prompter.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <utility>

namespace orvane {

namespace {

constexpr char kButtonStyle[] =
    "QPushButton{background:#465a6b;color:#eef3f7;border:1px solid #728798;border-radius:8px;"
    "padding:10px 20px;font-size:17px;font-weight:600;}"
    "QPushButton:hover{background:#536b7e;border-color:#879cad;}"
    "QPushButton:pressed{background:#3b4d5d;border-color:#728798;}"
    "QPushButton:focus{border:2px solid #93a6b5;}"
    "QPushButton:disabled{background:#3a414d;color:#919aa6;border-color:#56616d;}";
// Appended to kButtonStyle under the same selector, so the later padding and font size win and the
// colours and border stay.
constexpr char kCompactButtonStyle[] = "QPushButton {padding:6px 20px;font-size:16px;}";
// The small buttons beside the server address: framed, so that they read as buttons.
constexpr char kSmallButtonStyle[] =
    "QPushButton{border:1px solid #728798;border-radius:6px;padding:3px 10px;}"
    "QPushButton:hover{border-color:#879cad;}"
    "QPushButton:disabled{color:#919aa6;border-color:#56616d;}";

// How long after the user's submission a request the server turned away as busy is still sent
// again by itself.
constexpr int kRetryPatienceMs = 60'000;

// The seconds are filled in before showStatus() translates, so the translator receives the
// finished sentence, number included.
constexpr char kSignInRetryLine[] = "服务器正忙，%1 秒后自动重试登录。";
constexpr char kRegistrationRetryLine[] = "服务器正忙，%1 秒后自动重试注册。";

QString tr8(const char* chinese)
{
    return translateCloudTextUtf8(chinese);
}

// Every label here may end up showing a service text: none of them reads markup.
QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLineEdit* lineEdit(QWidget* parent, int maxLength, bool password, const char* objectName = nullptr)
{
    auto* edit = new QLineEdit(parent);
    edit->setMaxLength(maxLength);
    if (password)
        edit->setEchoMode(QLineEdit::Password);
    if (objectName)
        edit->setObjectName(QString::fromLatin1(objectName));
    return edit;
}

QPushButton* smallButton(const QString& text, QWidget* parent, const char* objectName)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setCursor(Qt::PointingHandCursor);
    // Buttons in a dialog are auto-default, so Return in a text field would press one of them.
    // Return is handled by the returnPressed connections in build() instead.
    button->setAutoDefault(false);
    button->setStyleSheet(QString::fromLatin1(kSmallButtonStyle));
    return button;
}

QPushButton* styledButton(const QString& text, QWidget* parent, bool compact)
{
    auto* button = new QPushButton(text, parent);
    button->setCursor(Qt::PointingHandCursor);
    button->setAutoDefault(false);
    button->setDefault(false);
    QString style = QString::fromLatin1(kButtonStyle);
    if (compact) {
        style += QString::fromLatin1(kCompactButtonStyle);
        button->setMinimumWidth(140);
        button->setFixedHeight(38);
    }
    button->setStyleSheet(style);
    return button;
}

// The address the dialog offers: the setting when one is stored, else the one the client talks to
// (the setting's default, in the program).
QString offeredServerAddress(const CloudClient& client)
{
    const QSettings settings;
    if (settings.contains(QLatin1String(kCloudServiceUrlSetting)))
        return settings.value(QLatin1String(kCloudServiceUrlSetting)).toString();
    return client.baseUrl().toString();
}

// Kept as the client will hold it, for the next start and the next dialog.
void storeServerAddress(const QString& address)
{
    // submit() has put the address through cloudBaseUrlProblem() before it comes here, so what is
    // stored is an address the client takes.
    QSettings().setValue(QLatin1String(kCloudServiceUrlSetting), acceptedCloudBaseUrl(address).toString());
}

// The text can contain an error message from elsewhere, and a message box left to itself would
// render anything that looks like markup. The call returns only when the user has closed the box.
void showPlainWarning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

CloudAccountDialog::CloudAccountDialog(CloudClient& client, Prompter& prompter, QWidget* parent)
    : QDialog(parent), showWarning(showPlainWarning), client_(client), prompter_(prompter)
{
    setObjectName(QStringLiteral("LightAccountDialog"));
    setWindowTitle(tr8("Orvane · 登录 / 注册"));
    setMinimumWidth(isEnglishUi() ? 590 : 470);
    // The retry timer does not exist yet while build() runs, so nothing in there may end the
    // dialog: done() stops that timer through dropRetry().
    build();
    retryTimer_ = new QTimer(this);
    retryTimer_->setInterval(1000);
    connect(retryTimer_, &QTimer::timeout, this, [this] { countDownRetry(); });
}

// Creates the widgets from top to bottom and connects them last. showCaFile() needs the authority
// label and its remove button, so it is called once both exist.
void CloudAccountDialog::build()
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 24, 22);
    column->setSpacing(14);

    QLabel* heading = plainLabel(tr8("Orvane 云端账号"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 600;"));
    column->addWidget(heading);
    QLabel* subheading = plainLabel(tr8("统一账号、工程发布与云端内容管理。"), this);
    subheading->setWordWrap(true);
    column->addWidget(subheading);

    // Above the pages: both sign-in and registration go to this server.
    auto* server = new QHBoxLayout;
    server->setSpacing(8);
    serverAddress_ = lineEdit(this, 2048, false, "AccountServerAddress");
    serverAddress_->setPlaceholderText(QStringLiteral("https://"));
    serverAddress_->setText(offeredServerAddress(client_));
    caFile_ = smallButton(tr8("证书…"), this, "AccountCaFile");
    caFile_->setToolTip(tr8("选择额外信任的证书颁发机构文件（PEM），用于使用团队自有证书的服务器"));
    server->addWidget(plainLabel(tr8("服务器地址"), this));
    server->addWidget(serverAddress_, 1);
    server->addWidget(caFile_);
    column->addLayout(server);
    auto* authority = new QHBoxLayout;
    authority->setSpacing(8);
    caFileName_ = plainLabel(QString(), this);
    caFileName_->setObjectName(QStringLiteral("AccountCaFileName"));
    caFileName_->setWordWrap(true);
    caFileClear_ = smallButton(tr8("移除"), this, "AccountCaFileClear");
    authority->addWidget(caFileName_, 1);
    authority->addWidget(caFileClear_);
    column->addLayout(authority);
    showCaFile();

    tabs_ = new QTabWidget(this);
    auto* signInPage = new QWidget(tabs_);
    auto* signInForm = new QFormLayout(signInPage);
    signInForm->setSpacing(12);
    loginAccount_ = lineEdit(signInPage, 254, false, "cloudLoginName");
    loginAccount_->setPlaceholderText(tr8("账号或邮箱"));
    loginPassword_ = lineEdit(signInPage, 128, true, "cloudLoginPassword");
    showPassword_ = new QCheckBox(tr8("显示密码"), signInPage);
    rememberLogin_ = new QCheckBox(tr8("记住登录，下次自动登录"), signInPage);
    rememberLogin_->setObjectName(QStringLiteral("cloudRememberLogin"));
    // Set before the toggled signal is connected, so showing the stored choice does not write it
    // back through rememberToggled().
    rememberLogin_->setChecked(client_.rememberLogin());
    signInForm->addRow(plainLabel(tr8("账号"), signInPage), loginAccount_);
    signInForm->addRow(plainLabel(tr8("密码"), signInPage), loginPassword_);
    signInForm->addRow(showPassword_);
    signInForm->addRow(rememberLogin_);
    tabs_->addTab(signInPage, tr8("登录"));

    auto* registerPage = new QWidget(tabs_);
    auto* registerForm = new QFormLayout(registerPage);
    registerForm->setSpacing(10);
    registerAccount_ = lineEdit(registerPage, 150, false, "cloudRegisterName");
    registerEmail_ = lineEdit(registerPage, 254, false, "cloudRegisterEmail");
    registerPassword_ = lineEdit(registerPage, 128, true, "cloudRegisterPassword");
    registerConfirm_ = lineEdit(registerPage, 128, true);
    registerInvitation_ = lineEdit(registerPage, 128, false);
    registerInvitation_->setPlaceholderText(tr8("选填"));
    acceptManagement_ = new QCheckBox(tr8("我了解所属负责人可按权限管理我的云端内容"), registerPage);
    acceptManagement_->setObjectName(QStringLiteral("cloudAcceptManagement"));
    registerForm->addRow(plainLabel(tr8("账号"), registerPage), registerAccount_);
    registerForm->addRow(plainLabel(tr8("邮箱"), registerPage), registerEmail_);
    registerForm->addRow(plainLabel(tr8("密码"), registerPage), registerPassword_);
    registerForm->addRow(plainLabel(tr8("确认密码"), registerPage), registerConfirm_);
    registerForm->addRow(plainLabel(tr8("邀请码"), registerPage), registerInvitation_);
    registerForm->addRow(acceptManagement_);
    tabs_->addTab(registerPage, tr8("注册"));
    column->addWidget(tabs_);

    status_ = plainLabel(QString(), this);
    status_->setObjectName(QStringLiteral("cloudAccountStatus"));
    status_->setWordWrap(true);
    status_->setMinimumHeight(40);
    column->addWidget(status_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(16);
    submit_ = styledButton(tr8("登录"), this, true);
    submit_->setObjectName(QStringLiteral("cloudAccountSubmit"));
    QPushButton* close = styledButton(tr8("关闭"), this, true);
    close->setObjectName(QStringLiteral("cloudAccountClose"));
    buttons->addStretch();
    buttons->addWidget(submit_);
    buttons->addWidget(close);
    buttons->addStretch();
    column->addLayout(buttons);

    browsePublic_ = styledButton(tr8("浏览公共资源  →"), this, false);
    browsePublic_->setObjectName(QStringLiteral("cloudBrowsePublic"));
    browsePublic_->setAccessibleName(tr8("浏览公共资源"));
    browsePublic_->setToolTip(tr8("无需登录，查看可公开浏览的作品与素材"));
    browsePublic_->setMinimumHeight(52);
    column->addWidget(browsePublic_);

    // The connections wait until every widget exists: adding the first tab already emits
    // currentChanged, and pageChanged() uses the submit button and the status line, which are
    // created after the tabs.
    connect(submit_, &QPushButton::clicked, this, [this] { submit(); });
    connect(loginPassword_, &QLineEdit::returnPressed, this, [this] { submit(); });
    connect(registerConfirm_, &QLineEdit::returnPressed, this, [this] { submit(); });
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int page) { pageChanged(page); });
    connect(showPassword_, &QCheckBox::toggled, this, [this](bool shown) {
        loginPassword_->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
    });
    connect(rememberLogin_, &QCheckBox::toggled, this, [this](bool remember) { rememberToggled(remember); });
    // Goes straight to done(), not through reject(), so it needs its own test for a running
    // request. While a retry waits it is allowed, and done() drops that retry.
    connect(browsePublic_, &QPushButton::clicked, this, [this] {
        if (!busy_)
            done(BrowsePublic);
    });
    connect(close, &QPushButton::clicked, this, [this] { reject(); });
    connect(caFile_, &QPushButton::clicked, this, [this] { chooseCaFile(); });
    connect(caFileClear_, &QPushButton::clicked, this, [this] { forgetCaFile(); });

    // The stored authority file could not be loaded at start: say so before anything is sent.
    if (const QString caError = cloudCaLoadError(); !caError.isEmpty())
        showStatus(caError);
}

// The checks run here and stop at the first problem, before anything is stored or sent. The work
// functions capture copies of the texts and the client's address, not the dialog, so they read no
// widget while running and can be sent again after the password fields have been cleared.
void CloudAccountDialog::submit()
{
    // Return in a password field lands here as well, so a disabled submit button alone would not
    // be enough.
    if (busy_ || retry_.waiting)
        return;
    const QString address = serverAddress_->text();
    if (const QString problem = cloudBaseUrlProblem(address); !problem.isEmpty()) {
        showStatus(problem);
        return;
    }
    // Before each request the client moves to the address (signed out, as here, it may).
    const auto toServer = [address](CloudClient* client) { return client->setServiceAddress(address); };
    if (tabs_->currentIndex() == 0) {
        const QString account = loginAccount_->text().trimmed();
        // Taken as typed, while the account name is trimmed: spaces may belong to a password.
        const QString password = loginPassword_->text();
        if (account.isEmpty() || password.isEmpty()) {
            showStatus(QStringLiteral("请输入账号和密码。"));
            return;
        }
        const bool remember = rememberLogin_->isChecked();
        CloudClient* client = &client_;
        storeServerAddress(address);
        // Must be set before runRequest(), because retryLater() turns down a request without a
        // line. The patience starts with the user's submission and is not renewed by a retry, so
        // it covers all of them together.
        retry_.line = kSignInRetryLine;
        retry_.patience = QDeadlineTimer(kRetryPatienceMs);
        runRequest(
            [client, toServer, remember, account, password] {
                // A refused address comes back as a failure with status 0, which retryLater() does
                // not take, so its text goes to the status line at once.
                if (const QString refused = toServer(client); !refused.isEmpty())
                    return CloudResponse::failure(0, refused);
                // The switch's lock is released before the sign-in takes it again.
                const QString storeError = client->setRememberLogin(remember);
                // If the choice about remembering cannot be stored, the sign-in stops here and the
                // password is not sent.
                if (!storeError.isEmpty()) {
                    CloudResponse refused;
                    refused.error = storeError;
                    return refused;
                }
                return client->login(account, password);
            },
            [this](const CloudResponse& response) { signedIn(response); });
        return;
    }

    const QString password = registerPassword_->text();
    // CloudClient::registerAccount() sends accept_management as true without looking, so the
    // user's consent has to be checked here.
    if (!acceptManagement_->isChecked()) {
        showStatus(QStringLiteral("请先确认所属管理者的内容权限。"));
        return;
    }
    if (password != registerConfirm_->text()) {
        showStatus(QStringLiteral("两次密码不一致。"));
        return;
    }
    const QString account = registerAccount_->text().trimmed();
    const QString email = registerEmail_->text().trimmed();
    if (account.isEmpty() || email.isEmpty() || password.isEmpty()) {
        showStatus(QStringLiteral("请填写账号、邮箱和密码。"));
        return;
    }
    const QString invitation = registerInvitation_->text().trimmed();
    CloudClient* client = &client_;
    storeServerAddress(address);
    retry_.line = kRegistrationRetryLine;
    retry_.patience = QDeadlineTimer(kRetryPatienceMs);
    runRequest(
        [client, toServer, account, email, password, invitation] {
            if (const QString refused = toServer(client); !refused.isEmpty())
                return CloudResponse::failure(0, refused);
            return client->registerAccount(account, email, password, invitation);
        },
        [this](const CloudResponse& response) { registered(response); });
}

// Starts `work` and deals with its answer. The callback keeps its own copy of the work, because a
// busy server may require the same request again. The password fields are emptied after any
// answer, success or failure, so after a failure the user types the password anew, whereas an
// automatic retry uses the captured copy.
void CloudAccountDialog::runRequest(CloudWork work, std::function<void(const CloudResponse&)> done)
{
    setBusy(true);
    runCloudTask(this, work, [this, work, done = std::move(done)](const CloudResponse& response) {
        // Idle has to come first: if retryLater() then takes over, it switches the inputs off
        // again with busy_ already false, which leaves closing and public browsing open during the
        // wait.
        setBusy(false);
        loginPassword_->clear();
        registerPassword_->clear();
        registerConfirm_->clear();
        if (!response.isSuccess()) {
            if (!retryLater(response, work, done))
                showStatus(response.error);
            return;
        }
        // An exception must not travel on into the event loop that called this callback, so its
        // message ends on the status line.
        try {
            done(response);
        } catch (const std::exception& error) {
            showStatus(QString::fromUtf8(error.what()));
        }
    });
}

// Returns true when it has taken the answer over and started the countdown; on false the caller
// shows the error. The inputs go off without busy_, so the user can still leave.
bool CloudAccountDialog::retryLater(const CloudResponse& response, const CloudWork& work,
                                    const std::function<void(const CloudResponse&)>& done)
{
    // Only a server that is busy for now says when to ask again; a refusal for too many failed
    // tries (429) is not tried again behind the user's back.
    if (response.status != 503 || response.retryAfterSeconds <= 0 || !retry_.line)
        return false;
    // The whole wait must fit into what is left of the minute. If the server asks for 25 s each
    // time and answers at once, the request goes out at 0, 25 and 50 s; the next wait would need
    // 25 s with 10 left, so the error is shown instead.
    if (std::chrono::seconds(response.retryAfterSeconds) > retry_.patience.remainingTimeAsDuration())
        return false;
    retry_.waiting = true;
    retry_.work = work;
    retry_.done = done;
    retry_.secondsLeft = response.retryAfterSeconds;
    enableInputs(false);
    showStatus(QString::fromUtf8(retry_.line).arg(retry_.secondsLeft));
    retryTimer_->start();
    return true;
}

// Runs once a second. A wait of 3 shows 3 at once, then 2 and 1, and the third tick sends the
// request.
void CloudAccountDialog::countDownRetry()
{
    if (!retry_.waiting)
        return;
    if (--retry_.secondsLeft > 0) {
        showStatus(QString::fromUtf8(retry_.line).arg(retry_.secondsLeft));
        return;
    }
    retryTimer_->stop();
    // The waiting state is cleared and the request moved out before it starts, so another busy
    // answer can fill them afresh. The line and the patience stay, as they belong to the
    // submission and not to one try.
    retry_.waiting = false;
    CloudWork work = std::exchange(retry_.work, {});
    std::function<void(const CloudResponse&)> done = std::exchange(retry_.done, {});
    runRequest(std::move(work), std::move(done));
}

// Also fine when nothing waits: stopping an idle timer does nothing, and a default Retry has no
// line, so retryLater() accepts nothing until the next submission sets one.
void CloudAccountDialog::dropRetry()
{
    retryTimer_->stop();
    // The request holds the password: it goes with the retry.
    retry_ = Retry{};
}

void CloudAccountDialog::setBusy(bool busy)
{
    // Set before enableInputs(), which looks at it to decide about the browse button. Going idle
    // leaves the status text alone, for the answer to replace.
    busy_ = busy;
    enableInputs(!busy);
    if (busy)
        showStatus(QStringLiteral("正在连接服务，请稍候…"));
}

// The browse button is off only while a request runs. With `enabled` false and busy_ false, the
// state of a waiting retry, it stays on.
void CloudAccountDialog::enableInputs(bool enabled)
{
    tabs_->setEnabled(enabled);
    serverAddress_->setEnabled(enabled);
    caFile_->setEnabled(enabled);
    caFileClear_->setEnabled(enabled);
    submit_->setEnabled(enabled);
    // Browsing the public resources instead ends a wait for a retry, as closing does.
    browsePublic_->setEnabled(enabled || !busy_);
}

// Takes the Chinese source text and translates it here, so callers pass it untranslated; the label
// shows it as plain text.
void CloudAccountDialog::showStatus(const QString& chinese)
{
    status_->setText(translateCloudText(chinese));
}

// Reached only after a successful login. A login that could not be saved for the next start is
// still a login, so the user gets a warning and the dialog ends as signed in. The store's message
// is translated by itself first, then the sentence around it.
void CloudAccountDialog::signedIn(const CloudResponse&)
{
    const QString storeError = client_.lastStoreError();
    if (!storeError.isEmpty()) {
        showWarning(this, tr8("登录记忆"),
                    translateCloudText(QStringLiteral("本次登录成功，但无法记住登录：%1").arg(translateCloudText(storeError))));
    }
    done(SignedIn);
}

void CloudAccountDialog::registered(const CloudResponse&)
{
    const QString account = registerAccount_->text();
    // Changing the tab runs pageChanged(), which clears the status line, so the message about the
    // approval has to be set after it.
    tabs_->setCurrentIndex(0);
    loginAccount_->setText(account);
    showStatus(QStringLiteral("注册完成，请等待团队管理员审核通过后再登录。"));
}

// Page 0 is sign-in and page 1 registration, the order in which build() adds them; submit() relies
// on the same order. The old status belonged to the other page and goes.
void CloudAccountDialog::pageChanged(int page)
{
    submit_->setText(page == 1 ? tr8("注册") : tr8("登录"));
    status_->clear();
}

// The choice takes effect when the box is toggled, not at the next sign-in; submit() passes it to
// the client once more before logging in.
void CloudAccountDialog::rememberToggled(bool remember)
{
    const QString error = client_.setRememberLogin(remember);
    if (error.isEmpty())
        status_->clear();
    else
        showStatus(error);
}

// The file dialog starts in the folder of the authority file in use, or in the home folder without
// one. Cancelling gives an empty path and changes nothing; a file that is refused leaves the
// displayed name as it was.
void CloudAccountDialog::chooseCaFile()
{
    if (busy_)
        return;
    const QString current = cloudCaCertificateFile();
    const QString path =
        prompter_.openFileName(this, tr8("选择证书颁发机构文件"),
                               current.isEmpty() ? QDir::homePath() : QFileInfo(current).absolutePath(),
                               tr8("PEM 证书 (*.pem *.crt *.cer);;所有文件 (*)"));
    if (path.isEmpty())
        return;
    const QString error = useCloudCaCertificateFile(path);
    if (!error.isEmpty()) {
        showStatus(error);
        return;
    }
    status_->clear();
    showCaFile();
}

void CloudAccountDialog::forgetCaFile()
{
    if (busy_)
        return;
    useCloudCaCertificateFile(QString());
    status_->clear();
    showCaFile();
}

// Asks for the file in use instead of being told, so the same call serves the start, a new choice
// and a removal. Without a file both the name and the remove button are hidden.
void CloudAccountDialog::showCaFile()
{
    const QString file = cloudCaCertificateFile();
    const QString line = QStringLiteral("额外信任的证书颁发机构：%1").arg(QDir::toNativeSeparators(file));
    caFileName_->setText(file.isEmpty() ? QString() : translateCloudText(line));
    caFileName_->setVisible(!file.isEmpty());
    caFileClear_->setVisible(!file.isEmpty());
}

// Escape and the close button arrive here. QDialog::reject() goes on to done(), so a waiting retry
// is dropped on this way too.
void CloudAccountDialog::reject()
{
    if (!busy_)
        QDialog::reject();
}

void CloudAccountDialog::done(int result)
{
    // Comes first, so no later tick of the countdown can start a request for a dialog that has
    // ended.
    dropRetry();
    QDialog::done(result);
}

void CloudAccountDialog::closeEvent(QCloseEvent* event)
{
    // The window frame's close button must be stopped at the event, or the window would go while
    // the request runs. When idle, QDialog::closeEvent() calls reject() for a visible dialog.
    if (busy_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

} // namespace orvane
