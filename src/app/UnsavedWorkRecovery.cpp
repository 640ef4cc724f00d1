#include "app/UnsavedWorkRecovery.h"

#include "app/TerminationSignalQuit.h"
#include "shell/MainWindow.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <functional>

namespace orvane {
namespace {

std::atomic<RecoveryKeeper*> keeperAtExit{nullptr};
// Replaced with the next keeper's, never freed: the exit handlers may run it at any time.
std::atomic<std::function<void()>*> writerAtExit{nullptr};
QtMessageHandler formerMessageHandler = nullptr;

// Qt's X11 platform says this on the GUI thread just before it ends the process with exit(): the
// last moment at which the window, its project and all that writing a copy uses still live.
bool saysTheDisplayIsLost(QtMsgType type, const QString& message)
{
    return type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke"))
           && QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread();
}

void watchForLostDisplay(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (formerMessageHandler)
        formerMessageHandler(type, context, message);
    if (saysTheDisplayIsLost(type, message))
        if (RecoveryKeeper* keeper = keeperAtExit.exchange(nullptr))
            keeper->writeNow(RecoveryKeeper::Attempt::Last);
}

// Any other exit() from inside the event loop: by now the statics of the libraries may be torn
// down, so only the state the session last published is written, whole or not at all, and
// nothing else is touched.
void writeAtExit()
{
    if (keeperAtExit.exchange(nullptr))
        if (std::function<void()>* write = writerAtExit.load())
            (*write)();
}

} // namespace

UnsavedWorkRecovery::UnsavedWorkRecovery(MainWindow& window, TerminationSignalQuit& quit, const QString& folder)
    : window_(window), quit_(quit), folder_(folder), keeper_(window.session(), folder)
{
    static const bool registered = std::atexit(writeAtExit) == 0;
    if (registered) {
        delete writerAtExit.exchange(new std::function<void()>(keeper_.writerForAnyThread()));
        keeperAtExit.store(&keeper_);
    }
    if (!formerMessageHandler)
        formerMessageHandler = qInstallMessageHandler(watchForLostDisplay);
    // The copy holds the edits asked for before the signal, one still being applied too.
    quit_.setBeforeQuit([this] {
        window_.session().finishBackgroundEdit();
        keeper_.writeNow(RecoveryKeeper::Attempt::Last);
    });
    // The event loop's thread may be waiting on a display that no longer answers: the copy is
    // also written beside it, from the state the session last published.
    quit_.setOnSignal(keeper_.writerForAnyThread());
    QObject::connect(&keeper_, &RecoveryKeeper::copyFailing, &window_, &MainWindow::showRecoveryCopyFailure);
    QObject::connect(&keeper_, &RecoveryKeeper::copyRecovered, &window_, &MainWindow::clearRecoveryCopyFailure);
}

UnsavedWorkRecovery::~UnsavedWorkRecovery()
{
    keeperAtExit.store(nullptr);
    quit_.setBeforeQuit({});
    quit_.setOnSignal({});
}

bool UnsavedWorkRecovery::offer()
{
    window_.offerRecoveredWork(keeper_, folder_);
    return !quit_.signalled();
}

bool UnsavedWorkRecovery::signalled() const { return quit_.signalled(); }

void UnsavedWorkRecovery::finish()
{
    keeperAtExit.store(nullptr);
    if (!quit_.signalled())
        keeper_.discard();
}

} // namespace orvane
