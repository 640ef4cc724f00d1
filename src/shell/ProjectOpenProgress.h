#pragma once

#include "storage/ProjectFile.h"

#include <QString>

#include <functional>

class QWidget;

namespace orvane {

// A read shorter than this shows no window.
inline constexpr int kQuietProjectReadMs = 300;

// Reads a project file on a worker thread behind a modal progress window with a cancel button; the
// window answers meanwhile. The window shows only when the read takes longer than `quietMs`, and
// until then the user's input waits. A cancelled read returns a result with `cancelled` set.
// `translate` gives the window's texts in the interface's language.
ProjectLoadResult loadProjectWithProgress(const QString& path, QWidget* parent,
                                          const std::function<QString(const QString&)>& translate,
                                          int quietMs = kQuietProjectReadMs);

} // namespace orvane
