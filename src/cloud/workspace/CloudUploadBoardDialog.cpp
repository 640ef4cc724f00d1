// Uploading to a board: the option request, the target dialog, and the upload with its progress.

#include "cloud/workspace/CloudUploadBoardDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudText.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "cloud/workspace/WorkspaceForm.h"
#include "cloud/workspace/WorkspaceJson.h"
#include "model/Prompter.h"
#include "storage/LocalSave.h"
#include "storage/SaveProgress.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QJsonArray>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <optional>

namespace orvane {

namespace {

// Compared with the text as typed, before trimming, so surrounding blanks count; 120 passes and
// 121 is refused.
constexpr qsizetype kControllerDetailLimit = 120;

QString tr8(const char* text)
{
    return translateCloudTextUtf8(text);
}

// The only suffixes ever offered per upload type, whatever the service allows.
QStringList clientSuffixes(const QString& kind)
{
    if (kind == QLatin1String("video"))
        return {QStringLiteral("mp4"), QStringLiteral("mov"), QStringLiteral("avi"), QStringLiteral("webm"),
                QStringLiteral("mkv")};
    if (kind == QLatin1String("image"))
        return {QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("png"), QStringLiteral("bmp")};
    if (kind == QLatin1String("project"))
        return {QStringLiteral("vdx"), QStringLiteral("vd"), QStringLiteral("zkt")};
    if (kind == QLatin1String("controller"))
        return {QStringLiteral("bin"), QStringLiteral("zip")};
    return {};
}

} // namespace

// The fallback to the kind applies to a missing or null label; a label that is present goes
// through translation.
QString uploadTypeLabel(const QJsonObject& fileType)
{
    const QJsonValue label = fileType.value(QLatin1String("label"));
    if (label.isUndefined() || label.isNull())
        return cloudKindStatusLabel(jsonFieldText(fileType, u"kind"));
    return translateCloudText(jsonFieldText(fileType, u"label"));
}

// The boxes stay empty until fill() runs, so call that before showing the dialog.
CloudUploadBoardDialog::CloudUploadBoardDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("CloudUploadBoardDialog"));
    setWindowTitle(tr8("上传作品"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    board_ = new QComboBox(this);
    board_->setObjectName(QStringLiteral("CloudUploadBoard"));
    type_ = new QComboBox(this);
    type_->setObjectName(QStringLiteral("CloudUploadType"));
    category_ = new QComboBox(this);
    category_->setObjectName(QStringLiteral("CloudUploadFileCategory"));
    form->addRow(tr8("作品板块"), board_);
    form->addRow(tr8("上传类型"), type_);
    form->addRow(tr8("文件分类"), category_);
    layout->addLayout(form);
    auto* hint = new QLabel(tr8("作品板块决定发表位置；文件分类只显示所选上传类型的格式。"), this);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    layout->addWidget(hint);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Ties the file categories to the chosen type; fill() blocks this signal while it sets up the
    // type box and calls fillCategories() itself.
    connect(type_, &QComboBox::currentIndexChanged, this, &CloudUploadBoardDialog::fillCategories);
}

// Works in order: boards, types, the preselected type, then the categories that depend on it.
// Meant for one call per dialog, since the board and type boxes are appended to without being
// cleared first.
QString CloudUploadBoardDialog::fill(const QJsonObject& options, bool newVersion, const QJsonObject& record,
                                     const QString& currentBoard)
{
    // A new version stays on the board of its work: the box gets that one entry and is locked.
    // "results" is not read in this case. A disabled box still has current data, so boardId()
    // keeps working.
    if (newVersion) {
        const QJsonObject category = jsonFieldObject(record, u"category");
        board_->addItem(jsonFieldText(category, u"name", tr8("原作品板块")), jsonFieldText(category, u"id"));
        board_->setEnabled(false);
    } else {
        for (const QJsonValue& entry : options.value(QLatin1String("results")).toArray()) {
            const QJsonObject board = entry.toObject();
            const QString id = jsonFieldText(board, u"id");
            // A board needs a valid id, the active flag and the upload permission; one that lacks
            // any of these is left out silently.
            if (isCloudUuid(id) && jsonFieldBool(board, u"is_active")
                && jsonFieldBool(jsonFieldObject(board, u"permissions"), u"upload"))
                board_->addItem(jsonFieldText(board, u"name"), id);
        }
    }
    // This can happen for a new work; a new version has just added its one entry.
    if (board_->count() == 0)
        return tr8("没有允许上传的版块。");
    if (!newVersion) {
        // findData() gives -1 for a board that is not on offer, and the first entry then stays
        // selected.
        const int current = board_->findData(currentBoard);
        if (current >= 0)
            board_->setCurrentIndex(current);
    }

    {
        // Adding the first item to an empty box changes its current index, which would run
        // fillCategories() in the middle of the loop.
        const QSignalBlocker blocker(type_);
        for (const QJsonValue& entry : options.value(QLatin1String("file_types")).toArray()) {
            QJsonObject fileType = entry.toObject();
            const QStringList offered = clientSuffixes(jsonFieldText(fileType, u"kind"));
            if (!jsonFieldBool(fileType, u"is_active") || offered.isEmpty())
                continue;
            // Reduces the service's list to known suffixes without duplicates. For an image type,
            // [".JPG", "jpg", "gif"] becomes ["jpg"]: the first loses its dot and capitals, the
            // second is a duplicate, and the third is not in clientSuffixes().
            QJsonArray allowed;
            for (const QJsonValue& value : fileType.value(QLatin1String("allowed_extensions")).toArray()) {
                QString suffix = value.toString().toLower();
                if (suffix.startsWith(QLatin1Char('.')))
                    suffix.remove(0, 1);
                if (offered.contains(suffix) && !allowed.contains(suffix))
                    allowed.append(suffix);
            }
            // A type with no usable suffix left would offer nothing to pick, so it is not listed.
            if (allowed.isEmpty())
                continue;
            // The reduced list replaces the original in this copy of the record; fillCategories()
            // and uploadToBoard() read it from there and do not filter against clientSuffixes()
            // again.
            fileType.insert(QStringLiteral("allowed_extensions"), allowed);
            type_->addItem(uploadTypeLabel(fileType), fileType);
        }
    }
    if (type_->count() == 0)
        return tr8("没有启用且受支持的上传类型。");
    if (newVersion) {
        // clientSuffixes() has no "package" kind, so a packaged version is matched to the
        // controller type. If no entry matches, the first type stays selected.
        QString kind = jsonFieldText(jsonFieldObject(record, u"current_version"), u"kind");
        if (kind == QLatin1String("package"))
            kind = QStringLiteral("controller");
        for (int i = 0; i < type_->count(); ++i) {
            if (jsonFieldText(type_->itemData(i).toJsonObject(), u"kind") == kind) {
                const QSignalBlocker blocker(type_);
                type_->setCurrentIndex(i);
            }
        }
    }
    // The type box was silenced during the setup above, so the categories are filled here, once
    // the type is settled.
    fillCategories();
    return {};
}

// The first entry carries an empty string as its data, which extension() returns and
// uploadToBoard() takes as every suffix of the type. The others show "MP4" and carry "mp4".
void CloudUploadBoardDialog::fillCategories()
{
    category_->clear();
    category_->addItem(tr8("该类型全部格式"), QString());
    for (const QJsonValue& suffix : fileType().value(QLatin1String("allowed_extensions")).toArray())
        category_->addItem(suffix.toString().toUpper(), suffix.toString());
}

QString CloudUploadBoardDialog::boardId() const
{
    return board_->currentData().toString();
}

// With nothing selected this is an empty object, so fillCategories() then lists no suffixes.
QJsonObject CloudUploadBoardDialog::fileType() const
{
    return type_->currentData().toJsonObject();
}

QString CloudUploadBoardDialog::extension() const
{
    return category_->currentData().toString();
}

// Fetches the options first and opens the target dialog from the reply, then hands the choices to
// uploadToBoard(). A new version without the "upload_version" permission ends here without a
// message.
void CloudWorkspaceDialog::upload(bool newVersion)
{
    const QJsonObject record = selectedItem();
    if (newVersion && !jsonFieldBool(jsonFieldObject(record, u"permissions"), u"upload_version"))
        return;
    runRequest(
        [client = client_, newVersion] {
            CloudResponse types = client->request("GET", QStringLiteral("/api/v1/file-types/"));
            if (!types.isSuccess())
                return types;
            // Both replies keep their list under "results". The types are saved before the board
            // reply replaces the object, then stored as "file_types", leaving "results" for the
            // boards.
            const QJsonValue fileTypes = types.data.value(QLatin1String("results"));
            CloudResponse result = types;
            // A new version skips the board request; its board comes from the record captured
            // above.
            if (!newVersion) {
                result = client->request("GET", QStringLiteral("/api/v1/resource-categories/?permission=upload"));
                if (!result.isSuccess())
                    return result;
            }
            result.data.insert(QStringLiteral("file_types"), fileTypes);
            return result;
        },
        [this, newVersion, record](const CloudResponse& response) {
            CloudUploadBoardDialog target(this);
            // The board being browsed is passed along so that a new work starts out on it.
            const QString refusal = target.fill(response.data, newVersion, record, categoryId_);
            if (!refusal.isEmpty()) {
                setStatus(refusal);
                return;
            }
            if (prompter().runDialog(target) != QDialog::Accepted)
                return;
            uploadToBoard(newVersion, target.boardId(), target.fileType(), target.extension());
        });
}

// Settles the file and its metadata before anything is sent; a cancelled prompt or a failed check
// returns before the progress bar appears. `extension` is empty for the whole type, or one suffix
// from its list.
void CloudWorkspaceDialog::uploadToBoard(bool newVersion, const QString& boardId, const QJsonObject& fileType,
                                         const QString& extension)
{
    // Both stay empty for a new work. A new version must therefore stop on an invalid id, or it
    // would be sent with the values of a new work.
    QString assetId;
    QString title;
    if (newVersion) {
        const QJsonObject record = selectedItem();
        assetId = jsonFieldText(record, u"id");
        if (!isCloudUuid(assetId))
            return;
        title = jsonFieldText(record, u"title");
    }
    QStringList allowed;
    for (const QJsonValue& suffix : fileType.value(QLatin1String("allowed_extensions")).toArray()) {
        if (extension.isEmpty() || suffix.toString() == extension)
            allowed.push_back(suffix.toString());
    }
    if (allowed.isEmpty()) {
        setStatus(tr8("所选文件分类不可上传，请重新选择。"));
        return;
    }
    // Builds the file dialog filter: a label X with "vdx" and "vd" gives "X (*.vdx *.vd)".
    QStringList patterns;
    for (const QString& suffix : std::as_const(allowed))
        patterns.push_back(QStringLiteral("*.") + suffix);
    const QString label = uploadTypeLabel(fileType);
    const QString file = prompter().openFileName(this, tr8("上传") + label, QString(),
                                                 label + QStringLiteral(" (") + patterns.join(QLatin1Char(' '))
                                                     + QLatin1Char(')'));
    if (file.isEmpty())
        return;
    const QFileInfo info(file);
    // The part after the last dot, so "show.v2.ZIP" gives "zip".
    const QString suffix = info.suffix().toLower();
    // The dialog's filter merely narrows the list of files; a name of another kind can still be
    // entered, so the suffix is checked again.
    if (!allowed.contains(suffix)) {
        prompter().warning(this, tr8("文件分类不符"), tr8("所选文件不属于当前上传类型或文件分类。"));
        return;
    }
    // Going through QVariant accepts both a number and a numeric string. A missing value becomes
    // 0, which means no limit here; a file exactly at the limit passes.
    const qint64 limit = fileType.value(QLatin1String("effective_max_bytes")).toVariant().toLongLong();
    if (limit > 0 && info.size() > limit) {
        prompter().warning(this, tr8("文件超过上传上限"),
                           tr8("当前上传类型允许的最大文件为 ") + QString::number(limit) + tr8(" 字节。"));
        return;
    }

    // Two kinds of files need details from the user: "vd" and "zkt" a playback speed, "bin" three
    // export fields. Other suffixes go up with an empty object.
    QJsonObject metadata;
    if (suffix == QLatin1String("vd") || suffix == QLatin1String("zkt")) {
        // Starts at 30 and accepts 1 to 120; cancelling abandons the whole upload.
        const std::optional<int> fps =
            prompter().inputInteger(this, tr8("工程播放速度"), tr8("工程实际播放 FPS（1–120）"), 30, 1, 120, 1);
        if (!fps)
            return;
        metadata.insert(QStringLiteral("fps"), *fps);
    } else if (suffix == QLatin1String("bin")) {
        const QString formTitle = tr8("控制器导出信息");
        const std::optional<QStringList> values =
            askFormValues(this, formTitle, {tr8("实际控制器型号"), tr8("文件格式 Profile"), tr8("格式版本")},
                          {QString(), QString(), QString()}, false, prompter());
        if (!values)
            return;
        // One blank or overlong field ends the upload, and the user has to start again.
        for (const QString& value : *values) {
            if (value.trimmed().isEmpty() || value.size() > kControllerDetailLimit) {
                prompter().warning(this, formTitle, tr8("请完整填写实际导出信息，每项最多 120 字符。"));
                return;
            }
        }
        // The positions follow the order of the field labels passed to askFormValues() above.
        metadata.insert(QStringLiteral("controller_model"), values->value(0).trimmed());
        metadata.insert(QStringLiteral("profile_id"), values->value(1).trimmed());
        metadata.insert(QStringLiteral("format_version"), values->value(2).trimmed());
    }

    // Shared ownership: the request and its progress callback hold the emitter, so it outlives
    // this function for as long as they need it.
    const std::shared_ptr<SaveProgressEmitter> emitter = SaveProgressEmitter::create();
    connect(emitter.get(), &SaveProgressEmitter::uploadProgress, this,
            [this](CloudUploadStage stage, qint64 done, qint64 total) {
                // Queued reports can arrive after the request has ended; by then the dialog is
                // idle or the bar hidden, and a late one must not overwrite the status text.
                if (busy_ && !uploadProgressBar_->isHidden())
                    showUploadStageProgress(uploadProgressBar_, statusLabel_, stage, done, total);
            },
            Qt::QueuedConnection);
    // A 0 to 0 range shows a moving bar without a percentage until the first progress report
    // arrives.
    uploadProgressBar_->setRange(0, 0);
    uploadProgressBar_->show();
    runRequest(
        [client = client_, file, metadata, assetId, title, boardId, emitter] {
            return client->uploadAsset(
                file, metadata, assetId, title,
                [emitter](CloudUploadStage stage, qint64 done, qint64 total) {
                    Q_EMIT emitter->uploadProgress(stage, done, total);
                },
                boardId);
        },
        [this](const CloudResponse&) {
            // Leads to the first page of "mine"; the page number has to be set before
            // refreshList().
            showPage(QStringLiteral("mine"));
            pageNumber_ = 1;
            refreshList();
        });
}

} // namespace orvane
