#pragma once

#include "storage/RecoveryCopy.h"

#include <QString>

namespace orvane {

class MainWindow;
class TerminationSignalQuit;

// Keeps a recovery copy of the window's unsaved work while the program runs: offers the copies
// that processes which are gone left behind, writes its own before a termination signal or a lost
// display ends the program, and removes it when the program ends as the user chose (the close
// asked about unsaved changes). One at a time.
class UnsavedWorkRecovery {
public:
    UnsavedWorkRecovery(MainWindow& window, TerminationSignalQuit& quit, const QString& folder = recoveryFolder());
    ~UnsavedWorkRecovery();
    UnsavedWorkRecovery(const UnsavedWorkRecovery&) = delete;
    UnsavedWorkRecovery& operator=(const UnsavedWorkRecovery&) = delete;

    // Offers the copies left behind; false when a termination signal came meanwhile.
    bool offer();
    // The event loop ended: unless a signal ended it, the copy is not wanted any more.
    void finish();
    // True once a termination signal came (it ends every event loop, a dialog's too).
    bool signalled() const;

    RecoveryKeeper& keeper() { return keeper_; }

private:
    MainWindow& window_;
    TerminationSignalQuit& quit_;
    QString folder_;
    RecoveryKeeper keeper_;
};

} // namespace orvane
