/*
 * Lets the user choose between saving a project on this machine and saving it to the cloud, and
 * carries out the cloud save itself. Choosing the cloud loads the boards that accept the upload;
 * submitting then takes a snapshot of the session, writes it to a temporary project file and
 * uploads that in a background task. Replies come back to the dialog, which checks them before the
 * session adopts the result. The enabled state of the save button and the idle message both come
 * from one refresh method, driven by the busy flag, the board loading flags and the form fields.
 */
#include "cloud/ProjectSaveDialog.h"

#include "cloud/CloudClient.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudTask.h"
#include "cloud/CloudText.h"
#include "model/ProjectSession.h"
#include "storage/LocalSave.h"
#include "storage/ProjectFile.h"
#include "storage/SaveProgress.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <cmath>

namespace orvane {

namespace {

constexpr int kNameLength = 160;
constexpr int kFileBaseLength = 100;
constexpr double kLowestFps = 1.0;
constexpr double kHighestFps = 120.0;

QString cloudText(const char* chinese)
{
    return translateCloudTextUtf8(chinese);
}

// Strict on purpose of permissions: a missing key, 1 or "true" does not count as true.
bool isTrue(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)) == QJsonValue(true);
}

} // namespace

// Turns a project name into a file name usable in the temporary folder: "a/b:c" becomes
// "a_b_c.vdx", and "Demo.VDX" becomes "Demo.vdx" because an existing suffix is removed before the
// new one is added.
QString cloudProjectFileName(const QString& name)
{
    static const QRegularExpression unsafe(QStringLiteral("[\\\\/:*?\"<>|\\x{0000}-\\x{001F}]"));
    QString base = name;
    base.replace(unsafe, QStringLiteral("_"));
    base = base.left(kFileBaseLength);
    if (base.endsWith(QLatin1String(".vdx"), Qt::CaseInsensitive))
        base.chop(4);
    // Reached with an empty base for a blank name or for one that was only ".vdx".
    if (base.isEmpty() || base == QLatin1String(".") || base == QLatin1String(".."))
        base = QStringLiteral("Orvane");
    return base + QStringLiteral(".vdx");
}

