#pragma once

#include "model/ProjectDocument.h"

#include <QString>

#include <functional>

class QSettings;
class QWidget;

namespace orvane {

class Prompter;

struct ControllerExportEnvironment {
    QSettings* settings = nullptr; // the application's settings when null
    bool english = false;          // the interface language of the stale-capture boxes
};

// Shows what will be written, takes the output options and the parent folder, and publishes
// every effect of every wired controller as protocol files in a background job on its own copy
// of `document`. The options of a successful run are remembered. `effectIndex` is not used: the
// export always covers every effect. Never changes the project.
// Its boxes go through `prompter`.
void showControllerExportDialog(QWidget* parent, const ProjectDocument& document, int effectIndex, Prompter& prompter,
                                const ControllerExportEnvironment& environment);

} // namespace orvane
