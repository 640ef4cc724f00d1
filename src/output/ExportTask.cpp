/*
 * Runs an export on the global thread pool while a local event loop keeps the progress dialog
 * responsive, and returns once the task has ended. Progress reaches the dialog as queued calls,
 * and cancelling sets a flag.
 */
#include "output/ExportTask.h"

#include <QEventLoop>
#include <QFutureWatcher>
#include <QProgressDialog>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace orvane {

bool runExportTask(QProgressDialog& progress, std::atomic<bool>& cancel,
                   const std::function<bool(const VideoProgress& progress, QString* error)>& task, QString* error)
{
    // Cancelling does not end the wait; the task itself must read the flag and return.
    QObject::connect(&progress, &QProgressDialog::canceled, &progress, [&cancel] { cancel.store(true); });
    QProgressDialog* target = &progress;
    // Posted to the dialog: events still queued when it goes are dropped with it.
    const VideoProgress report = [target](int done, int) {
        QMetaObject::invokeMethod(target, [target, done] { target->setValue(done); }, Qt::QueuedConnection);
    };
    QString failure;
    // The references captured here stay valid because this function does not return before the
    // task ends.
    QFuture<bool> future = QtConcurrent::run(QThreadPool::globalInstance(), [&task, &report, &failure]() noexcept {
        try {
            return task(report, &failure);
        } catch (const std::exception& exception) {
            failure = QString::fromUtf8(exception.what());
        } catch (...) {
            failure = QStringLiteral("Unknown export failure.");
        }
        return false;
    });
    QFutureWatcher<bool> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcher<bool>::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    // A task that has already finished needs no loop.
    if (!future.isFinished())
        loop.exec();
    future.waitForFinished();
    if (error)
        *error = failure;
    return future.result();
}

} // namespace orvane
