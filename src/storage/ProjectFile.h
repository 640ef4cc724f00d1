#pragma once

#include "model/ProjectDocument.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvane {

struct ProjectLoadResult {
    std::optional<ProjectDocument> document; // present exactly when the load succeeded
    QString error;
    QStringList warnings;
    bool fromLegacyForm = false;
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

// Opens a project file of any supported form, chosen by suffix and content.
ProjectLoadResult loadProjectFile(const QString& path);
// Writes the project in the form its suffix names; the caller's document is not changed.
ProjectSaveResult saveProjectFile(const QString& path, ProjectDocument document, const QJsonObject& metadata,
                                  const SaveProgressCallback& progress = {});

} // namespace orvane
