#pragma once

#include "model/ProjectDocument.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>

namespace orvane {

struct ProjectLoadResult {
    std::optional<ProjectDocument> document; // present exactly when the load succeeded
    QString error;
    QStringList warnings;
    bool fromLegacyForm = false;
    bool cancelled = false; // the open was cancelled; there is no error to show
    QJsonObject metadata;

    static ProjectLoadResult failure(const QString& error)
    {
        ProjectLoadResult result;
        result.error = error;
        return result;
    }
};

struct ProjectSaveResult {
    bool ok = false;
    QString error;
    QJsonObject info; // the written object of a legacy save

    static ProjectSaveResult failure(const QString& error) { return ProjectSaveResult{false, error, {}}; }
};

enum class ProjectSaveStage : int { Organizing = 0, Writing = 1, Confirming = 2, Done = 3 };

// Progress of a save: stage, done and total; may be empty.
using SaveProgressCallback = std::function<void(ProjectSaveStage stage, std::int64_t done, std::int64_t total)>;

enum class ProjectLoadStage : int { Reading = 0, Building = 1, Checking = 2 };

// Shared between an open running on a worker thread and the window that shows its progress:
// atomics only, so neither side ever waits for the other.
struct ProjectLoadControl {
    std::atomic<bool> cancelled{false};
    std::atomic<int> stage{0}; // ProjectLoadStage
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0}; // below 1: not known

    void report(ProjectLoadStage now, std::int64_t doneNow, std::int64_t totalNow)
    {
        stage.store(static_cast<int>(now));
        total.store(totalNow);
        done.store(doneNow);
    }
    // Throws when the open was cancelled; the reader's boundary turns that into a cancelled result.
    void checkpoint() const
    {
        if (cancelled.load(std::memory_order_relaxed))
            throw std::runtime_error("已取消打开工程。");
    }
};

// Checkpoints and progress of a reader that may run without a control.
inline void loadCheckpoint(const ProjectLoadControl* control)
{
    if (control)
        control->checkpoint();
}
inline void loadProgress(ProjectLoadControl* control, ProjectLoadStage stage, std::int64_t done, std::int64_t total)
{
    if (control)
        control->report(stage, done, total);
}

// Opens a project file of any supported form, chosen by suffix and content. With a control, it
// reports its progress there and stops soon after a cancel.
ProjectLoadResult loadProjectFile(const QString& path, ProjectLoadControl* control = nullptr);
// Writes the project in the form its suffix names; the caller's document is not changed.
ProjectSaveResult saveProjectFile(const QString& path, ProjectDocument document, const QJsonObject& metadata,
                                  const SaveProgressCallback& progress = {});

} // namespace orvane
