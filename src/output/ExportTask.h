#pragma once

#include "output/VideoExporter.h"

#include <atomic>
#include <functional>

class QProgressDialog;

namespace orvane {

// Runs `task` on the global thread pool while the GUI thread waits in a local event loop, and
// returns its result. The progress dialog's cancel sets `cancel`; the progress the task reports
// reaches the dialog through queued calls. The task must work on its own copies of what it reads;
// an exception it throws becomes a failure with its text in *error.
bool runExportTask(QProgressDialog& progress, std::atomic<bool>& cancel,
                   const std::function<bool(const VideoProgress& progress, QString* error)>& task, QString* error);

} // namespace orvane
