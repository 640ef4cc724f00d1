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

// The step every save, upload and export of the window takes before it copies the session's
// document, so that what it writes holds every edit asked for before it. An edit still being
// applied in the background is waited for with the event loop running (only user input held
// back), while `label` says so and `bar` runs busy; without a label a small window of its own
// over `parent` says it. Returns at once when no edit is pending.
void awaitPendingEdits(ProjectSession& session, QWidget* parent, QLabel* label = nullptr, QProgressBar* bar = nullptr);

// Saves the session's project to a .vdx file on a worker thread behind a modal progress window
// and adopts the save only when the project did not change meanwhile. Returns when the save ended.
bool saveLocalProjectWithProgress(ProjectSession& session, const QString& path, QWidget* parent,
                                  QString* error = nullptr);

} // namespace orvane
