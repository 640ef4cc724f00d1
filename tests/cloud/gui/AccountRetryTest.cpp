// The account dialog (offscreen) against a busy server: orvane-server's own front with one
// password hash at a time and little patience, whose one hash the test holds as a slow hash
// would. The sign-in or registration turned away is sent again after the wait the server asked
// for, counted down on the status line; closing the dialog ends the wait; a refusal that asks
// for no retry, or for one past the user's patience, is shown as it is.

#include "AccountDialogFixture.h"
#include "contract/Services.h"
#include "model/InterfaceLanguage.h"
#include "support/cloud/CloudServerBridge.h"

#include <QRegularExpression>
#include <QTest>

#include <optional>

namespace orvane::test {
namespace {

using Line = server::PasswordHashing;

class AccountRetry : public AccountDialog {
protected:
    // orvane-server's own front with one hash at a time and 0.4 s of patience, with the one hash
    // held as a slow hash holds it; the dialog opened on it with a user's sign-in (or with the
    // page filled by `fill`) sent; whether it then waits to send it again.
    bool submitWhileBusy(const std::function<void()>& fill = {})
    {
        CloudServerBridge& server = service().server();
        if (!line_) {
            server.setPasswordHashing(1, std::chrono::milliseconds(400));
            user_ = addUser();
            front_ = QString::fromStdString(server.frontAddress());
            line_ = &server.services().passwordHashing;
        }
        held_.emplace(*line_, Line::Clock::time_point{});
        open();
        edit("AccountServerAddress")->setText(front_);
        if (fill) {
            fill();
        } else {
            edit("cloudLoginName")->setText(user_.username);
            edit("cloudLoginPassword")->setText("pw");
        }
        dialog_->submit();
        return waitFor([this] { return dialog_->isWaitingToRetry(); });
    }
    // The hash ahead ends.
    void release() { held_.reset(); }

private:
    CloudServiceUser user_;
    QString front_;
    Line* line_ = nullptr;
    std::optional<Line::Turn> held_;
};

bool matches(const QString& text, const char* pattern)
{
    return QRegularExpression(QRegularExpression::anchoredPattern(QString::fromUtf8(pattern))).match(text).hasMatch();
}

TEST_F(AccountRetry, ABusyServerIsAskedAgainAfterItsWaitAndTheRequestGoesThrough)
{
    struct Case {
        const char* what;
        const char* waiting; // the status line while it waits, as a pattern
    };
    const Case cases[] = {
        {"sign-in", "服务器正忙，[1-9] 秒后自动重试登录。"},
        {"registration", "服务器正忙，[1-9] 秒后自动重试注册。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool signIn = std::string_view(c.what) == "sign-in";
        if (signIn)
            ASSERT_TRUE(submitWhileBusy()) << status().toStdString();
        else
            ASSERT_TRUE(submitWhileBusy([this] {
                fillRegistration("newcomer", "n@x.invalid", "secret-pw", "secret-pw", true);
            })) << status().toStdString();
        EXPECT_TRUE(matches(status(), c.waiting)) << status().toStdString();
        // It may be closed meanwhile, or left for the public resources; nothing else is sent.
        EXPECT_FALSE(dialog_->isBusy());
        EXPECT_TRUE(child<QPushButton>("cloudAccountClose")->isEnabled());
        EXPECT_TRUE(child<QPushButton>("cloudBrowsePublic")->isEnabled());
        EXPECT_FALSE(child<QPushButton>("cloudAccountSubmit")->isEnabled());
        EXPECT_FALSE(tabs()->isEnabled());
        EXPECT_FALSE(edit("AccountServerAddress")->isEnabled());

        // The hash ahead ends; the request goes again once the wait is over.
        release();
        ASSERT_TRUE(waitFor([this] { return !dialog_->isWaitingToRetry(); }));
        settle();
        if (signIn) {
            EXPECT_TRUE(finished());
            EXPECT_EQ(dialog_->result(), CloudAccountDialog::SignedIn) << status().toStdString();
            EXPECT_TRUE(client_->isLoggedIn());
        } else {
            EXPECT_EQ(status(), "注册完成，请等待团队管理员审核通过后再登录。");
            EXPECT_EQ(tabs()->currentIndex(), 0);
        }
    }
}

TEST_F(AccountRetry, EndingTheDialogWhileItWaitsSendsNothingMore)
{
    struct Case {
        const char* how;
        std::function<void()> end;
        int result;
    };
    const Case cases[] = {
        {"close button", [this] { child<QPushButton>("cloudAccountClose")->click(); }, CloudAccountDialog::Closed},
        {"Escape", [this] { QTest::keyClick(dialog_.get(), Qt::Key_Escape); }, CloudAccountDialog::Closed},
        {"window", [this] { dialog_->close(); }, CloudAccountDialog::Closed},
        {"public resources", [this] { child<QPushButton>("cloudBrowsePublic")->click(); },
         CloudAccountDialog::BrowsePublic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        ASSERT_TRUE(submitWhileBusy()) << status().toStdString();
        const QRegularExpressionMatch wait =
            QRegularExpression(QStringLiteral("服务器正忙，([0-9]+) 秒后自动重试登录。")).match(status());
        ASSERT_TRUE(wait.hasMatch()) << status().toStdString();
        c.end();
        EXPECT_TRUE(finished());
        EXPECT_EQ(dialog_->result(), c.result);
        EXPECT_FALSE(dialog_->isWaitingToRetry());
        release();
        // A second past the wait the server asked for: no request left the dialog.
        const QDeadlineTimer past(std::chrono::seconds(wait.captured(1).toInt() + 1));
        while (!past.hasExpired()) {
            QTest::qWait(20);
            ASSERT_FALSE(dialog_->isBusy());
        }
        EXPECT_FALSE(client_->isLoggedIn());
    }
}

// Refusals that ask for no retry the dialog may make, or for one past the user's minute, show
// the service's text at once; a busy answer within it counts down in the interface's language.
TEST_F(AccountRetry, OnlyABusyServersWaitWithinAMinuteIsWaitedFor)
{
    struct Case {
        int status;
        const char* retryAfter; // nullptr: none
        const char* detail;
    };
    const Case refusals[] = {
        {503, "61", "服务器正忙，请在 61 秒后再试。"},
        {503, nullptr, "服务暂不可用。"},
        {503, "soon", "服务暂不可用。"},
        {429, "2", "登录尝试过于频繁，请在 2 秒后再试。"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.detail);
        service().reset();
        const CloudServiceUser own = addUser();
        CloudFault fault = CloudFault::on("POST", "/api/v1/auth/login/")
                               .answer(c.status, QStringLiteral(R"({"detail":"%1","code":"x"})")
                                                     .arg(QString::fromUtf8(c.detail))
                                                     .toUtf8());
        if (c.retryAfter)
            fault.withHeader("Retry-After", c.retryAfter);
        service().addFault(fault);
        open();
        edit("cloudLoginName")->setText(own.username);
        edit("cloudLoginPassword")->setText("pw");
        dialog_->submit();
        settle();
        EXPECT_FALSE(dialog_->isWaitingToRetry());
        EXPECT_EQ(status(), QString::fromUtf8(c.detail));
        EXPECT_TRUE(child<QPushButton>("cloudAccountSubmit")->isEnabled());
        EXPECT_EQ(countRequests("/api/v1/auth/login/"), 1);
    }

    // In English, with the stand-in's busy answer once: counted down, then signed in.
    service().reset();
    const CloudServiceUser own = addUser();
    service().addFault(CloudFault::on("POST", "/api/v1/auth/login/")
                           .answer(503, R"({"detail":"服务器正忙，请在 2 秒后再试。","code":"busy"})")
                           .withHeader("Retry-After", "2"));
    setEnglishUi(true);
    open();
    edit("cloudLoginName")->setText(own.username);
    edit("cloudLoginPassword")->setText("pw");
    dialog_->submit();
    ASSERT_TRUE(waitFor([this] { return dialog_->isWaitingToRetry(); }));
    EXPECT_EQ(status(), "The server is busy. Signing in again in 2 s.");
    ASSERT_TRUE(waitFor([this] { return status() == "The server is busy. Signing in again in 1 s."; }))
        << status().toStdString();
    ASSERT_TRUE(waitFor([this] { return finished(); })) << status().toStdString();
    setEnglishUi(false);
    EXPECT_EQ(dialog_->result(), CloudAccountDialog::SignedIn);
    EXPECT_EQ(countRequests("/api/v1/auth/login/"), 2);
}

} // namespace
} // namespace orvane::test
