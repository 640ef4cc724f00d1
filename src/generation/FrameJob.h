#pragma once

#include "generation/GeneratedFrames.h"

#include <QString>

#include <memory>

class QWidget;

namespace orvane {

// Runs `job` on the global thread pool behind an application-modal progress window that offers
// cancelling, and returns its record once the job has returned (never null). The window cannot
// be dismissed early: Esc, closing it and "取消" only ask the job to stop. `total` is the frame
// count shown until the job reports its own (0 when the caller cannot say). Call on the GUI
// thread; the job must work on its own copies of what it reads.
std::shared_ptr<GeneratedFrames> runFrameJob(QWidget* parent, const QString& title, int total, const FrameJob& job);

} // namespace orvane
