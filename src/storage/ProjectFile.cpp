/*
 * Opens and saves projects, choosing the form from the path's suffix and, for JSON, from the
 * content. Loading sends .vdx to a container repository; other files are read whole into memory,
 * tried with the project's own parser first and with Qt's second, then handed to the native or
 * legacy reader. Saving works on its own copy of the document: it fills in missing lamp ids, then
 * either passes the copy to the repository or checks it, builds the full text in memory and writes
 * that in pieces. Faults inside loading come back as a result with an error text rather than as
 * exceptions.
 */
#include "storage/ProjectFile.h"

#include "model/ProjectLimits.h"
#include "model/SystemErrorText.h"
#include "model/UserFiles.h"
#include "storage/DurableFile.h"
#include "storage/JsonView.h"
#include "storage/LegacyProjectJson.h"
#include "storage/NativeProjectJson.h"
#include "storage/ProjectFieldCodecs.h"
#include "storage/ProjectJsonText.h"
#include "storage/VdxRepository.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <stdexcept>

namespace orvane {

namespace {

// Size of one write, and so the spacing of progress reports: a text of 2,621,440 bytes goes out as
// two full pieces and one of 524,288.
constexpr qint64 kIoPieceBytes = 1'048'576;

QString key(const char* text) { return QString::fromLatin1(text); }

// Compares only the part after the last dot, ignoring case: "show.VDX" matches "vdx", while
// "show.vd.json" does not match "vd".
bool hasSuffix(const QString& path, const char* suffix)
{
    return QFileInfo(path).suffix().compare(QLatin1String(suffix), Qt::CaseInsensitive) == 0;
}

// Load and save both build their repository here, so they run with the same block settings.
VdxRepository containerRepository()
{
    VdxRepository repository;
    repository.settings = FrameBlockSettings{8'388'608, FrameBlockZstd, 3, 0.05};
    repository.reuseStoredBlocks = true;
    return repository;
}

QString sizeLimitText(qint64 size)
{
    return QStringLiteral("工程文件大小为 %1 字节，超过 %2 字节的安全上限。").arg(size).arg(kMaxJsonFileBytes);
}

const QString& notAProjectText()
{
    static const QString text = QStringLiteral("该文件既不是 Orvane 工程，也不是受支持的旧版工程。");
    return text;
}

// Success is an empty error; the document stays empty either way, so callers must test `error`,
// not `document`.
ProjectLoadResult readWholeFile(const QString& path, QByteArray& bytes)
{
    QFile file;
    QString reason;
    if (!openUserFile(file, path, &reason))
        return ProjectLoadResult::failure(QStringLiteral("无法打开 %1：%2").arg(path, reason));
    const qint64 size = file.size();
    // Tested before reserve(), so an oversized file is refused without allocating room for it.
    if (size < 0 || size > kMaxJsonFileBytes)
        return ProjectLoadResult::failure(sizeLimitText(size));
    bytes.reserve(static_cast<qsizetype>(size));
    if (!readAtMost(file, kMaxJsonFileBytes, bytes))
        return ProjectLoadResult::failure(
            QStringLiteral("无法读取 %1：%2").arg(path, fileErrorText(file)));
    // Tested again on the bytes really read, because the file can grow after size() was taken.
    if (bytes.size() > kMaxJsonFileBytes)
        return ProjectLoadResult::failure(sizeLimitText(bytes.size()));
    return {};
}

// The order of the tests matters: the native format mark wins, then at least one legacy key must
// be present, and only then is an embedded native block tried before the legacy fields.
ProjectLoadResult readProjectObject(const QJsonObject& object)
{
    if (object.value(key("format")) == QJsonValue(key("orvane-project")))
        return readProjectJson(object);
    if (!object.contains(key("Graphs")) && !object.contains(key("BgPoints")) && !object.contains(key("Canvas")))
        return ProjectLoadResult::failure(notAProjectText());

    // A current native block holds everything; the legacy fields are the fallback.
    if (const std::optional<QJsonObject> native = readQtNativeDocument(object)) {
        // A block that yields no document does not end the open: its error is dropped and the
        // legacy fields are read instead.
        ProjectLoadResult result = readProjectJson(*native);
        if (result.document) {
            // Keeps the whole outer object, not just the native block, because a legacy save
            // starts from this metadata.
            result.metadata = object;
            return result;
        }
    }
    ProjectLoadResult result = readLegacyProjectJson(object);
    if (result.document) {
        result.metadata = object;
        // Getting here with a non-empty block means it was not used, which the user is told. A
        // missing block, or one that is not an object, becomes an empty object and gives no
        // warning.
        if (!object.value(key("QtNative")).toObject().isEmpty())
            result.warnings.append(QStringLiteral("Qt 元数据已过期或无效，已按旧版 VD 字段导入。"));
    }
    return result;
}

// The callback may be empty, and calling an empty std::function would throw.
void report(const SaveProgressCallback& progress, ProjectSaveStage stage, std::int64_t done, std::int64_t total)
{
    if (progress)
        progress(stage, done, total);
}

} // namespace

namespace {

ProjectLoadResult loadJsonForms(const QString& path, ProjectLoadControl* control)
{
    QByteArray bytes;
    if (ProjectLoadResult failed = readWholeFile(path, bytes); !failed.error.isEmpty())
        return failed;
    loadCheckpoint(control);
    loadProgress(control, ProjectLoadStage::Building, 0, 0);
    // The native form is read through the project's own parser, which needs a fraction of Qt's
    // memory and time; the legacy forms, and any text that parser refuses, go through Qt's, whose
    // error the user sees.
    if (static_cast<std::uint64_t>(bytes.size()) < kMaxContainerDesignJsonBytes) {
        const JsonDocument parsed(bytes);
        const JsonView root = parsed.root();
        if (root.isObject() && root.value("format").utf8() == "orvane-project") {
            // Lets go of the file text before the model is built. `root` is a view, so `parsed`
            // has to live until the reader returns.
            bytes = QByteArray();
            loadCheckpoint(control);
            return readProjectJsonSafely(root);
        }
    }
    QJsonParseError parseError;
    const QJsonDocument parsed = QJsonDocument::fromJson(bytes, &parseError);
    // QJsonDocument holds its own data, so the text can go now, which lowers the memory peak while
    // the model is built.
    bytes = QByteArray();
    if (parseError.error != QJsonParseError::NoError)
        return ProjectLoadResult::failure(
            QStringLiteral("JSON 格式无效（偏移 %1）：%2").arg(parseError.offset).arg(jsonErrorText(parseError)));
    // Valid JSON, but an array or a single value: no project of any form.
    if (!parsed.isObject())
        return ProjectLoadResult::failure(notAProjectText());
    // Last checkpoint on this path, as the readers below are not given the control; a later cancel
    // is picked up in loadProjectFile.
    loadCheckpoint(control);
    try {
        return readProjectObject(parsed.object());
    } catch (const std::exception& error) {
        return ProjectLoadResult::failure(QString::fromUtf8(error.what()));
    }
}

} // namespace

ProjectLoadResult loadProjectFile(const QString& path, ProjectLoadControl* control)
{
    loadProgress(control, ProjectLoadStage::Reading, 0, 0);
    ProjectLoadResult result;
    try {
        result = hasSuffix(path, "vdx") ? containerRepository().load(path, control) : loadJsonForms(path, control);
    } catch (const std::exception& error) {
        result = ProjectLoadResult::failure(QString::fromUtf8(error.what()));
    }
    // Covers two cases: a checkpoint threw and became an ordinary failure above, or the cancel
    // came after the last checkpoint and a finished document has to be dropped. The fresh result
    // carries no error text.
    if (control && control->cancelled.load()) {
        ProjectLoadResult cancelled;
        cancelled.cancelled = true;
        return cancelled;
    }
    return result;
}

ProjectSaveResult saveProjectFile(const QString& path, ProjectDocument document, const QJsonObject& metadata,
                                  const SaveProgressCallback& progress)
{
    if (path.trimmed().isEmpty())
        return ProjectSaveResult::failure(QStringLiteral("Project path is empty."));
    // Done before the forms part ways, so the container, the validation and the JSON writers all
    // see the same ids.
    document.assignMissingLampIds();
    if (hasSuffix(path, "vdx"))
        return containerRepository().save(path, document, progress);

    // Counted before any text is built: a sample is five bytes, nearly seven characters in base64,
    // so a long timeline would fill memory first.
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
        // The native text is embedded in the legacy object, which lets a later open restore the
        // document from it. The block is made from `legacy` before the "QtNative" key is inserted,
        // so it does not cover itself.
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
    // The same limit as on load, so a file that could not be opened again is not written. The
    // target is still untouched here.
    if (text.size() > kMaxJsonFileBytes)
        return ProjectSaveResult::failure(QStringLiteral("Project exceeds the %1-byte file limit.").arg(kMaxJsonFileBytes));

    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failure
    // before that leaves the existing project as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return ProjectSaveResult::failure(
            saveFailureText(SaveStep::Create, path, fileErrorText(file)));
    const qint64 size = text.size();
    report(progress, ProjectSaveStage::Writing, 0, size);
    for (qint64 written = 0; written < size;) {
        const qint64 piece = std::min(kIoPieceBytes, size - written);
        const qint64 count = file.write(text.constData() + written, piece);
        // Zero counts as failure too, since the loop would otherwise make no progress and not end.
        // A short write is fine: `written` grows by what was accepted.
        if (count <= 0) {
            // Taken before cancelWriting(), so the message describes the write's own error.
            const QString reason = fileErrorText(file);
            file.cancelWriting();
            return ProjectSaveResult::failure(saveFailureText(SaveStep::Write, path, reason));
        }
        written += count;
        report(progress, ProjectSaveStage::Writing, written, size);
    }
    report(progress, ProjectSaveStage::Confirming, 0, 0);
    // The target is replaced only here, so Done is reported after it and not after the last piece.
    if (!file.commit())
        return ProjectSaveResult::failure(
            saveFailureText(SaveStep::Commit, path, fileErrorText(file)));
    report(progress, ProjectSaveStage::Done, size, size);
    return ProjectSaveResult{true, QString(), info};
}

} // namespace orvane
