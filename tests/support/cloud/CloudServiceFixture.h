#pragma once

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudSessionStore.h"
#include "cloud/CloudTrust.h"
#include "support/cloud/TestCloudService.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace orvane {

// Reaches the client's locked internals, which the session operations use, so that tests can
// sign in with tokens the test service issued and call the request core with its flags.
class CloudClientTestAccess {
public:
    static CloudResponse send(CloudClient& client, const QByteArray& method, const QString& path,
                              const QJsonObject& body, bool authorized, bool allowRefresh, int timeoutMs = 10'000)
    {
        QMutexLocker lock(&client.requestMutex_);
        return client.sendRequest(method, path, body, authorized, allowRefresh, timeoutMs);
    }

    static void signIn(CloudClient& client, const test::CloudTokenPair& tokens, const QJsonObject& account)
    {
        QMutexLocker lock(&client.requestMutex_);
        client.accessToken_ = tokens.accessToken;
        client.refreshToken_ = tokens.refreshToken;
        client.applyAccountJson(account);
    }

    static QString accessToken(CloudClient& client)
    {
        QMutexLocker lock(&client.requestMutex_);
        return client.accessToken_;
    }

    static QString refreshToken(CloudClient& client)
    {
        QMutexLocker lock(&client.requestMutex_);
        return client.refreshToken_;
    }
};

namespace test {

// One test cloud service for the suite (each test runs in a process of its own under CTest),
// reset before every test; settings go to a temporary folder.
class CloudServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = new TestCloudService; }
    static void TearDownTestSuite()
    {
        delete service_;
        service_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(service_->isListening()) << service_->errorString().toStdString();
        service_->reset();
        ASSERT_TRUE(settingsFolder_.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder_.path());
        QSettings().remove(QLatin1String(kCloudServiceUrlSetting));
        QSettings().remove(QLatin1String(kCloudCaCertificateFileSetting));
        // The trusted authorities are the process's: none carries over from an earlier test.
        loadCloudCaSetting();
        setCloudShuttingDown(false);
    }

    static TestCloudService& service() { return *service_; }

    std::unique_ptr<CloudClient> makeClient(std::shared_ptr<CloudSessionStore> store = {}) const
    {
        return std::make_unique<CloudClient>(service_->baseAddress(), std::move(store));
    }

    // A remembered-login store in this test's temporary folder, with its own key file.
    std::shared_ptr<CloudSessionStore> makeStore(const QString& keyName = QStringLiteral("user.key")) const
    {
        return std::make_shared<CloudSessionStore>(settingsFolder_.filePath(QStringLiteral("cloud-session")),
                                                   settingsFolder_.filePath(QStringLiteral("keys/") + keyName));
    }
    QString sessionFile() const { return settingsFolder_.filePath(QStringLiteral("cloud-session/session.bin")); }

    // An approved user "userN" with the password "pw", these online permissions and further
    // account fields ("can_upload", ...).
    CloudServiceUser addUser(const QJsonObject& permissions = {}, const QJsonObject& extra = {})
    {
        CloudServiceUser user;
        user.username = QStringLiteral("user%1").arg(++users_);
        user.password = QStringLiteral("pw");
        user.onlinePermissions = permissions;
        user.extra = extra;
        user.id = service_->addUser(user);
        return user;
    }

    // An approved user `name` with the password "pw" on another service of the test.
    static CloudServiceUser addUserTo(TestCloudService& other, const QString& name)
    {
        CloudServiceUser user;
        user.username = name;
        user.password = QStringLiteral("pw");
        user.id = other.addUser(user);
        return user;
    }

    // A new user signed in on `client` with tokens the service issued, without a request.
    qint64 signIn(CloudClient& client, const QJsonObject& permissions = {}, const QJsonObject& extra = {})
    {
        const CloudServiceUser user = addUser(permissions, extra);
        CloudClientTestAccess::signIn(client, service_->issueTokens(user.id), service_->account(user.id));
        return user.id;
    }

    // The requests the service received on this path.
    static int countRequests(const QString& path)
    {
        int count = 0;
        for (const CloudServiceRequest& request : service_->requests())
            count += request.path == path ? 1 : 0;
        return count;
    }

    // One exchange outside the client, for the service's own tests.
    ReplyReadResult exchange(const QByteArray& method, const QString& path, const QByteArray& body = {},
                             const CloudHeaders& headers = {}, int timeoutMs = 10'000)
    {
        QNetworkRequest request(QUrl(service_->baseAddress() + path));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        for (const auto& [name, value] : headers)
            request.setRawHeader(name, value);
        return readCloudReply(manager_.sendCustomRequest(request, method, body), timeoutMs);
    }

    QNetworkAccessManager manager_;

private:
    static inline TestCloudService* service_ = nullptr;
    QTemporaryDir settingsFolder_;
    int users_ = 0;
};

} // namespace test
} // namespace orvane
