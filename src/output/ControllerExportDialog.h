#pragma once

#include "model/ProjectDocument.h"

#include <QString>

#include <functional>

class QSettings;
class QWidget;

namespace orvane {

// The boxes the controller export shows, so that it runs headless in tests; the program answers
// them through its prompter.
struct ControllerExportPrompts {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> information;
    // Yes and No; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> askYesNo;
    // Yes and Cancel, Cancel preselected; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> askYesOrCancel;
    // An existing folder, starting at `start`; empty when the user cancels.
    std::function<QString(QWidget* parent, const QString& title, const QString& start)> chooseFolder;
};

struct ControllerExportEnvironment {
    ControllerExportPrompts prompts;
    QSettings* settings = nullptr; // the application's settings when null
    bool english = false;          // the interface language of the stale-capture boxes
};

// Shows what will be written, takes the output options and the parent folder, and publishes
// every effect of every wired controller as protocol files in a background job on its own copy
// of `document`. The options of a successful run are remembered. `effectIndex` is not used: the
// export always covers every effect. Never changes the project.
void showControllerExportDialog(QWidget* parent, const ProjectDocument& document, int effectIndex,
                                const ControllerExportEnvironment& environment);

} // namespace orvane
