/*
 * Sends interop API requests as cloud tasks and delivers a reply only while the account, session
 * and generation it was requested under still hold. The request method captures those three
 * values, hands the job to the runner, and compares them again when the reply arrives. The free
 * functions supply the paths, UUID checks and failure wording.
 */
#include "interconnect/InteropRequest.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudTask.h"

#include <QUuid>

namespace orvane {

CloudResponse runInteropRequestJob(const InteropRequestJob& job)
{
    return job.client->interopRequest(job.method, QStringLiteral("/api/v1/interop/") + job.path, job.body,
                                      job.accountId, job.sessionSerial);
}

bool isRetryableStatus(int status)
{
    // Status 0 is also what a call that threw ends up with, so it counts as retryable; 404, for
    // one, does not.
    return status == 0 || status == 408 || status == 425 || status == 429 || status >= 500;
}

bool isCanonicalUuid(const QString& text)
{
    const QUuid uuid = QUuid::fromString(text);
    // Comparing the round trip rejects spellings that parse but differ, such as braces or
    // uppercase digits.
    return !uuid.isNull() && uuid.toString(QUuid::WithoutBraces) == text;
}

QString newCanonicalUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString connectionPath(const QString& connectionId)
{
    return QStringLiteral("connections/") + connectionId + QLatin1Char('/');
}

QString interopFailureText(const CloudResponse& response, const QString& fallback)
{
    // The error text joins the reply's strings, the code in front of the message; the code is
    // meant for programs, not for the user.
    const QString code = response.data.value(QLatin1String("code")).toString();
    QString text = response.error;
    // With code "busy", "busy Try later" becomes "Try later"; a text holding the code alone is
    // kept.
    if (!code.isEmpty() && text.startsWith(code + QLatin1Char(' ')))
        text.remove(0, code.size() + 1);
    if (text.isEmpty())
        text = response.data.value(QLatin1String("detail")).toString();
    return text.isEmpty() ? fallback : text;
}

InteropRequestMachine::InteropRequestMachine(QObject* owner, std::shared_ptr<CloudClient> client, int limit,
                                             std::function<quint64()> generation, InteropJobRunner runner)
    : owner_(owner), client_(std::move(client)), limit_(limit), generation_(std::move(generation)),
      runner_(std::move(runner))
{
}

void InteropRequestMachine::request(const QByteArray& method, const QString& path, const QJsonObject& body,
                                    InteropCompletion done)
{
    // At the limit, done runs before this method returns, and no slot is taken.
    if (inFlight_ >= limit_) {
        done(CloudResponse::failure(kBusyStatus, QStringLiteral("请求处理中，请稍候。")));
        return;
    }
    InteropRequestJob job{client_, method, path, body, client_->accountId(), client_->sessionEpoch()};
    // Copied out because job is moved into the task below.
    const qint64 accountId = job.accountId;
    const quint64 sessionSerial = job.sessionSerial;
    const quint64 generation = generation_();
    ++inFlight_;
    // The task turns an exception of the call into status 0 with its text.
    runCloudTask(
        owner_, [runner = runner_, job = std::move(job)] { return runner(job); },
        [this, accountId, sessionSerial, generation, done = std::move(done)](const CloudResponse& response) {
            // Released first, so a stale reply still frees its slot and done can start another
            // request even at a limit of 1.
            --inFlight_;
            // A stale reply is dropped without calling done.
            if (generation_() != generation || client_->accountId() != accountId
                || client_->sessionEpoch() != sessionSerial)
                return;
            done(response);
        });
}

} // namespace orvane
