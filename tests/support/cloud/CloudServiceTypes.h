#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWebSocket;

namespace orvane::test {

class CloudServiceState;

using CloudHeaders = QList<QPair<QByteArray, QByteArray>>;

// One request as the test service received it, with every header.
struct CloudServiceRequest {
    QByteArray method;
    QString path;  // as sent, percent-encoding kept
    QString query; // without "?"; empty when none
    CloudHeaders headers;
    QByteArray body;
    qint64 userId = 0; // the account of its bearer token when it arrived, as the store knew it; 0 when none

    // The first value of a header, compared without case; a null array when absent.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const { return !header(name).isNull(); }
    // The token of "Authorization: Bearer ..."; empty when there is none.
    QString bearerToken() const;
};

// An answer of the test service.
struct CloudServiceReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    CloudHeaders headers;

    static CloudServiceReply json(int status, const QJsonObject& object);
    static CloudServiceReply json(int status, const QJsonArray& array);
    // {"detail": detail, "code": code}, the form of the service's own errors.
    static CloudServiceReply error(int status, const QString& detail, const QString& code);
    static CloudServiceReply noContent();
};

// What a route handler is given besides the state.
struct CloudRouteCall {
    const CloudServiceRequest& request;
    QStringList params; // the "{name}" segments of the pattern, in order
    qint64 userId = 0;  // the signed-in user of a valid bearer token; 0 when none
};

using CloudRouteHandler = std::function<CloudServiceReply(CloudServiceState&, const CloudRouteCall&)>;

enum class CloudRouteAccess { Anyone, SignedIn };

// One row of the route table: method, path pattern ("/api/v1/assets/{id}/": a "{...}" segment
// matches any one segment; a final "*" matches any non-empty rest of the path, which becomes the
// one parameter), who may call it, and the handler, which runs under the service's lock.
// Idempotent routes replay the stored answer of a repeated "Idempotency-Key".
struct CloudRoute {
    QByteArray method;
    QString pattern;
    CloudRouteAccess access = CloudRouteAccess::Anyone;
    CloudRouteHandler handler;
};

// A WebSocket route: called on the service's thread with each new socket on `path`.
struct CloudWebSocketRoute {
    QString path;
    std::function<void(QWebSocket*)> accept;
};

// A fault rule. The first rule that matches a request applies and uses up one of its `count`
// matches. With a status it answers in place of the route; without one the route answers and the
// rule only adds headers, delays, holds, trickles or drops.
struct CloudFault {
    QByteArray method; // empty: any method
    QString path;      // exact; a trailing "*" matches any path with that prefix
    int count = 1;     // negative: never used up
    QString accessToken; // only requests signed with this token; empty: anyone's

    std::optional<int> status;
    QByteArray body;
    QByteArray contentType = "application/json";
    CloudHeaders headers;
    int delayMs = 0;
    QString holdName;        // the answer waits until the test releases this name
    int trickleBytes = 0;    // the body goes out in pieces of this size ...
    int trickleIntervalMs = 0; // ... at this interval
    std::optional<qint64> dropAfterBodyBytes; // close the connection: -1 before answering at all
    bool expiresToken = false; // the request's access token expires before the route sees it
    // Keys of the route's JSON answer replaced: a service that misdescribes what it serves.
    QJsonObject jsonFields;

    static CloudFault on(QByteArray method, QString path);
    CloudFault& answer(int status, QByteArray body, QByteArray contentType = "application/json");
    CloudFault& redirectTo(int status, QByteArray location);
    CloudFault& withHeader(QByteArray name, QByteArray value);
    CloudFault& delayedBy(int ms);
    CloudFault& heldAs(QString name);
    CloudFault& trickled(int bytes, int intervalMs);
    CloudFault& dropped(qint64 afterBodyBytes = -1);
    CloudFault& expiringToken();
    CloudFault& withJsonFields(QJsonObject fields);
    CloudFault& times(int matches);
    // Only the requests of one signed-in client, say one of two programs of an account.
    CloudFault& from(QString token);

    bool matches(const CloudServiceRequest& request) const;
};

// A JSON object of exactly `size` bytes (at least 8).
QByteArray jsonBodyOfSize(qint64 size);

// One opening of the interop event channel as the stand-in passed it on.
struct CloudInteropChannelRecord {
    QString endpointId;
    QString afterSeq;
    QStringList frames;           // every text frame of the client, in order
    std::optional<int> closeCode; // the close code once the channel closed
};

} // namespace orvane::test
