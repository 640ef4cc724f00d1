#pragma once

#include "cloud/CloudAccount.h"
#include "cloud/CloudResponse.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <atomic>
#include <memory>

class QDeadlineTimer;
class QNetworkAccessManager;

namespace orvane {

class CloudSessionStore;

// "client=orvane-qt&version=<application version>", percent-encoded.
QString cloudClientQuery();

// The program's one gateway to the cloud service. Every call blocks its thread (processing that
// thread's events while it waits), so calls run on worker threads, never on the GUI thread.
class CloudClient : public QObject {
    Q_OBJECT

public:
    // One network access manager per thread, created on the thread that first needs it and
    // deleted with that thread (or with the pool). Shared by a client and its worker clones.
    class NetworkPool {
    public:
        NetworkPool() = default;
        ~NetworkPool();
        NetworkPool(const NetworkPool&) = delete;
        NetworkPool& operator=(const NetworkPool&) = delete;

        QNetworkAccessManager* managerForCurrentThread();

    private:
        QMutex mutex_;
        QList<QPointer<QNetworkAccessManager>> managers_;
    };

    // The published session, read by any thread without waiting for a running request.
    struct SessionSnapshot {
        QString accessToken;
        CloudAccount account;
        quint64 epoch = 0;
    };

    // A refused address falls back to the configured service address (cloudServiceUrl()), and
    // when that is refused too, to the loopback default. `store` may be empty: nothing is then
    // remembered.
    CloudClient(const QString& baseUrl, std::shared_ptr<CloudSessionStore> store, QObject* parent = nullptr);
    // Signs out without forgetting the remembered login.
    ~CloudClient() override;

    QUrl baseUrl() const { return baseUrl_; }

    // Safe from any thread without waiting for a running request.
    bool isLoggedIn() const;
    CloudAccount account() const;
    qint64 accountId() const { return accountId_.load(); }
    // Rises by one at every sign-out, so work started under an earlier session can tell.
    quint64 sessionEpoch() const { return sessionEpoch_.load(); }

    // Read under the request lock.
    bool rememberLogin();
    QString lastStoreError();

    // Each of these blocks its thread and holds the request lock for the whole call.
    CloudResponse login(const QString& identifier, const QString& password);
    CloudResponse registerAccount(const QString& username, const QString& email, const QString& password,
                                  const QString& invitationCode);
    // The start-up sign-in from the remembered login; status 204 when there is nothing to do.
    CloudResponse restoreSession();
    CloudResponse fetchCurrentUser();
    // Also takes the presence lock, before the request lock.
    CloudResponse logout();
    // The remember-login switch; the store's error text, empty on success.
    QString setRememberLogin(bool remember);

    // The request of the signed-in account: the method upper-cased, authorised, one refresh and
    // retry on 401, 30 s, the reply filtered by the account's online permissions.
    CloudResponse request(const QByteArray& method, const QString& path, const QJsonObject& body = {});

    // A request that does not wait for the request lock (presence, announcements, status). Bound
    // to `accountId` and `sessionEpoch` when the id is at least 1: answers 409 once that session
    // is gone. The path is not checked: callers pass fixed or validated paths. The time-out is
    // held to 100..10000 ms; on 401 it refreshes at most once, waiting at most 100 ms for the lock.
    CloudResponse sessionBoundRequest(const QByteArray& method, const QString& path, const QJsonObject& body,
                                      qint64 accountId, quint64 sessionEpoch, int timeoutMs, bool allowRefresh,
                                      bool anonymous);

    // A client for one background task: the same service and session (no refresh token, no store,
    // so it never refreshes or writes to disk), sharing this client's network managers. It has no
    // thread affinity; the thread that uses it adopts it.
    std::shared_ptr<CloudClient> cloneForWorker() const;

    // Held by the presence reports and by logout.
    QMutex& presenceMutex() { return presenceMutex_; }

    // An address the service sent (an absolute path on its host) as a URL on the service host, or
    // an empty URL when it is refused.
    QUrl resolveServiceUrl(const QString& address) const;

Q_SIGNALS:
    void sessionChanged();
    void onlinePermissionsChanged();

private:
    friend class CloudClientTestAccess;

    // The request core; the caller holds the request lock.
    CloudResponse sendRequest(const QByteArray& method, const QString& path, const QJsonObject& body, bool authorized,
                              bool allowRefresh, int timeoutMs);
    // Rotates the token pair; the caller holds the request lock. A failure clears the session.
    CloudResponse refreshTokens(int timeoutMs);
    // Takes the service's account object as the signed-in account.
    void applyAccountJson(const QJsonObject& account);
    // Signs out; `forget` also deletes the remembered login.
    void clearSession(bool forget);
    void publishSnapshot();
    std::shared_ptr<const SessionSnapshot> snapshot() const { return snapshot_.load(); }
    // Writes the remembered login when remembering is on and there is a refresh token.
    void saveRememberedLogin();
    // Sends one session-bound request with `token` (none when empty) within the deadline.
    CloudResponse sendSessionBound(const QByteArray& method, const QString& path, const QJsonObject& body,
                                   const QString& token, const QDeadlineTimer& deadline);

    QUrl baseUrl_;
    std::shared_ptr<CloudSessionStore> store_;
    std::shared_ptr<NetworkPool> pool_;
    QMutex presenceMutex_;
    QMutex requestMutex_;
    // Guarded by requestMutex_.
    QString accessToken_;
    QString refreshToken_;
    CloudAccount account_;
    bool rememberLogin_ = true;
    QString lastStoreError_;

    std::atomic<qint64> accountId_{0};
    std::atomic<qint64> rememberedAccountId_{0};
    std::atomic<quint64> sessionEpoch_{0};
    std::atomic<std::shared_ptr<const SessionSnapshot>> snapshot_;
};

} // namespace orvane
