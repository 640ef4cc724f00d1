#include "app/StartupProject.h"

#include "app/UnsavedWorkRecovery.h"
#include "model/ProjectSession.h"
#include "shell/MainWindow.h"

#include <QFileInfo>

namespace orvane {

QString projectFileArgument(const QStringList& arguments)
{
    bool options = true;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (options && argument == QLatin1String("--")) {
            options = false;
            continue;
        }
        if (argument.isEmpty() || (options && argument.startsWith(QLatin1Char('-'))))
            continue;
        return QFileInfo(argument).absoluteFilePath();
    }
    return {};
}

bool offerStartupWork(UnsavedWorkRecovery& recovery, MainWindow& window, const QString& projectFile)
{
    if (!recovery.offer())
        return false;
    if (projectFile.isEmpty())
        return true;
    const ProjectSession& session = window.session();
    const QString open = session.projectPath();
    if (session.isModified() && !open.isEmpty()
        && (open == projectFile || QFileInfo(open).canonicalFilePath() == QFileInfo(projectFile).canonicalFilePath()))
        return true;
    window.openProjectFile(projectFile);
    // A signal that came while its questions or messages were shown ended their loops and must
    // end the program, not start its event loop.
    return !recovery.signalled();
}

} // namespace orvane