// The session is dereferenced here and must not be null. The client may be null, in which case
// only the local destination can be chosen.
ProjectSaveDialog::ProjectSaveDialog(ProjectSession* session, std::shared_ptr<CloudClient> client, double fps,
                                     bool saveAs, QWidget* parent)
    : BusyDialog(parent), session_(session), client_(std::move(client)), fps_(fps)
{
    setObjectName(QStringLiteral("OrvaneProjectSaveDialog"));
    setWindowTitle(saveAs ? cloudText("另存 Orvane 工程") : cloudText("保存 Orvane 工程"));
    setMinimumWidth(440);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);

    auto* heading = new QLabel(cloudText("选择保存位置"), this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() + 3);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    layout->addWidget(heading);

    auto* destinations = new QHBoxLayout;
    localButton_ = new QRadioButton(cloudText("本机"), this);
    localButton_->setObjectName(QStringLiteral("projectSaveLocal"));
    cloudButton_ = new QRadioButton(cloudText("云端"), this);
    cloudButton_->setObjectName(QStringLiteral("projectSaveCloud"));
    destinations->addWidget(localButton_);
    destinations->addWidget(cloudButton_);
    destinations->addStretch();
    layout->addLayout(destinations);

    const bool signedInNow = signedIn();
    const CloudAccount account = client_ ? client_->account() : CloudAccount{};
    // The server address is part of the key because the same account number on another server is a
    // different account.
    if (client_)
        accountKey_ = client_->baseUrl().toString() + QLatin1Char('#') + QString::number(client_->accountId());
    const bool sameAccount = accountKey_ == session_->cloudAccountKey();
    // A new version is uploaded only for a plain save, while signed in to the account the cloud
    // project belongs to. In the other cases the target stays empty, which means a new cloud
    // project throughout this class.
    if (!saveAs && sameAccount && signedInNow)
        targetAssetId_ = session_->cloudAssetId();

    // The file name gives the default, with only the last suffix removed: "scene.v2.vdx" suggests
    // "scene.v2". A cloud name known for this account takes precedence below.
    const QString projectFile = session_->projectPath().isEmpty() ? session_->sourcePath() : session_->projectPath();
    QString name = QFileInfo(projectFile).completeBaseName();
    if (sameAccount && !session_->cloudProjectName().isEmpty())
        name = session_->cloudProjectName();
    if (name.isEmpty())
        name = cloudText("未命名工程");
    if (saveAs && sameAccount && !session_->cloudAssetId().isEmpty())
        name += cloudText(" 副本");

    cloudForm_ = new QWidget(this);
    auto* form = new QFormLayout(cloudForm_);
    form->setContentsMargins(0, 0, 0, 0);
    nameEdit_ = new QLineEdit(name, cloudForm_);
    nameEdit_->setObjectName(QStringLiteral("projectSaveTitle"));
    nameEdit_->setMaxLength(kNameLength);
    nameEdit_->setReadOnly(!targetAssetId_.isEmpty());
    form->addRow(cloudText("工程名称"), nameEdit_);
    auto* type = new QLabel(cloudText("Orvane projects（Orvane 工程 · .vdx）"), cloudForm_);
    type->setObjectName(QStringLiteral("projectSaveType"));
    form->addRow(cloudText("内容类型"), type);
    boardBox_ = new QComboBox(cloudForm_);
    boardBox_->setObjectName(QStringLiteral("projectSaveBoard"));
    // Stays disabled until boardsArrived has boards to choose from.
    boardBox_->setEnabled(false);
    form->addRow(cloudText("云端版块"), boardBox_);
    auto* accountLabel = new QLabel(account.displayName.isEmpty() ? account.username : account.displayName, cloudForm_);
    accountLabel->setTextFormat(Qt::PlainText);
    form->addRow(cloudText("云端账号"), accountLabel);
    // The C locale keeps the decimal point in every user locale, and the shortest form shows
    // 23.976 without rounding digits.
    const QString fpsText = QLocale::c().toString(fps_, 'g', QLocale::FloatingPointShortest);
    form->addRow(cloudText("播放速度"), new QLabel(cloudText("%1 FPS（当前设置）").arg(fpsText), cloudForm_));
    form->addRow(new QLabel(targetAssetId_.isEmpty() ? cloudText("保存为新的云端工程") : cloudText("保存为该云端工程的新版本"),
                            cloudForm_));
    layout->addWidget(cloudForm_);

    messageLabel_ = new QLabel(this);
    messageLabel_->setObjectName(QStringLiteral("projectSaveMessage"));
    // Carries the service's own error texts.
    messageLabel_->setTextFormat(Qt::PlainText);
    messageLabel_->setWordWrap(true);
    layout->addWidget(messageLabel_);
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("projectSaveProgress"));
    // An empty range makes Qt draw a busy indicator instead of a percentage.
    progressBar_->setRange(0, 0);
    progressBar_->hide();
    layout->addWidget(progressBar_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancelButton_ = new QPushButton(cloudText("取消"), this);
    cancelButton_->setObjectName(QStringLiteral("projectSaveCancel"));
    saveButton_ = new QPushButton(cloudText("保存"), this);
    saveButton_->setObjectName(QStringLiteral("projectSaveSubmit"));
    saveButton_->setDefault(true);
    buttons->addWidget(cancelButton_);
    buttons->addWidget(saveButton_);
    layout->addLayout(buttons);

    cloudButton_->setEnabled(signedInNow);
    (targetAssetId_.isEmpty() ? localButton_ : cloudButton_)->setChecked(true);

    // Connected after the initial choice above, so that setting it starts nothing; the calls at
    // the end of the constructor do the first refresh and load.
    connect(localButton_, &QRadioButton::toggled, this, [this] { updateState(); });
    connect(cloudButton_, &QRadioButton::toggled, this, [this](bool checked) {
        updateState();
        if (checked)
            loadCloudBoards();
    });
    connect(boardBox_, &QComboBox::currentIndexChanged, this, [this] { updateState(); });
    connect(nameEdit_, &QLineEdit::textChanged, this, [this] { updateState(); });
    connect(cancelButton_, &QPushButton::clicked, this, &ProjectSaveDialog::reject);
    connect(saveButton_, &QPushButton::clicked, this, &ProjectSaveDialog::submit);

    updateState();
    if (cloudButton_->isChecked())
        loadCloudBoards();
}

