#pragma once

#include "storage/CloudUploadStage.h"

#include <QString>

#include <cstdint>

class QLabel;
class QProgressBar;
class QWidget;

namespace orvane {

class ProjectSession;

// One progress report: a busy bar with the stage text when the total is unknown, else a bar that
// stops at 99 (only a finished save shows 100) and "stage · done / total MiB".
void showSaveProgress(QProgressBar* bar, QLabel* label, const QString& stageText, std::int64_t done,
                      std::int64_t total);
void showUploadStageProgress(QProgressBar* bar, QLabel* label, CloudUploadStage stage, std::int64_t done,
                             std::int64_t total);

// Saves the session's project to a .vdx file on a worker thread behind a modal progress window
// and adopts the save only when the project did not change meanwhile. Returns when the save ended.
bool saveLocalProjectWithProgress(ProjectSession& session, const QString& path, QWidget* parent,
                                  QString* error = nullptr);

} // namespace orvane
