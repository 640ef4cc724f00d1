// The account dialog (offscreen) against the local test cloud service: validation, the busy
// state, answers, registration, the remember switch and the English interface.

#include "AccountDialogFixture.h"
#include "cloud/CloudText.h"
#include "support/cloud/ServerSeedsSignIn.h"

#include <QSignalSpy>
#include <QTest>

namespace orvane::test {
namespace {

// Works the account dialog through its named widgets and checks what it shows, what it sends and
// how it ends. A test opens the dialog first, since the lookups search the current one, then fills
// fields, submits and calls settle before reading the outcome. Input errors are reported without a
// request. Once a request has run, the password fields are emptied, whether it succeeded or
// failed. Held or faked answers of the service make the busy state and the failures repeatable.
TEST_F(AccountDialog, ValidationComesBeforeAnyRequestAndInItsOrder)
{
    open();
    edit("cloudLoginName")->setText("   ");
    edit("cloudLoginPassword")->setText("pw");
    dialog_->submit();
    EXPECT_EQ(status(), "请输入账号和密码。");
    // A refusal made by the dialog itself leaves the password in place, so the user need not type
    // it again.
    EXPECT_EQ(edit("cloudLoginPassword")->text(), "pw");

    struct Case {
        const char* account;
        const char* email;
        const char* password;
        const char* confirm;
        bool accept;
        const char* message;
    };
    // The order of the checks shows in cases with several errors: the permission box comes first,
    // then equal passwords, then missing fields. The first case breaks all three rules and reports
    // the box. Passwords are not trimmed, so "a" and "a " differ, and two empty ones match and
    // reach the last check.
    const Case cases[] = {
        {"", "", "a", "b", false, "请先确认所属管理者的内容权限。"},
        {"name", "n@x.invalid", "a", "b", true, "两次密码不一致。"},
        {"name", "n@x.invalid", "a", "a ", true, "两次密码不一致。"},
        {"name", "n@x.invalid", "", "", true, "请填写账号、邮箱和密码。"},
        {"  ", "n@x.invalid", "a", "a", true, "请填写账号、邮箱和密码。"},
        {"name", " ", "a", "a", true, "请填写账号、邮箱和密码。"},
    };
    for (const Case& c : cases) {
        fillRegistration(c.account, c.email, c.password, c.confirm, c.accept);
        dialog_->submit();
        EXPECT_EQ(status(), c.message) << c.message;
        EXPECT_EQ(edit("cloudRegisterPassword")->text(), c.password);
        EXPECT_EQ(confirmField()->text(), c.confirm);
    }
    // Covers the sign-in attempt and all the registration cases above together.
    EXPECT_EQ(service().requestCount(), 0);
    EXPECT_FALSE(dialog_->isBusy());
}

TEST_F(AccountDialog, ASignInEndsTheDialogWithItsResult)
{
    const CloudServiceUser user = addUser();
    open();
    // Connected before the submission, because finished is emitted once and a later spy would miss
    // it.
    QSignalSpy finishedSpy(dialog_.get(), &QDialog::finished);
    // The sign-in succeeds although the name has spaces around it, so they must not count as part
    // of the account.
    edit("cloudLoginName")->setText(" " + user.username + " ");
    edit("cloudLoginPassword")->setText("pw");
    // Return in the password field submits the sign-in page.
    QTest::keyClick(edit("cloudLoginPassword"), Qt::Key_Return);
    // Holds before settle is called: submitting sets the busy state and its message at once, which
    // closes the gap for a second submission.
    EXPECT_TRUE(dialog_->isBusy());
    EXPECT_EQ(status(), "正在连接服务，请稍候…");
    settle();
    ASSERT_EQ(finishedSpy.count(), 1);
    EXPECT_EQ(finishedSpy[0][0].toInt(), CloudAccountDialog::SignedIn);
    EXPECT_EQ(dialog_->result(), 1);
    EXPECT_TRUE(client_->isLoggedIn());
    EXPECT_TRUE(edit("cloudLoginPassword")->text().isEmpty());
    EXPECT_TRUE(warnings_.isEmpty());
    // Remembering is switched on by default, so a successful sign-in leaves a session file.
    EXPECT_TRUE(QFileInfo::exists(sessionFile()));
}

TEST_F(AccountDialog, WhileBusyNothingEndsOrRepeatsTheRequest)
{
    const CloudServiceUser user = addUser();
    open();
    service().addFault(CloudFault::on("POST", "/api/v1/auth/login/").heldAs("login"));
    edit("cloudLoginName")->setText(user.username);
    edit("cloudLoginPassword")->setText("pw");
    child<QPushButton>("cloudAccountSubmit")->click();
    // Goes on only when the request has reached the service, so that the attempts below really
    // happen during it.
    ASSERT_TRUE(service().waitForHeld("login"));

    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    dialog_->close();
    dialog_->reject();
    child<QPushButton>("cloudAccountClose")->click();
    child<QPushButton>("cloudBrowsePublic")->click();
    QTest::keyClick(edit("cloudLoginPassword"), Qt::Key_Return);
    dialog_->submit();
    // Runs events queued by the attempts, so that a delayed close or second request would show up
    // in the checks.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_TRUE(dialog_->isBusy());
    EXPECT_FALSE(tabs()->isEnabled());
    EXPECT_FALSE(child<QPushButton>("cloudAccountSubmit")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("cloudBrowsePublic")->isEnabled());
    EXPECT_EQ(countRequests("/api/v1/auth/login/"), 1);

    service().release("login");
    settle();
    EXPECT_TRUE(finished());
    EXPECT_EQ(dialog_->result(), CloudAccountDialog::SignedIn);
    // Counted again after the answer, because an attempt made while busy must not be carried out
    // afterwards either.
    EXPECT_EQ(countRequests("/api/v1/auth/login/"), 1);
}

TEST_F(AccountDialog, FailuresShowTheServiceTextAsItIs)
{
    const CloudServiceUser user = addUser();
    open();
    // The markup in the answer shows whether the service's text is displayed literally or
    // interpreted.
    service().addFault(CloudFault::on("POST", "/api/v1/auth/login/").answer(400, R"({"detail":"<b>x</b>"})"));
    edit("cloudLoginName")->setText(user.username);
    edit("cloudLoginPassword")->setText("pw");
    dialog_->submit();
    settle();
    EXPECT_EQ(status(), "<b>x</b>");
    EXPECT_EQ(child<QLabel>("cloudAccountStatus")->textFormat(), Qt::PlainText);
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_EQ(edit("cloudLoginName")->text(), user.username);
    // The password goes after an answered request, while the account name stays for the next try.
    EXPECT_TRUE(edit("cloudLoginPassword")->text().isEmpty());
    // A QLabel guesses its format unless told otherwise, so each label has to be set to plain text
    // explicitly.
    for (QLabel* label : dialog_->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();

    // The wrong password: the service's words alone, the password gone, the dialog still there.
    edit("cloudLoginPassword")->setText("wrong");
    dialog_->submit();
    settle();
    EXPECT_EQ(status(), "账号或密码错误。");
    EXPECT_TRUE(edit("cloudLoginPassword")->text().isEmpty());
    EXPECT_FALSE(client_->isLoggedIn());
}

TEST_F(AccountDialog, ARegistrationReturnsToSignInWithTheAccount)
{
    addInvitation(service().server(), addUser().id, "CODE");
    open();
    fillRegistration(" newbie ", "n@x.invalid", "secret-pw", "secret-pw", true);
    invitationField()->setText("CODE");
    // Return in the confirmation field submits the registration page.
    QTest::keyClick(confirmField(), Qt::Key_Return);
    settle();
    EXPECT_EQ(tabs()->currentIndex(), 0);
    // The sign-in page receives the name exactly as typed, spaces included, while the service
    // holds the account as "newbie".
    EXPECT_EQ(edit("cloudLoginName")->text(), " newbie ");
    EXPECT_EQ(status(), "注册完成，请等待团队管理员审核通过后再登录。");
    EXPECT_EQ(child<QPushButton>("cloudAccountSubmit")->text(), "登录");
    // All three password fields are cleared, but the e-mail address and the invitation code are
    // kept.
    for (QLineEdit* password : {edit("cloudRegisterPassword"), confirmField(), edit("cloudLoginPassword")})
        EXPECT_TRUE(password->text().isEmpty());
    EXPECT_EQ(edit("cloudRegisterEmail")->text(), "n@x.invalid");
    EXPECT_EQ(invitationField()->text(), "CODE");
    EXPECT_TRUE(dialog_->isVisible());
    // Registering does not sign in, as the account still awaits approval.
    EXPECT_FALSE(client_->isLoggedIn());
    EXPECT_TRUE(hasAccount(service().server(), "newbie"));

    // Registering the same name again: the service's refusal, the page kept.
    fillRegistration("newbie", "m@x.invalid", "secret-pw", "secret-pw", true);
    dialog_->submit();
    settle();
    EXPECT_EQ(tabs()->currentIndex(), 1);
    EXPECT_EQ(status(), "该账号已被注册。");
}

TEST_F(AccountDialog, ControlsOfThePages)
{
    open();
    QPushButton* submit = child<QPushButton>("cloudAccountSubmit");
    // Placed by hand so that the page change has a message to clear.
    child<QLabel>("cloudAccountStatus")->setText("old");
    tabs()->setCurrentIndex(1);
    EXPECT_EQ(submit->text(), "注册");
    EXPECT_TRUE(status().isEmpty());
    tabs()->setCurrentIndex(0);
    EXPECT_EQ(submit->text(), "登录");

    QLineEdit* password = edit("cloudLoginPassword");
    EXPECT_EQ(password->echoMode(), QLineEdit::Password);
    // The box is looked for by its text, and several boxes may carry it, so each match is clicked.
    for (QCheckBox* box : dialog_->findChildren<QCheckBox*>()) {
        if (box->text() == "显示密码")
            box->click();
    }
    EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
    // Showing the password on the sign-in page must not reveal the one on the registration page.
    EXPECT_EQ(edit("cloudRegisterPassword")->echoMode(), QLineEdit::Password);

    QSignalSpy finishedSpy(dialog_.get(), &QDialog::finished);
    child<QPushButton>("cloudBrowsePublic")->click();
    ASSERT_EQ(finishedSpy.count(), 1);
    EXPECT_EQ(finishedSpy[0][0].toInt(), CloudAccountDialog::BrowsePublic);
    // Browsing without an account ends the dialog without contacting the service.
    EXPECT_EQ(service().requestCount(), 0);

    open();
    child<QPushButton>("cloudAccountClose")->click();
    EXPECT_TRUE(finished());
    EXPECT_EQ(dialog_->result(), CloudAccountDialog::Closed);
}

TEST_F(AccountDialog, TheRememberSwitchAndAStoreThatCannotRemember)
{
    const CloudServiceUser user = addUser();
    open();
    QCheckBox* remember = child<QCheckBox>("cloudRememberLogin");
    EXPECT_TRUE(remember->isChecked());
    remember->setChecked(false);
    EXPECT_FALSE(client_->rememberLogin());
    EXPECT_TRUE(status().isEmpty());
    remember->setChecked(true);
    EXPECT_TRUE(client_->rememberLogin());

    // A store whose preference cannot be written: the box keeps the user's choice, the error shows.
    const QString preferences = QFileInfo(sessionFile()).absolutePath() + "/preferences.json";
    QFile::remove(preferences);
    // Puts a folder with content where the preferences file belongs, so the file can no longer be
    // written.
    ASSERT_TRUE(QDir().mkpath(preferences + "/x"));
    remember->setChecked(false);
    EXPECT_FALSE(remember->isChecked());
    EXPECT_TRUE(status().startsWith("无法保存登录记忆：")) << status().toStdString();
    // The client keeps its former setting when the write fails, so from here the box says no and
    // the client says yes.
    EXPECT_TRUE(client_->rememberLogin());

    // Signing in then fails before anything is sent.
    edit("cloudLoginName")->setText(user.username);
    edit("cloudLoginPassword")->setText("pw");
    dialog_->submit();
    settle();
    EXPECT_TRUE(status().startsWith("无法保存登录记忆：")) << status().toStdString();
    // No request may go out, neither for the failed switch nor for the sign-in that stops on the
    // same error.
    EXPECT_EQ(service().requestCount(), 0);
    EXPECT_TRUE(dialog_->isVisible());
}

TEST_F(AccountDialog, ASignInThatCannotBeRememberedWarnsAndStillSignsIn)
{
    const CloudServiceUser user = addUser();
    // The key's folder is blocked by a file, so the login cannot be protected.
    QTemporaryDir keys;
    // A plain file takes the name of the folder that should hold the key, so blocked/user.key
    // cannot be created.
    QFile blocker(keys.filePath("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The session folder stays the usual one; only the key's path is unusable, so the failure lies
    // in the encryption and not in writing the session.
    open(std::make_shared<CloudSessionStore>(QFileInfo(sessionFile()).absolutePath(), keys.filePath("blocked/user.key")));
    edit("cloudLoginName")->setText(user.username);
    edit("cloudLoginPassword")->setText("pw");
    dialog_->submit();
    settle();
    EXPECT_EQ(dialog_->result(), CloudAccountDialog::SignedIn);
    EXPECT_TRUE(client_->isLoggedIn());
    // The trouble is reported as one warning beside a sign-in that still counts as successful.
    ASSERT_EQ(warnings_.size(), 1);
    // The entry holds title and text joined by a bar. Only the beginning is compared, which leaves
    // the cause in the brackets open.
    EXPECT_TRUE(warnings_[0].startsWith("登录记忆|本次登录成功，但无法记住登录：无法加密登录记忆（")) << warnings_[0].toStdString();
}

TEST_F(AccountDialog, TheEnglishInterface)
{
    setEnglishUi(true);
    open();
    // Switched back right after opening: the dialog has taken its texts by then, and the next one
    // opened below must be Chinese again.
    setEnglishUi(false);
    EXPECT_GE(dialog_->minimumWidth(), 590);
    EXPECT_EQ(dialog_->windowTitle(), "Orvane · Sign In / Register");
    EXPECT_EQ(child<QPushButton>("cloudBrowsePublic")->text(), "Browse public resources  →");
    EXPECT_EQ(child<QPushButton>("cloudBrowsePublic")->accessibleName(), "Browse public resources");
    EXPECT_EQ(child<QCheckBox>("cloudRememberLogin")->text(), "Remember me and sign in automatically next time");
    EXPECT_EQ(tabs()->tabText(1), "Register");

    open();
    // The English layout asks for at least 590 pixels because its texts are longer; the Chinese
    // one stays at exactly 470.
    EXPECT_EQ(dialog_->minimumWidth(), 470);
    EXPECT_EQ(dialog_->objectName(), "LightAccountDialog");
}

} // namespace
} // namespace orvane::test
