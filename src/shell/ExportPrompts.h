#pragma once

#include "output/ControllerExportDialog.h"

namespace orvane {

class Prompter;

// The controller export's boxes, answered through `prompter`, which must outlive the result.
ControllerExportPrompts controllerExportPrompts(Prompter& prompter);

} // namespace orvane
