#pragma once

#include "cloud/CloudResponse.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <atomic>

class QEventLoop;
class QHttpMultiPart;
class QNetworkReply;

namespace orvane {

// The largest reply body held in memory.
inline constexpr qint64 kCloudReplyLimit = 16'777'216;

// The service address used when none is configured or a configured one is refused. Loopback, so
// that a default start contacts no outside host.
inline constexpr char kDefaultCloudServiceUrl[] = "https://127.0.0.1";
// The setting that configures the service address.
inline constexpr char kCloudServiceUrlSetting[] = "cloud/serviceUrl";

// The configured service address: the setting, or the default when it is not set.
QString cloudServiceUrl();

// The address as a base URL (scheme, host, optional port; trailing slashes removed), or an empty
// URL when it is refused: only https, or http to localhost and 127.0.0.1; no user information,
// path, query or fragment.
QUrl acceptedCloudBaseUrl(const QString& address);
// Why acceptedCloudBaseUrl refuses the address, as the user reads it; empty when it is accepted.
QString cloudBaseUrlProblem(const QString& address);

// True once the application is quitting; waiting cloud calls then end at once.
bool cloudShuttingDown();
// Set by the application's aboutToQuit (and by tests).
void setCloudShuttingDown(bool shuttingDown);

// The common headers: no redirects followed, no cookies loaded or stored, "Accept", and the bearer
// token when there is one; an https request trusts the extra authorities of the cloud (CloudTrust).
QNetworkRequest buildCloudRequest(const QUrl& url, const QString& token, const QByteArray& accept);

// Waits for one reply (processing the calling thread's events in 5 ms steps), reads it under the
// reply limit, writes the trace line and deletes the reply.
ReplyReadResult readCloudReply(QNetworkReply* reply, int timeoutMs);

// Waits until the reply has finished: an empty text then, else why the wait ended (cancelled,
// quitting, timed out). The reply is left as it is.
QString waitForReply(QNetworkReply* reply, QEventLoop& loop, int timeoutMs, const std::atomic<bool>* cancel);

// The reply in the form every cloud call returns.
CloudResponse toCloudResponse(const ReplyReadResult& read);

// The "detail" text of a JSON error body alone; without one, "%1（HTTP %2）": the body's strings
// but its "code" (or "服务请求失败") and the status.
QString cloudErrorText(const QByteArray& body, int status);

// The network trace line, when ORVANE_PERFORMANCE_TRACE is set. Only the host and the path with
// identifiers replaced go out: never a query, token or body.
void traceNetworkRequest(const QUrl& url, int status, qint64 bytes, qint64 firstByteMs, qint64 totalMs);

// The path as traced: UUIDs and all-digit segments become ":id".
QString anonymizedCloudPath(const QString& path);

// A braceless 8-4-4-4-12 hexadecimal UUID of either case.
bool isCloudUuid(const QString& text);

// A file name safe inside a Content-Disposition header.
QString multipartFileName(const QString& name);
// Appends one text part `form-data; name="<name>"` holding the value.
void addFormField(QHttpMultiPart* multipart, const QByteArray& name, const QByteArray& value);

} // namespace orvane