bool ProjectSaveDialog::signedIn() const
{
    return client_ && client_->isLoggedIn();
}

// Being signed in is not enough. An account without upload permission can still select the cloud,
// and updateState then explains why saving is not possible.
bool ProjectSaveDialog::mayUpload() const
{
    return signedIn() && client_->account().canUpload;
}

void ProjectSaveDialog::showMessage(const QString& chinese)
{
    messageLabel_->setText(translateCloudText(chinese));
}

void ProjectSaveDialog::updateState()
{
    const bool cloud = cloudButton_->isChecked();
    cloudForm_->setVisible(cloud);
    const bool upload = mayUpload();
    // The board's id is kept as the item's data, so an empty box gives an empty string here and
    // keeps the button disabled.
    const bool cloudReady = upload && boardsLoaded_ && !boardBox_->currentData().toString().isEmpty()
        && !nameEdit_->text().trimmed().isEmpty();
    saveButton_->setEnabled(!isBusy() && (!cloud || cloudReady));
    saveButton_->setText(cloud ? cloudText("保存到云端") : cloudText("保存到本机"));
    // During a save the label belongs to the progress texts and must not be overwritten.
    if (!isBusy()) {
        if (cloud && upload && !boardsLoaded_) {
            if (boardsLoading_)
                showMessage(QStringLiteral("正在读取允许上传的版块…"));
            else
                messageLabel_->setText(boardMessage_);
        } else if (cloud && upload) {
            showMessage(QStringLiteral("保存当前工程全部内容到“我的内容”；已有工程沿用云端权限。"));
        } else if (cloud) {
            showMessage(QStringLiteral("账号尚未取得上传权限，请完成邮箱验证及审核。可先保存到本机。"));
        } else {
            showMessage(QStringLiteral("保存为本机 .vdx 工程文件。"));
        }
    }
    // Showing or hiding the cloud form changes the height the dialog needs.
    adjustSize();
}

// At most one request runs at a time, and a loaded list is kept. After a failure neither flag is
// set, so selecting the cloud again retries.
void ProjectSaveDialog::loadCloudBoards()
{
    if (boardsLoaded_ || boardsLoading_ || !signedIn())
        return;
    boardsLoading_ = true;
    boardMessage_.clear();
    updateState();
    // Remembered so that boardsArrived can tell whether the reply still belongs to the current
    // sign-in.
    const qint64 accountId = client_->accountId();
    const quint64 epoch = client_->sessionEpoch();
    // A new project needs the list of boards; a new version stays on its asset's board, so that
    // asset's record is read instead.
    const QString path = targetAssetId_.isEmpty()
        ? QStringLiteral("/api/v1/resource-categories/?permission=upload")
        : QStringLiteral("/api/v1/assets/") + targetAssetId_ + QLatin1Char('/');
    runCloudTask(
        this, [client = client_, path] { return client->request("GET", path, QJsonObject{}); },
        [this, accountId, epoch](const CloudResponse& response) { boardsArrived(response, accountId, epoch); });
}

