#include "app/UnsavedWorkRecovery.h"

#include "app/TerminationSignalQuit.h"
#include "shell/MainWindow.h"

#include <atomic>
#include <cstdlib>

namespace orvane {
namespace {

std::atomic<RecoveryKeeper*> keeperAtExit{nullptr};

// A lost display ends the program through exit() from inside the event loop: the copy is
// written on the way out, while the window and its project still live.
void writeAtExit()
{
    if (RecoveryKeeper* keeper = keeperAtExit.exchange(nullptr))
        keeper->writeNow();
}

} // namespace

UnsavedWorkRecovery::UnsavedWorkRecovery(MainWindow& window, TerminationSignalQuit& quit, const QString& folder)
    : window_(window), quit_(quit), folder_(folder), keeper_(window.session(), folder)
{
    static const bool registered = std::atexit(writeAtExit) == 0;
    if (registered)
        keeperAtExit.store(&keeper_);
    quit_.setBeforeQuit([this] { keeper_.writeNow(); });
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
