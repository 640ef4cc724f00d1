#pragma once

#include "cloud/CloudAccount.h"
#include "cloud/CloudResponse.h"
#include "cloud/CloudTransfer.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QRectF>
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
        // The service that issued the token: the token goes nowhere else.
        QUrl baseUrl;
    };

    // A refused address falls back to the configured service address (cloudServiceUrl()), and
    // when that is refused too, to the loopback default. `store` may be empty: nothing is then
    // remembered.
    CloudClient(const QString& baseUrl, std::shared_ptr<CloudSessionStore> store, QObject* parent = nullptr);
    // Signs out without forgetting the remembered login.
    ~CloudClient() override;

    // The service address; safe from any thread.
    QUrl baseUrl() const;
    // Talks to another service from now on: only while signed out (an unchanged address is always
    // fine). Work started for the former service is stale afterwards (a new session epoch). The
    // error text, empty on success: why the address is refused, or that a session is open. Holds
    // the request lock.
    QString setServiceAddress(const QString& address);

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

    // --- Uploads -------------------------------------------------------------------------------
    // One file as a cloud asset (a new one, or a new version of `assetId`) on board `categoryId`;
    // holds the request lock throughout, hashing included. Repeating an unchanged upload after a
    // failure reuses its idempotency key.
    CloudResponse uploadAsset(const QString& path, const QJsonObject& metadata, const QString& assetId,
                              const QString& title, const CloudUploadProgress& progress = {},
                              const QString& categoryId = {});
    // The same upload bound to the account and epoch the caller saw, on a throw-away client, so it
    // never waits for this client's request lock. Retry keys are kept per account, epoch and request
    // until an outcome is final.
    CloudResponse backgroundUploadFile(const QString& path, const QJsonObject& metadata, qint64 accountId,
                                       quint64 sessionEpoch, const CloudUploadProgress& progress = {},
                                       const QString& interconnectConnectionId = {});
    // The picture at `path` cropped to the square `crop`, or with a `preset` code only that code.
    CloudResponse uploadAvatar(const QString& path, const QRectF& crop, const QString& preset = {});

    // --- Downloads -----------------------------------------------------------------------------
    // Each writes `destination` only when the whole body arrived and passed its checks; every
    // failure leaves it as it was.
    // Account-bound, of a known length and lower-case SHA-256, on a throw-away client.
    CloudResponse downloadVerifiedFile(const QString& path, const QString& destination, qint64 expectedLength,
                                       const QString& sha256, qint64 accountId, quint64 sessionEpoch,
                                       const CloudDownloadProgress& progress = {});
    // An asset file: verified when signed in with a length and digest, else directly on this client.
    // expectedLength -1 accepts any length; sha256 may be empty.
    CloudResponse downloadAssetFile(const QString& path, const QString& destination, qint64 expectedLength,
                                    const QString& sha256);
    // A picture the service hosts; timeoutMs ≤ 0 waits up to 30 minutes.
    CloudResponse fetchImage(const QString& address, const QString& destination, int timeoutMs);
    // One asset version's thumbnail, at most 4 MiB within 12 s.
    CloudResponse downloadCoverThumbnail(const QString& address, const QString& destination,
                                         const CloudCancelFlag& cancel);

    // --- Status, presence and interconnect -----------------------------------------------------
    // This running instance open or closed, signed in or not. At most one presence report runs
    // per client; another that cannot start within its time limit fails.
    CloudResponse reportClientPresence(const QString& state, const QJsonObject& device, const QString& instanceId,
                                       const QString& token, int timeoutMs, const QString& installationId = {});
    // The signed-in account's instance open or closed.
    CloudResponse reportAuthPresence(const QString& state, const QJsonObject& device, qint64 accountId,
                                     quint64 sessionEpoch, int timeoutMs);
    // One of the status endpoints, filtered by the account's online permissions.
    CloudResponse fetchStatus(const QString& path);
    // The only way to the interconnect service under "/api/v1/interop/".
    CloudResponse interopRequest(const QByteArray& method, const QString& path, const QJsonObject& body,
                                 qint64 accountId, quint64 sessionEpoch);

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
    CloudResponse sendSessionBound(const QUrl& base, const QByteArray& method, const QString& path,
                                   const QJsonObject& body, const QString& token, const QDeadlineTimer& deadline);

    // Uploads and downloads.
    // A client for one transfer of `session` (its service and token): no store, no refresh token,
    // sharing this client's network managers. Lives on the calling thread until the call returns.
    std::unique_ptr<CloudClient> throwAwayClient(const SessionSnapshot& session) const;
    // The caller holds the request lock.
    CloudResponse performAssetUpload(const QString& path, const QJsonObject& metadata, const QString& assetId,
                                     const QString& title, const CloudUploadProgress& progress,
                                     const QString& categoryId, bool allowRefresh,
                                     const QString& interconnectConnectionId, const CloudUploadKeyProvider& keys);
    CloudResponse sendAssetMultipart(const QString& path, const QJsonObject& metadata, const QString& assetId,
                                     const QString& title, const QString& fileSha256, const QString& key,
                                     bool allowRefresh, const QDeadlineTimer& deadline,
                                     const CloudUploadProgress& progress, const QString& categoryId,
                                     const QString& interconnectConnectionId);
    struct AvatarUpload;
    CloudResponse sendAvatar(const AvatarUpload& avatar, bool allowRefresh);
    // The download core; the caller holds the request lock of this client.
    CloudResponse downloadToFile(const QString& path, const QString& destination, qint64 expectedLength,
                                 const QString& sha256, bool allowRefresh, const QDeadlineTimer& deadline,
                                 const CloudDownloadProgress& progress, qint64 byteCap,
                                 const CloudCancelFlag& cancel);
    // Whether the session is still the one of `accountId` and `sessionEpoch`.
    bool sessionStillIs(qint64 accountId, quint64 sessionEpoch) const;

    // Changed only while both this and requestMutex_ are held: holding either is enough to read.
    mutable QMutex baseMutex_;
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

    // Uploads: the fingerprint and key of the last uploadAsset that has not succeeded yet (guarded
    // by requestMutex_), and the background uploads' retry keys by "account|epoch|fingerprint"
    // (guarded by uploadKeyMutex_). Both are emptied with the session.
    QString pendingUploadFingerprint_;
    QString pendingUploadKey_;
    QMutex uploadKeyMutex_;
    QHash<QString, QString> retryKeys_;
};

} // namespace orvane