void ProjectSaveDialog::boardsArrived(const CloudResponse& response, qint64 accountId, quint64 epoch)
{
    boardsLoading_ = false;
    // Must be false while the box is refilled: adding the first item emits currentIndexChanged,
    // which runs updateState, and saving must stay disabled until the list is complete.
    boardsLoaded_ = false;
    boardBox_->clear();
    // Boards of an earlier account or session say nothing about what the present one may do, so
    // the reply is dropped.
    if (client_->accountId() != accountId || client_->sessionEpoch() != epoch) {
        boardMessage_ = cloudText("账号已改变，请重新打开保存窗口。");
    } else if (!response.isSuccess()) {
        boardMessage_ = cloudText("无法读取上传版块：%1").arg(translateCloudText(response.error));
    } else {
        if (targetAssetId_.isEmpty()) {
            int preferred = -1;
            for (const QJsonValue& value : response.data.value(QLatin1String("results")).toArray()) {
                const QJsonObject board = value.toObject();
                const QString id = board.value(QLatin1String("id")).toString();
                const QJsonObject permissions = board.value(QLatin1String("permissions")).toObject();
                if (!isCloudUuid(id) || !isTrue(board, "is_active") || !isTrue(permissions, "upload"))
                    continue;
                boardBox_->addItem(board.value(QLatin1String("name")).toString(), id);
                // The last project board wins.
                if (board.value(QLatin1String("kind_key")).toString() == QLatin1String("project"))
                    preferred = boardBox_->count() - 1;
            }
            // Without a project board the first entry stays selected, since Qt selects the first
            // item added to an empty box.
            if (preferred >= 0)
                boardBox_->setCurrentIndex(preferred);
            if (boardBox_->count() == 0)
                boardMessage_ = cloudText("没有允许上传的版块，可先保存到本机。");
        } else {
            const QJsonObject permissions = response.data.value(QLatin1String("permissions")).toObject();
            const QJsonObject category = response.data.value(QLatin1String("category")).toObject();
            const QString id = category.value(QLatin1String("id")).toString();
            // The asset's own category becomes the only entry, and the box stays disabled below
            // because a target is set.
            if (isTrue(permissions, "upload_version") && isCloudUuid(id))
                boardBox_->addItem(category.value(QLatin1String("name")).toString(), id);
            else
                boardMessage_ = cloudText("原版块未允许更新版本，须同时具备编辑及上传权限。");
        }
        // An empty list counts as not loaded, so updateState shows boardMessage_ and a later
        // attempt is possible.
        boardsLoaded_ = boardBox_->count() > 0;
        boardBox_->setEnabled(boardsLoaded_ && targetAssetId_.isEmpty());
    }
    updateState();
}

// For the local destination this only records the choice and closes; no project is written. The
// cloud path keeps the dialog open until cloudSaveEnded.
void ProjectSaveDialog::submit()
{
    if (isBusy())
        return;
    if (localButton_->isChecked()) {
        destination_ = ProjectSaveDestination::Local;
        accept();
        return;
    }
    const QString boardId = boardBox_->currentData().toString();
    // Checked again because the sign-in may have changed since updateState last set the button.
    if (!mayUpload() || !boardsLoaded_ || !isCloudUuid(boardId))
        return;
    const QString name = nameEdit_->text().trimmed();
    if (name.isEmpty()) {
        showMessage(QStringLiteral("请输入工程名称。"));
        return;
    }
    // The finite test is needed for NaN, which compares false with both limits and would pass the
    // range check.
    if (!std::isfinite(fps_) || fps_ < kLowestFps || fps_ > kHighestFps) {
        showMessage(QStringLiteral("当前播放速度必须介于 1–120 FPS。"));
        return;
    }
    // Shared with the task, which holds a reference so that the folder outlives this method.
    // QTemporaryDir deletes it once the last reference goes.
    auto folder = std::make_shared<QTemporaryDir>();
    if (!folder->isValid()) {
        showMessage(QStringLiteral("无法创建工程保存文件。"));
        return;
    }
    const QString filePath = QDir(folder->path()).filePath(cloudProjectFileName(name));

    // Set before events are processed below, so a second submit returns at its first test.
    setBusy(true);
    for (QWidget* control : {static_cast<QWidget*>(localButton_), static_cast<QWidget*>(cloudButton_),
                             static_cast<QWidget*>(nameEdit_), static_cast<QWidget*>(boardBox_),
                             static_cast<QWidget*>(saveButton_), static_cast<QWidget*>(cancelButton_)})
        control->setEnabled(false);
    progressBar_->setRange(0, 0);
    progressBar_->show();
    showMessage(QStringLiteral("正在准备工程快照…"));
    // Lets the message and the bar be painted before the wait, while keeping clicks and keys out.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // Every edit asked for before the upload is in what it sends.
    awaitPendingEdits(*session_, this, messageLabel_, progressBar_);
    // Set again because awaitPendingEdits was given the same label for its own messages.
    showMessage(QStringLiteral("正在准备工程快照…"));

    // Document, metadata and revision are read together, after the pending edits, so the revision
    // describes exactly the content being uploaded.
    ProjectDocument document = session_->document();
    const QJsonObject metadata = session_->metadata();
    const std::uint64_t revision = session_->revision();
    const std::shared_ptr<SaveProgressEmitter> emitter = SaveProgressEmitter::create();
    // The signals are emitted inside the task, so they are queued to the dialog's thread, where
    // widgets may be touched. One that arrives after the save has ended is ignored by the busy
    // test.
    connect(emitter.get(), &SaveProgressEmitter::projectProgress, this,
            [this](ProjectSaveStage stage, qint64 done, qint64 total) {
                if (isBusy())
                    showSaveProgress(progressBar_, messageLabel_, translateCloudText(projectSaveStageText(stage)), done,
                                     total);
            },
            Qt::QueuedConnection);
    connect(emitter.get(), &SaveProgressEmitter::uploadProgress, this,
            [this](CloudUploadStage stage, qint64 done, qint64 total) {
                if (isBusy())
                    showUploadStageProgress(progressBar_, messageLabel_, stage, done, total);
            },
            Qt::QueuedConnection);

    const double fps = fps_;
    // The lambda is mutable because it moves the document out of its capture, so it can do its
    // work only once.
    runCloudTask(
        this,
        [client = client_, folder, document = std::move(document), metadata, emitter, targetAssetId = targetAssetId_,
         name, fps, boardId, filePath]() mutable -> CloudResponse {
            const ProjectSaveResult saved = saveProjectFile(
                filePath, std::move(document), metadata,
                [emitter](ProjectSaveStage stage, std::int64_t done, std::int64_t total) {
                    Q_EMIT emitter->projectProgress(stage, done, total);
                });
            // A failed file write is passed on as a response carrying its error, so that it
            // reaches cloudSaveEnded like a failed upload. Nothing is uploaded in that case.
            if (!saved.ok) {
                CloudResponse failed;
                failed.error = saved.error;
                return failed;
            }
            return client->uploadAsset(
                filePath, QJsonObject{{QStringLiteral("fps"), fps}}, targetAssetId, name,
                [emitter](CloudUploadStage stage, qint64 done, qint64 total) {
                    Q_EMIT emitter->uploadProgress(stage, done, total);
                },
                boardId);
        },
        [this, revision, name](const CloudResponse& response) { cloudSaveEnded(response, revision, name); });
}

