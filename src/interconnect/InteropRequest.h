#pragma once

#include "cloud/CloudResponse.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>

class QObject;

namespace orvane {

class CloudClient;

using InteropCompletion = std::function<void(const CloudResponse&)>;
// An owner's way into its request machine: (method, path below "/api/v1/interop/", body,
// completion). The LAN channel sends its calls through the one its owner hands it.
using InteropRequestFunction =
    std::function<void(const QByteArray& method, const QString& path, const QJsonObject& body, InteropCompletion done)>;

// One queued interop call, copied into the worker task. The client copy keeps the client alive
// until the task ends.
struct InteropRequestJob {
    std::shared_ptr<CloudClient> client;
    QByteArray method;
    QString path; // below "/api/v1/interop/"
    QJsonObject body;
    qint64 accountId = 0;
    quint64 sessionSerial = 0;
};

// The worker's call: the blocking interop request of the client, bound to the job's session.
CloudResponse runInteropRequestJob(const InteropRequestJob& job);
using InteropJobRunner = std::function<CloudResponse(const InteropRequestJob&)>;

// Failures worth another attempt later: no answer, time-outs, too many requests, server faults.
bool isRetryableStatus(int status);
// A UUID as the interop service writes identities: lower case, hyphenated, no braces, not null.
bool isCanonicalUuid(const QString& text);
// A new identity in that form.
QString newCanonicalUuid();
// "connections/<id>/"
QString connectionPath(const QString& connectionId);
// What a failed reply shows: its error text without the service's code in front of the message,
// else its "detail", else `fallback`.
QString interopFailureText(const CloudResponse& response, const QString& fallback);

// The request machine that interop owners share: runs each job on the global pool and hands its
// answer to the completion on the owner's thread, unless the signed-in account, the session or the
// owner's generation moved on meanwhile. At most `limit` requests are in flight; one more is
// answered at once with 429. A member of its owner (the completions reach it through the owner's
// children); the owner's thread only.
class InteropRequestMachine {
public:
    static constexpr int kBusyStatus = 429;

    // `generation` reads the owner's current generation. `runner` is the worker's call.
    InteropRequestMachine(QObject* owner, std::shared_ptr<CloudClient> client, int limit,
                          std::function<quint64()> generation, InteropJobRunner runner = runInteropRequestJob);
    InteropRequestMachine(const InteropRequestMachine&) = delete;
    InteropRequestMachine& operator=(const InteropRequestMachine&) = delete;

    // `done` runs at most once, on the owner's thread; a refusal runs it before this returns.
    void request(const QByteArray& method, const QString& path, const QJsonObject& body, InteropCompletion done);

    // Started and not yet finished; a reset of the owner does not clear it, since those requests
    // still occupy their slot until their completion runs (and is dropped).
    int requestsInFlight() const { return inFlight_; }
    const std::shared_ptr<CloudClient>& client() const { return client_; }

private:
    QObject* owner_;
    std::shared_ptr<CloudClient> client_;
    int limit_;
    std::function<quint64()> generation_;
    InteropJobRunner runner_;
    int inFlight_ = 0;
};

} // namespace orvane
