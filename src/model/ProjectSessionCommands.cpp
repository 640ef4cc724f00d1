/*
 * Swaps whole projects in and out of a session and records the result of saves. Opening, restoring
 * and importing each start with ensureEditable, prepare a complete document, hand it over in a
 * single replaceProject call and only then emit signals, so listeners see the finished state. A
 * failed load or import returns before that call. Saving has two separate paths: markSaved ties
 * the session to a file that has been written, while saveCopyTo writes a file without assigning
 * the session's paths or metadata.
 */
#include "model/ControllerAssignment.h"
#include "model/DxfImportMessages.h"
#include "model/PerformanceTrace.h"
#include "model/ProjectLimits.h"
#include "model/ProjectSession.h"
#include "model/Refusal.h"
#include "storage/ProjectFile.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QUuid>

namespace orvane {

namespace {

// Looks only at the text after the last dot and ignores case: "plan.VDX" passes, "plan.vdx.bak"
// and a name without a dot do not.
bool hasContainerSuffix(const QString& path)
{
    return QFileInfo(path).suffix().compare(QLatin1String("vdx"), Qt::CaseInsensitive) == 0;
}

} // namespace

bool ProjectSession::openProject(const QString& path, QString* error, QList<QString>* warnings, bool asCopy)
{
    // Asked before the load, so a refused call never reads the file. adoptLoadedProject asks again
    // because it takes a result that was loaded before it was called.
    if (!ensureEditable(error))
        return false;
    return adoptLoadedProject(loadProjectFile(path), path, error, warnings, asCopy);
}

bool ProjectSession::adoptLoadedProject(ProjectLoadResult loaded, const QString& path, QString* error,
                                        QList<QString>* warnings, bool asCopy)
{
    if (!ensureEditable(error))
        return false;
    if (!loaded.document) {
        writeError(error, loaded.error);
        return false;
    }
    // Starts after loading, so the traced time covers the swap and the signals but not the file
    // read. Slots connected directly run inside the emits and count towards it.
    QElapsedTimer clock;
    clock.start();
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // A converted project has no file it may be saved back to: its project path stays empty while
    // the source path still names the file it came from. Opening "a.vdx" normally keeps both paths
    // equal; opening it as a copy, or opening a legacy form, leaves the first one empty.
    const bool converted = asCopy || loaded.fromLegacyForm || !hasContainerSuffix(path);
    replaceProject(std::move(*loaded.document), loaded.metadata, converted ? QString() : absolute, absolute,
                   converted, converted);
    if (warnings)
        *warnings = loaded.warnings;
    Q_EMIT projectReplaced();
    Q_EMIT documentChanged();
    Q_EMIT stateChanged();

    if (performanceTraceEnabled())
        logPerformanceRecord(QJsonObject{{QStringLiteral("stage"), QStringLiteral("project_open")},
                                         {QStringLiteral("adopt_and_notify_ms"), clock.elapsed()}});
    return true;
}

// Takes the paths and the converted flag from the caller instead of deriving them from a file name
// as adoptLoadedProject does, so the caller must pass them as they were for the unsaved project.
bool ProjectSession::restoreUnsavedProject(ProjectDocument document, QJsonObject metadata, QString projectPath,
                                           QString sourcePath, bool converted, QString* error)
{
    if (!ensureEditable(error))
        return false;
    replaceProject(std::move(document), std::move(metadata), std::move(projectPath), std::move(sourcePath), true,
                   converted);
    Q_EMIT projectReplaced();
    Q_EMIT documentChanged();
    Q_EMIT stateChanged();
    return true;
}

// Builds the new document in a local object, and the session's document is replaced only once
// validate finds nothing. The model is used only in lamp mode; without one, the lamps are imported
// with no controller wiring.
bool ProjectSession::importDxf(const QString& path, double spacing, double lampRadius, QString* error,
                               QList<QString>* report, DxfImportMode mode, bool english,
                               const ControllerRecord* model)
{
    if (!ensureEditable(error))
        return false;
    DxfImportOptions options;
    options.spacing = spacing;
    options.pointRadius = lampRadius;
    options.flipY = true;
    options.maxPoints = kDxfMaxPointBudget;
    options.mode = mode;
    DxfImportResult result = importDxfFile(path, options);
    if (!result.error.empty()) {
        writeError(error, translateDxfImportError(result.error, english, false));
        return false;
    }

    // Counted now because the lines are moved out of the result next, and the report needs the
    // number later.
    const std::size_t importedLines = result.lines.size();
    ProjectDocument imported;
    *imported.graphs = std::move(result.lines);
    // Must run before controllers are assigned: port routes refer to lamps by identity, and
    // validation rejects a route that holds identity 0.
    imported.assignMissingLampIds();
    const bool lampMode = mode == DxfImportMode::Lamps;
    if (lampMode && model) {
        const ControllerMappingPlan plan = assignInitialDxfControllers(
            imported, *model, [] { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); });
        if (!plan.messages.empty() || plan.assignments.empty()) {
            QStringList messages;
            for (const std::string& message : plan.messages)
                messages.append(QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
            writeError(error, messages.join(QLatin1Char('\n')));
            return false;
        }
        *imported.controllers = plan.controllers;
    }

    // In lamp mode the document ignores the caller's spacing and radius. The pitch becomes 1 and
    // the radius comes from the first lamp of the first line that has any, or 0.5 if none has. A
    // first lamp of radius 2.5 gives a point diameter of 5.
    double pitch = spacing;
    double radius = lampRadius;
    if (lampMode) {
        pitch = 1.0;
        radius = 0.5;
        for (const LightGraph& graph : *imported.graphs) {
            if (!graph.points.empty()) {
                radius = graph.points.front().radius;
                break;
            }
        }
    }
    // One lamp, or a perfectly straight horizontal or vertical row, has no extent in at least one
    // direction, and validation refuses a zero canvas side. The pitch is therefore the smallest
    // side: lamps with x from 10 to 10 and pitch 1 give width 1.
    if (const std::optional<LampBounds> bounds = imported.lampBounds()) {
        imported.width = std::max(bounds->maxX - bounds->minX, pitch);
        imported.height = std::max(bounds->maxY - bounds->minY, pitch);
    } else {
        imported.width = imported.height = pitch;
    }
    imported.pointDiameter = 2.0 * radius;
    imported.spacing = pitch;
    imported.gridSpacing = 20.0;
    imported.showGrid = true;
    imported.snapToGrid = false;
    imported.orthogonal = false;
    // The separate findings are dropped in favour of one general message in the chosen language.
    if (!imported.validate().empty()) {
        writeError(error, english ? QStringLiteral("The imported drawing contains invalid light data. Check the drawing and retry.")
                                  : QStringLiteral("导入图形的灯点数据无效，请检查图形后重试。"));
        return false;
    }

    // The project path is left empty, so the drawing is remembered only as the source and cannot
    // be taken for the project's own file.
    replaceProject(std::move(imported), QJsonObject(), QString(), QFileInfo(path).absoluteFilePath(), true, false);
    if (report) {
        report->clear();
        // Reads the controllers through document(), since the local object was moved away above.
        // The model name is filled in last, so a percent marker inside it is not mistaken for a
        // placeholder.
        if (lampMode && model)
            report->append((english ? QStringLiteral("C/P wiring applied: %1 controllers of %2; unused ports have 0 lamps.")
                                    : QStringLiteral("已按C/P接线：%1台 %2；未使用端口为0灯。"))
                               .arg(document().controllers->size())
                               .arg(QString::fromStdString(model->modelName)));
        if (lampMode)
            report->append((english ? QStringLiteral("DXF imported: %1 ports, %2 lights.")
                                    : QStringLiteral("DXF 导入完成：%1 个端口，%2 个灯点。"))
                               .arg(importedLines)
                               .arg(result.pointCount));
        else
            report->append((english ? QStringLiteral("DXF imported: %1 entities, %2 sampled lights.")
                                    : QStringLiteral("DXF 导入完成：%1 个图形，%2 个采样灯点。"))
                               .arg(result.importedCount)
                               .arg(result.pointCount));
        for (const std::string& note : result.notes)
            report->append(translateDxfImportError(note, english, true));
    }
    Q_EMIT documentChanged();
    Q_EMIT stateChanged();
    return true;
}

// The revision is the one that was written. If the document has moved on since then, the save no
// longer describes it, so the call returns false and changes nothing. On success both paths point
// at the saved file and the project stops counting as converted.
bool ProjectSession::markSaved(const QString& path, const ProjectSaveResult& result, std::uint64_t revision)
{
    if (!result.ok || revision != revision_ || !hasContainerSuffix(path))
        return false;
    projectPath_ = QFileInfo(path).absoluteFilePath();
    sourcePath_ = projectPath_;
    metadata_ = result.info;
    converted_ = false;
    setModified(false);
    Q_EMIT stateChanged();
    return true;
}

bool ProjectSession::saveCopyTo(const QString& path, QString* error)
{
    if (!hasContainerSuffix(path)) {
        writeError(error, QStringLiteral("Orvane 工程必须保存为 .vdx 文件。"));
        return false;
    }
    // Has to come before document_ is passed to the writer. The suffix is tested earlier still, so
    // a wrong name is refused without touching the edit or the disk.
    finishBackgroundEdit();
    const ProjectSaveResult result = saveProjectFile(QFileInfo(path).absoluteFilePath(), document_, metadata_);
    if (!result.ok)
        writeError(error, result.error);
    return result.ok;
}

} // namespace orvane
