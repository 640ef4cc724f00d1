#pragma once

#include <QString>
#include <QStringList>

namespace orvane {

class MainWindow;
class UnsavedWorkRecovery;

// The project file of "orvane FILE", as a file manager starts the program: the first argument
// after the program's name that is not an option ("--" ends the options), made absolute; empty
// when there is none.
QString projectFileArgument(const QStringList& arguments);

// What the start offers, in this order: first the unsaved work a former run left behind, then the
// project file of the command line, opened as the open command opens a chosen file (a failure
// shows the usual message and the program goes on with the project it has). The file comes second
// so that accepted work is never replaced unasked: opening over it asks the unsaved-changes
// question, and when the recovered work is that same project it stays open as it is. False when
// a termination signal came meanwhile (the program then ends).
bool offerStartupWork(UnsavedWorkRecovery& recovery, MainWindow& window, const QString& projectFile);

} // namespace orvane