void ProjectSaveDialog::cloudSaveEnded(const CloudResponse& response, std::uint64_t revision, const QString& name)
{
    // Comes first because updateState leaves the save button disabled while the dialog is busy.
    setBusy(false);
    localButton_->setEnabled(true);
    nameEdit_->setEnabled(true);
    cancelButton_->setEnabled(true);
    cloudButton_->setEnabled(signedIn());
    boardBox_->setEnabled(boardsLoaded_ && targetAssetId_.isEmpty());
    // Has to run before the outcome is shown: it writes its own idle text to the label and would
    // replace the result.
    updateState();

    const QString id = response.data.value(QLatin1String("id")).toString();
    const QString kind =
        response.data.value(QLatin1String("current_version")).toObject().value(QLatin1String("kind")).toString();
    if (!response.isSuccess()) {
        progressBar_->hide();
        messageLabel_->setText(cloudText("保存失败：%1").arg(translateCloudText(response.error)));
        return;
    }
    // A successful status alone is not enough: the session would otherwise be tied to an id that
    // is no UUID, or to an asset that is not a project.
    if (!isCloudUuid(id) || kind != QLatin1String("project")) {
        progressBar_->hide();
        showMessage(QStringLiteral("云端返回的工程信息不完整，请到云工作台确认保存结果。"));
        return;
    }
    // The snapshot's revision is passed, not the current one. If the session does not adopt the
    // save, the upload still stands, but the dialog stays open and asks for another save.
    if (session_->adoptCloudSave(accountKey_, id, name, revision)) {
        progressBar_->setRange(0, 100);
        progressBar_->setValue(100);
        showMessage(QStringLiteral("保存完成"));
        destination_ = ProjectSaveDestination::Cloud;
        accept();
        return;
    }
    progressBar_->hide();
    showMessage(QStringLiteral("快照已保存到云端；工程已有新修改，请再次保存。"));
}

} // namespace orvane
