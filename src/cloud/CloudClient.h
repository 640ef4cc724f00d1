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

class QNetworkAccessManager;

namespace orvane {

class CloudSessionStore;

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
    // when that is refused too, to the loopback default. `store` may be empty.
    CloudClient(const QString& baseUrl, std::shared_ptr<CloudSessionStore> store, QObject* parent = nullptr);
    ~CloudClient() override;

    QUrl baseUrl() const { return baseUrl_; }

    bool isLoggedIn() const;
    CloudAccount account() const;
    qint64 accountId() const { return accountId_.load(); }
    quint64 sessionEpoch() const { return sessionEpoch_.load(); }

    // The request of the signed-in account: the method upper-cased, authorised, one refresh and
    // retry on 401, 30 s, the reply filtered by the account's online permissions.
    CloudResponse request(const QByteArray& method, const QString& path, const QJsonObject& body = {});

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
    // The remembered-login store's two uses; they do nothing until that store exists.
    void saveRememberedLogin();
    void forgetRememberedLogin();

    QUrl baseUrl_;
    std::shared_ptr<CloudSessionStore> store_;
    std::shared_ptr<NetworkPool> pool_;
    QMutex requestMutex_;
    // Guarded by requestMutex_.
    QString accessToken_;
    QString refreshToken_;
    CloudAccount account_;

    std::atomic<qint64> accountId_{0};
    std::atomic<qint64> rememberedAccountId_{0};
    std::atomic<quint64> sessionEpoch_{0};
    std::atomic<std::shared_ptr<const SessionSnapshot>> snapshot_;
};

} // namespace orvane
