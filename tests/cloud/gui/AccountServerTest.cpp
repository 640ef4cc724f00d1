// The account dialog's server address and extra trusted authority, offscreen: the address from
// and back to the setting, addresses refused before any request, a sign-in at another service,
// and a team's own orvane-server over TLS with a certificate from the team's own authority.

#include "AccountDialogFixture.h"
#include "cloud/CloudText.h"
#include "support/cloud/TeamServer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSslError>
#include <QTemporaryDir>

namespace orvane::test {
namespace {

using AccountServer = AccountDialog;

QVariant setting(const char* key)
{
    return QSettings().value(QLatin1String(key));
}

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

TEST_F(AccountServer, TheAddressComesFromTheSettingAndGoesBackWithEachSubmission)
{
    // Nothing stored: the address the client talks to.
    open();
    EXPECT_EQ(edit("AccountServerAddress")->text(), service().baseAddress());

    // Stored: shown as stored, kept as the client holds it once a sign-in goes there.
    const CloudServiceUser user = addUser();
    QSettings().setValue(QLatin1String(kCloudServiceUrlSetting), service().baseAddress() + "//");
    open();
    EXPECT_EQ(edit("AccountServerAddress")->text(), service().baseAddress() + "//");
    edit("cloudLoginName")->setText(user.username);
    edit("cloudLoginPassword")->setText("pw");
    dialog_->submit();
    settle();
    EXPECT_EQ(dialog_->result(), CloudAccountDialog::SignedIn) << status().toStdString();
    EXPECT_EQ(setting(kCloudServiceUrlSetting).toString(), service().baseAddress());

    // A registration takes it along too.
    QSettings().remove(QLatin1String(kCloudServiceUrlSetting));
    open();
    edit("AccountServerAddress")->setText(" " + service().baseAddress() + "/ ");
    fillRegistration("newcomer", "n@x.invalid", "secret-pw", "secret-pw", true);
    dialog_->submit();
    settle();
    EXPECT_EQ(status(), "注册完成，请等待团队管理员审核通过后再登录。");
    EXPECT_EQ(setting(kCloudServiceUrlSetting).toString(), service().baseAddress());
    EXPECT_EQ(countRequests("/api/v1/auth/register/"), 1);
}

TEST_F(AccountServer, ARefusedAddressSaysWhyAndNothingIsSentOrStored)
{
    const CloudServiceUser user = addUser();
    const char* const httpElsewhere =
        "http:// 只能用于本机上的服务器（localhost 或 127.0.0.1），其他服务器须使用 https://。";
    const char* const onlyHostAndPort = "服务器地址只能包含协议、主机和端口，不能带路径、查询或“#”部分。";
    const char* const notHttps = "服务器地址须以 https:// 开头（本机上的服务器也可用 http://）。";
    struct Case {
        const char* address;
        const char* why;
    };
    const Case cases[] = {
        {"", "请填写服务器地址。"},
        {" / ", "请填写服务器地址。"},
        {"http://10.0.0.1", httpElsewhere},
        {"http://cloud.example.com:8080", httpElsewhere},
        {"https://cloud.example.com/api", onlyHostAndPort},
        {"http://127.0.0.1:8080/api/v1", onlyHostAndPort},
        {"https://cloud.example.com?team=1", onlyHostAndPort},
        {"https://cloud.example.com#top", onlyHostAndPort},
        {"https://alice:secret@cloud.example.com", "服务器地址不能包含用户名或密码。"},
        {"ftp://cloud.example.com", notHttps},
        {"cloud.example.com:8443", notHttps},
        {"https://cloud.example.com:99999", "服务器地址不是有效的网址。"},
    };
    open();
    const QUrl before = client_->baseUrl();
    for (const int page : {0, 1}) {
        for (const Case& c : cases) {
            if (page == 0) {
                tabs()->setCurrentIndex(0);
                edit("cloudLoginName")->setText(user.username);
                edit("cloudLoginPassword")->setText("pw");
            } else {
                fillRegistration("someone", "s@x.invalid", "secret", "secret", true);
            }
            edit("AccountServerAddress")->setText(QString::fromUtf8(c.address));
            dialog_->submit();
            EXPECT_EQ(status(), QString::fromUtf8(c.why)) << page << ' ' << c.address;
            EXPECT_FALSE(dialog_->isBusy()) << c.address;
            EXPECT_EQ(edit("AccountServerAddress")->text(), QString::fromUtf8(c.address));
        }
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(service().requestCount(), 0);
    EXPECT_FALSE(QSettings().contains(QLatin1String(kCloudServiceUrlSetting)));
    EXPECT_EQ(client_->baseUrl(), before);
    EXPECT_TRUE(dialog_->isVisible());

    // The English interface says it in English.
    setEnglishUi(true);
    open();
    edit("AccountServerAddress")->setText("http://10.0.0.1");
    edit("cloudLoginName")->setText(user.username);
    edit("cloudLoginPassword")->setText("pw");
    dialog_->submit();
    setEnglishUi(false);
    EXPECT_EQ(status(), "http:// is only for a server on this computer (localhost or 127.0.0.1); other servers need "
                        "https://.")
        << status().toStdString();
    QStringList labels;
    for (const QLabel* label : dialog_->findChildren<QLabel*>())
        labels << label->text();
    EXPECT_TRUE(labels.contains("Server address")) << labels.join('|').toStdString();
}

TEST_F(AccountServer, ASignInAtAnotherAddressTakesTheWholeClientThere)
{
    TestCloudService other;
    ASSERT_TRUE(other.isListening()) << other.errorString().toStdString();
    const CloudServiceUser user = addUserTo(other, QStringLiteral("elsewhere"));
    QSettings().setValue(QLatin1String(kCloudServiceUrlSetting), service().baseAddress());
    open();
    edit("AccountServerAddress")->setText(other.baseAddress());
    edit("cloudLoginName")->setText("elsewhere");
    edit("cloudLoginPassword")->setText("pw");
    dialog_->submit();
    settle();
    ASSERT_EQ(dialog_->result(), CloudAccountDialog::SignedIn) << status().toStdString();
    EXPECT_EQ(setting(kCloudServiceUrlSetting).toString(), other.baseAddress());

    // Requests of every kind go there, and addresses the service sends resolve there.
    other.clearRequests();
    EXPECT_TRUE(client_->request("GET", "/api/v1/auth/me/").isSuccess());
    EXPECT_TRUE(client_
                    ->sessionBoundRequest("GET", "/api/v1/auth/me/", {}, client_->accountId(), client_->sessionEpoch(),
                                          10'000, true, false)
                    .isSuccess());
    EXPECT_TRUE(client_->cloneForWorker()->request("GET", "/api/v1/auth/me/").isSuccess());
    EXPECT_EQ(other.requestCount(), 3);
    EXPECT_EQ(client_->resolveServiceUrl("/ws/v1/interop/").toString(), other.baseAddress() + "/ws/v1/interop/");
    EXPECT_EQ(service().requestCount(), 0);

    // The login is remembered for that service alone: started at the first address again, the
    // program forgets it without sending it anywhere.
    ASSERT_TRUE(QFileInfo::exists(sessionFile()));
    dialog_.reset();
    client_.reset();
    const std::unique_ptr<CloudClient> restarted = makeClient(makeStore());
    const CloudResponse restored = restarted->restoreSession();
    EXPECT_EQ(restored.error, "登录记忆的服务地址已改变，请重新登录。");
    EXPECT_FALSE(restarted->isLoggedIn());
    EXPECT_FALSE(QFileInfo::exists(sessionFile()));
    EXPECT_EQ(service().requestCount(), 0);
    EXPECT_EQ(other.requestCount(), 3);
}

// A team's orvane-server on 127.0.0.1 with a free port, its certificate from the team's authority.
class AccountTeamServer : public AccountDialog {
protected:
    void SetUp() override
    {
        AccountDialog::SetUp();
        ASSERT_TRUE(folder_.isValid());
        team_ = makeTestAuthority(folder_.path(), QStringLiteral("team"));
        ASSERT_TRUE(team_.error.isEmpty()) << team_.error.toStdString();
    }

    // Serves with `authority`'s server certificate, with the user alice.
    std::unique_ptr<TeamServer> startServer(const TestAuthority& authority)
    {
        const QString data = folder_.filePath(QStringLiteral("data-") + QString::number(++servers_));
        auto server = std::make_unique<TeamServer>(data);
        EXPECT_TRUE(server->createUser(QStringLiteral("alice"), QStringLiteral("alice-secret")))
            << server->errorString().toStdString();
        EXPECT_TRUE(server->startTls(authority)) << server->errorString().toStdString();
        return server;
    }

    void chooseAuthority(const QString& path)
    {
        prompter_.files.push_back(path);
        child<QPushButton>("AccountCaFile")->click();
    }

    void signInAt(const TeamServer& server)
    {
        edit("AccountServerAddress")->setText(server.baseAddress());
        edit("cloudLoginName")->setText(QStringLiteral("alice"));
        edit("cloudLoginPassword")->setText(QStringLiteral("alice-secret"));
        dialog_->submit();
        settle();
    }

    QString authorityLine() const
    {
        const QLabel* label = child<QLabel>("AccountCaFileName");
        return label->isVisibleTo(dialog_.get()) ? label->text() : QString();
    }

    QTemporaryDir folder_;
    TestAuthority team_;
    int servers_ = 0;
};

TEST_F(AccountTeamServer, ReachedOnceItsAuthorityIsTrustedAndRefusedWithHostAndReasonBefore)
{
    const std::unique_ptr<TeamServer> server = startServer(team_);
    ASSERT_TRUE(server->baseAddress().startsWith("https://127.0.0.1:")) << server->baseAddress().toStdString();
    open();
    EXPECT_TRUE(authorityLine().isEmpty());

    signInAt(*server);
    EXPECT_FALSE(client_->isLoggedIn());
    EXPECT_TRUE(dialog_->isVisible());
    EXPECT_TRUE(status().startsWith(QStringLiteral("无法验证服务器 127.0.0.1:%1 的证书：").arg(server->port())))
        << status().toStdString();
    EXPECT_TRUE(status().contains(QSslError(QSslError::UnableToGetLocalIssuerCertificate).errorString()))
        << status().toStdString();
    EXPECT_FALSE(server->log().contains("/api/v1/auth/login/")) << server->log().toStdString();

    // The team's authority, chosen beside the address, is trusted from then on.
    chooseAuthority(team_.authorityCertificate);
    EXPECT_TRUE(status().isEmpty()) << status().toStdString();
    EXPECT_EQ(authorityLine(), "额外信任的证书颁发机构：" + shown(team_.authorityCertificate));
    EXPECT_EQ(setting(kCloudCaCertificateFileSetting).toString(), team_.authorityCertificate);
    signInAt(*server);
    ASSERT_EQ(dialog_->result(), CloudAccountDialog::SignedIn) << status().toStdString();
    EXPECT_EQ(client_->account().username, "alice");
    EXPECT_TRUE(server->log().contains("/api/v1/auth/login/"));
    EXPECT_TRUE(client_->request("GET", "/api/v1/auth/me/").isSuccess());

    // A dialog opened later shows the trusted authority; removing it trusts the system's alone.
    open();
    EXPECT_EQ(authorityLine(), "额外信任的证书颁发机构：" + shown(team_.authorityCertificate));
    child<QPushButton>("AccountCaFileClear")->click();
    EXPECT_TRUE(authorityLine().isEmpty());
    EXPECT_FALSE(QSettings().contains(QLatin1String(kCloudCaCertificateFileSetting)));
    signInAt(*server);
    EXPECT_FALSE(client_->isLoggedIn());
    EXPECT_TRUE(status().startsWith("无法验证服务器 ")) << status().toStdString();
}

// A teammate registers in the dialog and signs in once the administrator ran "admin approve".
TEST_F(AccountTeamServer, ATeammateRegistersAndSignsInOnceTheAdministratorApproved)
{
    const std::unique_ptr<TeamServer> server = startServer(team_);
    open();
    chooseAuthority(team_.authorityCertificate);
    edit("AccountServerAddress")->setText(server->baseAddress());
    fillRegistration("bob", "bob@team.invalid", "bob-secret", "bob-secret", true);
    dialog_->submit();
    settle();
    EXPECT_EQ(status(), "注册完成，请等待团队管理员审核通过后再登录。");
    ASSERT_EQ(tabs()->currentIndex(), 0);
    EXPECT_EQ(edit("cloudLoginName")->text(), "bob");

    // A look-alike of that name, a name with a character that hides, or that address under another
    // name: each refused with what is wrong, in the interface's language, on the page it was typed on.
    const struct {
        bool english;
        const char* name;
        const char* email;
        const char* shown;
    } registrations[] = {
        {false, "ＢＯＢ", "carol@team.invalid", "该账号已被注册。"},
        {true, "Bob", "carol@team.invalid", "This account is already registered."},
        {false, "carol\u200B", "carol@team.invalid",
         "账号不能包含不可见字符、控制字符或空格以外的空白（如零宽空格、文字方向控制符）。"},
        {false, "carol", "Bob@Team.invalid", "该邮箱已被其他账号使用。"},
        {true, "carol", "bob@team.invalid", "This e-mail address is already used by another account."},
    };
    for (const auto& registration : registrations) {
        SCOPED_TRACE(registration.shown);
        setEnglishUi(registration.english);
        fillRegistration(QString::fromUtf8(registration.name), QString::fromUtf8(registration.email), "carol-secret",
                         "carol-secret", true);
        dialog_->submit();
        settle();
        setEnglishUi(false);
        EXPECT_EQ(status(), QString::fromUtf8(registration.shown)) << status().toStdString();
        EXPECT_EQ(tabs()->currentIndex(), 1);
    }
    tabs()->setCurrentIndex(0);

    // Meanwhile a sign-in says why it is refused, in the interface's language, and nothing else.
    const struct {
        bool english;
        const char* password;
        const char* shown;
    } refusals[] = {
        {false, "bob-secret", "账号正在等待审核。"},
        {true, "bob-secret", "Your account is waiting for approval."},
        {false, "wrong", "账号或密码错误。"},
        {true, "wrong", "Incorrect account or password."},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.shown);
        setEnglishUi(refusal.english);
        edit("cloudLoginPassword")->setText(QString::fromUtf8(refusal.password));
        dialog_->submit();
        settle();
        setEnglishUi(false);
        EXPECT_EQ(status(), refusal.shown) << status().toStdString();
        EXPECT_FALSE(client_->isLoggedIn());
    }

    ASSERT_TRUE(server->approve("bob")) << server->errorString().toStdString();
    edit("cloudLoginPassword")->setText("bob-secret");
    dialog_->submit();
    settle();
    ASSERT_EQ(dialog_->result(), CloudAccountDialog::SignedIn) << status().toStdString();
    EXPECT_EQ(client_->account().username, "bob");
}

TEST_F(AccountTeamServer, TheAuthorityVouchesOnlyForTheNamesItSigned)
{
    const TestAuthority other = makeTestAuthority(folder_.path(), QStringLiteral("other"));
    ASSERT_TRUE(other.error.isEmpty()) << other.error.toStdString();
    const TestAuthority named =
        makeTestAuthority(folder_.path(), QStringLiteral("named"), {QStringLiteral("DNS:localhost")});
    ASSERT_TRUE(named.error.isEmpty()) << named.error.toStdString();
    struct Case {
        const char* name;
        const TestAuthority& serving;
        const TestAuthority& trusted;
        QSslError::SslError reason;
    };
    const Case cases[] = {
        {"another authority trusted", team_, other, QSslError::UnableToGetLocalIssuerCertificate},
        {"certificate for another host name", named, named, QSslError::HostNameMismatch},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<TeamServer> server = startServer(c.serving);
        open();
        chooseAuthority(c.trusted.authorityCertificate);
        signInAt(*server);
        EXPECT_FALSE(client_->isLoggedIn()) << c.name;
        EXPECT_TRUE(status().startsWith(QStringLiteral("无法验证服务器 127.0.0.1:%1 的证书：").arg(server->port())))
            << c.name << ": " << status().toStdString();
        EXPECT_TRUE(status().contains(QSslError(c.reason).errorString())) << c.name << ": " << status().toStdString();
        EXPECT_FALSE(server->log().contains("/api/v1/auth/login/")) << c.name;
    }
}

TEST_F(AccountTeamServer, AnAuthorityFileThatCannotServeIsRefusedAndChangesNothing)
{
    const auto write = [&](const QString& name, const QByteArray& bytes) {
        QFile file(folder_.filePath(name));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return file.fileName();
    };
    QFile authority(team_.authorityCertificate);
    ASSERT_TRUE(authority.open(QIODevice::ReadOnly));
    const QByteArray authorityPem = authority.readAll();
    const QString unreadable = QStringLiteral("无法读取证书颁发机构文件 %1。");
    const QString noAuthority = QStringLiteral("证书颁发机构文件 %1 中没有 PEM 格式的 CA 证书。");
    struct Case {
        QString path;
        QString why;
    };
    const Case cases[] = {
        {folder_.filePath("missing.pem"), unreadable},
        {folder_.path(), unreadable},
        {write("text.pem", "not a certificate\n"), noAuthority},
        {team_.serverKey, noAuthority},
        {team_.serverCertificate, noAuthority},
        {write("large.pem", authorityPem + QByteArray(1024 * 1024, '\n')),
         QStringLiteral("证书颁发机构文件 %1 过大（上限 1 MiB）。")},
    };

    open();
    chooseAuthority(team_.authorityCertificate);
    const QString trusted = "额外信任的证书颁发机构：" + shown(team_.authorityCertificate);
    ASSERT_EQ(authorityLine(), trusted);
    for (const Case& c : cases) {
        chooseAuthority(c.path);
        EXPECT_EQ(status(), c.why.arg(shown(c.path)));
        EXPECT_EQ(authorityLine(), trusted) << c.path.toStdString();
        EXPECT_EQ(setting(kCloudCaCertificateFileSetting).toString(), team_.authorityCertificate);
    }
    // A cancelled choice changes nothing either.
    child<QPushButton>("AccountCaFile")->click();
    EXPECT_EQ(authorityLine(), trusted);
    ASSERT_EQ(prompter_.fileChoices.size(), qsizetype(std::size(cases) + 2));
    EXPECT_EQ(prompter_.fileChoices.back(), "选择证书颁发机构文件 | " + QFileInfo(team_.authorityCertificate).absolutePath()
                                                + " | PEM 证书 (*.pem *.crt *.cer);;所有文件 (*)");

    // The trust still holds: a sign-in at the team's server passes.
    const std::unique_ptr<TeamServer> server = startServer(team_);
    signInAt(*server);
    EXPECT_EQ(dialog_->result(), CloudAccountDialog::SignedIn) << status().toStdString();

    // A stored file that went away is reported when the dialog opens, before anything is sent.
    QSettings().setValue(QLatin1String(kCloudCaCertificateFileSetting), folder_.filePath("gone.pem"));
    loadCloudCaSetting();
    open();
    EXPECT_EQ(status(), unreadable.arg(shown(folder_.filePath("gone.pem"))));
}

} // namespace
} // namespace orvane::test
