#include "storage/ProjectFile.h"

#include "model/ProjectLimits.h"
#include "storage/DurableFile.h"
#include "storage/LegacyProjectJson.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectFieldCodecs.h"
#include "storage/ProjectJsonText.h"
#include "storage/VdxRepository.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/stat.h>
#include <QSaveFile>

#include <algorithm>
#include <stdexcept>

namespace orvane {

namespace {

constexpr qint64 kIoPieceBytes = 1'048'576;

QString key(const char* text) { return QString::fromLatin1(text); }

bool hasSuffix(const QString& path, const char* suffix)
{
    return QFileInfo(path).suffix().compare(QLatin1String(suffix), Qt::CaseInsensitive) == 0;
}

const QString kNotARegularFile = QStringLiteral("Not a regular file");

VdxRepository containerRepository()
{
    VdxRepository repository;
    repository.settings = FrameBlockSettings{8'388'608, FrameBlockZstd, 3, 0.05};
    repository.reuseStoredBlocks = true;
    return repository;
}

QString sizeLimitText(qint64 size)
{
    return QStringLiteral("Project file size %1 bytes exceeds the %2-byte safety limit.").arg(size).arg(kMaxJsonFileBytes);
}

ProjectLoadResult readWholeFile(const QString& path, QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return ProjectLoadResult::failure(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
    const qint64 size = file.size();
    if (size < 0 || size > kMaxJsonFileBytes)
        return ProjectLoadResult::failure(sizeLimitText(size));
    bytes.reserve(static_cast<qsizetype>(size));
    if (!readAtMost(file, kMaxJsonFileBytes, bytes))
        return ProjectLoadResult::failure(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    if (bytes.size() > kMaxJsonFileBytes)
        return ProjectLoadResult::failure(sizeLimitText(bytes.size()));
    return {};
}

ProjectLoadResult readProjectObject(const QJsonObject& object)
{
    if (object.value(key("format")) == QJsonValue(key("orvane-project")))
        return readProjectJson(object);
    if (!object.contains(key("Graphs")) && !object.contains(key("BgPoints")) && !object.contains(key("Canvas")))
        return ProjectLoadResult::failure(
            QStringLiteral("The file is neither a Orvane project nor a supported legacy project."));

    // A current native block holds everything; the legacy fields are the fallback.
    if (const std::optional<QJsonObject> native = readQtNativeDocument(object)) {
        ProjectLoadResult result = readProjectJson(*native);
        if (result.document) {
            result.metadata = object;
            return result;
        }
    }
    ProjectLoadResult result = readLegacyProjectJson(object);
    if (result.document) {
        result.metadata = object;
        if (!object.value(key("QtNative")).toObject().isEmpty())
            result.warnings.append(
                QStringLiteral("Qt metadata is stale or invalid; imported the authoritative legacy VD fields."));
    }
    return result;
}

void report(const SaveProgressCallback& progress, ProjectSaveStage stage, std::int64_t done, std::int64_t total)
{
    if (progress)
        progress(stage, done, total);
}

} // namespace

ProjectLoadResult loadProjectFile(const QString& path)
{
    // Opening a FIFO waits for a writer and a device may never end: only regular files are read.
    struct stat info {};
    const bool special = ::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode);
    if (hasSuffix(path, "vdx"))
        return special ? ProjectLoadResult::failure(QStringLiteral("无法打开工程：%1").arg(kNotARegularFile))
                       : containerRepository().load(path);
    if (special)
        return ProjectLoadResult::failure(QStringLiteral("Cannot open %1: %2").arg(path, kNotARegularFile));

    QByteArray bytes;
    if (ProjectLoadResult failed = readWholeFile(path, bytes); !failed.error.isEmpty())
        return failed;
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(bytes, &parseError);
    bytes = QByteArray();
    if (parseError.error != QJsonParseError::NoError || !parsed.isObject())
        return ProjectLoadResult::failure(
            QStringLiteral("Invalid JSON at offset %1: %2").arg(parseError.offset).arg(parseError.errorString()));
    try {
        return readProjectObject(parsed.object());
    } catch (const std::exception& error) {
        return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
    }
}

ProjectSaveResult saveProjectFile(const QString& path, ProjectDocument document, const QJsonObject& metadata,
                                  const SaveProgressCallback& progress)
{
    if (path.trimmed().isEmpty())
        return ProjectSaveResult::failure(QStringLiteral("Project path is empty."));
    document.assignMissingLampIds();
    if (hasSuffix(path, "vdx"))
        return containerRepository().save(path, document, progress);

    if (document.totalColorSamples() > kMaxJsonColorSamples)
        return ProjectSaveResult::failure(
            QStringLiteral("兼容工程导出超过 5,000 万颜色样本限制，请保存为 .vdx 或减少导出的帧。"));
    report(progress, ProjectSaveStage::Organizing, 0, 0);
    const std::vector<std::string> messages = document.validate();
    if (!messages.empty())
        return ProjectSaveResult::failure(QStringLiteral("Project validation failed:\n%1")
                                              .arg(QString::fromStdString(formatValidationErrors(messages))));

    // The native form is written as text directly; only the legacy form still goes through a
    // JSON object, since it starts from the metadata object.
    QByteArray text;
    QJsonObject info;
    if (hasSuffix(path, "vd")) {
        const QByteArray native = writeProjectJsonText(document, true, JsonFormat::Compact);
        try {
            QJsonObject legacy = writeLegacyProjectJson(document, path, metadata);
            legacy.insert(key("QtNative"), makeQtNativeBlock(native, legacy));
            text = QJsonDocument(legacy).toJson(QJsonDocument::Indented);
            info = std::move(legacy);
        } catch (const std::exception& error) {
            return ProjectSaveResult::failure(
                QStringLiteral("Cannot prepare legacy VD: %1").arg(QString::fromUtf8(error.what())));
        }
    } else {
        text = writeProjectJsonText(document, true, JsonFormat::Indented);
    }
    if (text.size() > kMaxJsonFileBytes)
        return ProjectSaveResult::failure(QStringLiteral("Project exceeds the %1-byte file limit.").arg(kMaxJsonFileBytes));

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return ProjectSaveResult::failure(QStringLiteral("Cannot create %1: %2").arg(path, file.errorString()));
    const qint64 size = text.size();
    report(progress, ProjectSaveStage::Writing, 0, size);
    for (qint64 written = 0; written < size;) {
        const qint64 piece = std::min(kIoPieceBytes, size - written);
        const qint64 count = file.write(text.constData() + written, piece);
        if (count <= 0) {
            const QString reason = file.errorString();
            file.cancelWriting();
            return ProjectSaveResult::failure(QStringLiteral("Cannot write %1: %2").arg(path, reason));
        }
        written += count;
        report(progress, ProjectSaveStage::Writing, written, size);
    }
    report(progress, ProjectSaveStage::Confirming, 0, 0);
    if (!file.commit())
        return ProjectSaveResult::failure(QStringLiteral("Cannot commit %1 atomically: %2").arg(path, file.errorString()));
    report(progress, ProjectSaveStage::Done, size, size);
    return ProjectSaveResult{true, QString(), info};
}

} // namespace orvane
