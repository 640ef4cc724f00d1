/*
 * Runs cloud work on the global thread pool and brings its response back to a receiver's thread.
 * Exceptions are turned into failed responses inside the pool thread, so the future carries an
 * ordinary result; a watcher then passes that result to the completion.
 */
#include "cloud/CloudTask.h"

#include <QFutureWatcher>
#include <QThreadPool>
#include <QtConcurrent/qtconcurrenttask.h>

#include <exception>

namespace orvane {

namespace {

CloudResponse failedTask(const QString& error)
{
    CloudResponse response;
    response.error = error;
    return response;
}

QString abortedText()
{
    return QStringLiteral("云端任务意外中止。");
}

} // namespace

QFuture<CloudResponse> startCloudTask(CloudWork work)
{
    return QtConcurrent::task([work = std::move(work)]() -> CloudResponse {
               try {
                   // An empty work throws std::bad_function_call here and so also ends as a failed
                   // response.
                   return work();
               } catch (const std::exception& error) {
                   const QString text = QString::fromUtf8(error.what());
                   return failedTask(text.isEmpty() ? abortedText() : text);
               } catch (...) {
                   return failedTask(abortedText());
               }
           })
        .onThreadPool(*QThreadPool::globalInstance())
        .withPriority(0)
        .spawn();
}

void runCloudTask(QObject* receiver, CloudWork work, std::function<void(const CloudResponse&)> completion)
{
    // Being a child of the receiver, the watcher must be created on the receiver's thread.
    auto* watcher = new QFutureWatcher<CloudResponse>(receiver);
    QObject::connect(watcher, &QFutureWatcher<CloudResponse>::finished, receiver,
                     [watcher, completion = std::move(completion)] {
                         const QFuture<CloudResponse> future = watcher->future();
                         // A cancelled future can finish without a result, and result() must not
                         // be called then.
                         const CloudResponse response =
                             future.resultCount() > 0 ? future.result() : failedTask(abortedText());
                         watcher->deleteLater();
                         try {
                             completion(response);
                         } catch (const std::exception& error) {
                             qWarning("Cloud task completion failed: %s", error.what());
                         }
                     });
    // Set after connecting, so that a quick task's finished signal is not missed.
    watcher->setFuture(startCloudTask(std::move(work)));
}

} // namespace orvane
