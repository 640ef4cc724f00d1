/*
 * Builds the working surface of the main window around a project session and keeps its status line
 * current. The constructor takes replaceable collaborators from workbenchHooks, clears the old
 * window furniture, builds the panes, connects the signals and then refreshes once. The status
 * line joins one message with keyed conditions; each may remember the project revision it belongs
 * to, and dropOutdatedStatus removes it when that has moved on. startVideoEncoderProbe has to run
 * before the constructor to be of use, since the constructor copies the probe hook.
 */
#include "workbench/Workbench.h"

#include "animation/AnimationEditorWidget.h"
#include "animation/CaptureStatus.h"
#include "cloud/AnnouncementController.h"
#include "cloud/CloudAccountDialog.h"
#include "cloud/CloudClient.h"
#include "cloud/CloudPresenceController.h"
#include "cloud/CloudRequest.h"
#include "cloud/CloudSessionStore.h"
#include "cloud/UpdateController.h"
#include "cloud/social/CloudConnectionRequestPrompt.h"
#include "cloud/social/CloudContactsDock.h"
#include "cloud/social/ContactsController.h"
#include "cloud/workspace/CloudWorkspaceDialog.h"
#include "interconnect/CloudInterconnectDialog.h"
#include "interconnect/InterconnectController.h"
#include "model/PerformanceTrace.h"
#include "model/ProjectSession.h"
#include "model/ShownText.h"
#include "model/ToolTipText.h"
#include "output/RecordingRecovery.h"
#include "output/VideoExportDialog.h"
#include "output/VideoExporter.h"
#include "shell/FrameTimelineWidget.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "shell/WidgetPrompter.h"
#include "workbench/FolderReveal.h"
#include "workbench/WorkbenchHooks.h"
#include "workbench/WorkbenchWidgets.h"

#include <QDir>
#include <QDockWidget>
#include <QEvent>
#include <QFile>
#include <QFutureWatcher>
#include <QFileInfo>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <utility>

namespace orvane {

namespace {

// The silent update check waits for the window to settle.
constexpr int kSilentUpdateCheckDelayMs = 1'500;

// The sheet the workbench puts on the main window.
const char* const kWorkbenchStyle =
    "QWidget{background:#3e4452;color:#d9d9d9;font-size:13px;}"
    "QMainWindow,QDialog{background:#2c303a;}"
    "QLabel{background:transparent;}"
    "QLineEdit,QSpinBox,QDoubleSpinBox,QComboBox,QTextEdit{background:#52596d;border:1px solid #687080;padding:3px;"
    "selection-background-color:#8ebbdb;selection-color:#30343f;}"
    "QToolButton,QPushButton{border:0;padding:5px;background:transparent;}"
    "QToolButton:hover,QPushButton:hover{background:#4a5262;}"
    "QToolButton:checked,QToolButton:pressed,QPushButton:pressed{background:#52596d;color:#8ebbdb;"
    "border-bottom:2px solid #8ebbdb;}"
    "QToolButton:disabled,QPushButton:disabled{color:#8ca0bb;}"
    "QTabWidget::pane{border:0;}"
    "QTabBar::tab{background:#3e4452;padding:7px 12px;}"
    "QTabBar::tab:selected{background:#52596d;color:#8ebbdb;}"
    "QTreeWidget,QListWidget{background:#30343f;border:0;}"
    "QTreeWidget::item:selected,QListWidget::item:selected{background:#52596d;color:#8ebbdb;}"
    "QScrollBar:vertical{background:#3e4452;width:12px;}"
    "QScrollBar::handle:vertical{background:#687080;min-height:20px;border-radius:3px;}"
    "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}"
    "QSplitter::handle{background:#2c303a;width:4px;height:4px;}"
    "QGroupBox{border:0;margin-top:20px;font-weight:bold;}"
    "QGroupBox::title{subcontrol-origin:margin;left:0;}"
    "QMenu{background:#30343f;border:1px solid #687080;}"
    "QMenu::item{padding:6px 20px;}"
    "QMenu::item:selected{background:#52596d;}"
    // Without it an entry that does not apply looks like one that does, and seems to ignore the mouse.
    "QMenu::item:disabled{color:#6b7686;}";

} // namespace

// The table is filled with the real implementations on the first call and shared by reference
// afterwards, so a replaced entry holds for the rest of the program. Replace entries before a
// Workbench is built, because its constructor calls most factories at once. The factories that
// test their client return null without one, and callers must allow for that.
WorkbenchHooks& workbenchHooks()
{
    static WorkbenchHooks hooks = [] {
        WorkbenchHooks defaults;
        defaults.makeCloudClient = [] {
            return std::make_shared<CloudClient>(cloudServiceUrl(), std::make_shared<CloudSessionStore>());
        };
        defaults.runAccountDialog = [](CloudClient& client, QWidget* parent, Prompter& prompter) {
            CloudAccountDialog dialog(client, prompter, parent);
            return prompter.runDialog(dialog);
        };
        defaults.makeUpdateController = [](QMainWindow* window, std::function<bool()> confirm,
                                           std::function<void()> quit) {
            return new UpdateController(window, std::move(confirm), {}, std::move(quit));
        };
        defaults.makeAnnouncementController = [](const std::shared_ptr<CloudClient>& client,
                                                 QMainWindow* window) -> AnnouncementController* {
            return client ? new AnnouncementController(client, window) : nullptr;
        };
        defaults.makeAnnouncementTicker = [](AnnouncementController* controller, QWidget* parent) -> QWidget* {
            return controller->createTicker(parent);
        };
        defaults.makePresenceController = [](const std::shared_ptr<CloudClient>& client,
                                             QMainWindow* window) -> CloudPresenceController* {
            return client ? new CloudPresenceController(client, window) : nullptr;
        };
        defaults.makeCloudWorkspace = [](std::shared_ptr<CloudClient> client, QMainWindow* window,
                                         std::function<bool(const QString&)> openProjectCopy,
                                         std::function<Prompter&()> prompter) {
            return new CloudWorkspaceDialog(std::move(client), window, std::move(openProjectCopy), {}, QString(),
                                            std::move(prompter));
        };
        defaults.makeInterconnectController = [](const std::shared_ptr<CloudClient>& client,
                                                 QObject* parent) -> InterconnectController* {
            return client ? new InterconnectController(client, parent) : nullptr;
        };
        defaults.probeVideoEncoders = probeVideoEncoders;
        defaults.showVideoExport = showVideoExportDialog;
        defaults.revealInFolder = revealFileInFolder;
        defaults.describeCaptureStatus = [](const ProjectDocument& document, const TimelineEffect& effect,
                                            bool english) { return describeCaptureStatus(document, effect, english); };
        return defaults;
    }();
    return hooks;
}

namespace {

// The probe that startVideoEncoderProbe started, finished or not; a finished future when none.
QFuture<void>& earlyEncoderProbe()
{
    static QFuture<void> probe;
    return probe;
}

} // namespace

// Runs the encoder probe on a worker thread and swaps the hook for one that hands out its answer.
// The answer travels through a promise: the worker fills it, and the first caller that does not
// ask for AAC collects it. With no probe set, nothing is started and runningVideoEncoderProbe
// stays finished.
void startVideoEncoderProbe()
{
    WorkbenchHooks& hooks = workbenchHooks();
    if (!hooks.probeVideoEncoders)
        return;
    // Copied before the hook is replaced; the new hook calls this copy, where calling the hook
    // itself would never end.
    auto probe = hooks.probeVideoEncoders;
    auto answer = std::make_shared<std::promise<QString>>();
    // Held through a shared pointer because copies of a std::function copy their captures: all
    // copies of the new hook must see that the answer was taken.
    auto early = std::make_shared<std::shared_future<QString>>(answer->get_future().share());
    // The worker uses its own copies of the probe and the promise, not the hook table, which is
    // changed below while it runs.
    earlyEncoderProbe() = QtConcurrent::run([probe, answer] {
        try {
            answer->set_value(probe(false));
        } catch (...) {
            // The failure is kept for the caller: get() throws it again in the thread that
            // collects the answer.
            answer->set_exception(std::current_exception());
        }
    });
    hooks.probeVideoEncoders = [probe, early](bool requireAac) {
        // The early answer holds for a probe without AAC. A request for AAC, or a later call once
        // the answer is gone, probes anew.
        if (requireAac || !early->valid())
            return probe(requireAac);
        // Taking the future out leaves an invalid one behind, so the answer serves one call. get()
        // blocks if the worker is still busy.
        const std::shared_future<QString> pending = std::exchange(*early, {});
        return pending.get();
    };
}

QFuture<void> runningVideoEncoderProbe() { return earlyEncoderProbe(); }

// The order of the steps matters: cloud objects come first because the panes and docks use them,
// the old window is emptied before the new panes are built, and signals are connected before the
// first refresh. Work that should not hold up the window is posted with timers that have this
// object as context, so they lapse if it is destroyed first.
Workbench::Workbench(QMainWindow* window, MainWindowUi* form, ProjectSession* session,
                     std::shared_ptr<CloudClient> client, std::function<bool()> saveGuard,
                     std::function<void()> closeWindow)
    : QObject(window), window_(window), form_(form), session_(session), ownPrompter_(std::make_unique<WidgetPrompter>())
{
    const WorkbenchHooks& hooks = workbenchHooks();
    // A client passed in wins over the hook. It may still end up null, so every cloud part below
    // depends on it.
    cloudClient_ = client ? std::move(client) : (hooks.makeCloudClient ? hooks.makeCloudClient() : nullptr);
    saveGuard_ = std::move(saveGuard);
    // closeWindow is moved away here and must not be used later; saveGuard_ is passed as a copy
    // and stays usable.
    if (hooks.makeUpdateController)
        updateController_ = hooks.makeUpdateController(window_, saveGuard_, std::move(closeWindow));
    // A refused token refresh on any thread ends the login: the account button says so at once.
    if (cloudClient_)
        connect(cloudClient_.get(), &CloudClient::sessionChanged, this,
                [this] { guarded([this] { refreshAccountButton(); }); }, Qt::QueuedConnection);
    // The returned pointer is not kept, so this object does not delete the presence controller
    // itself.
    if (cloudClient_ && hooks.makePresenceController)
        hooks.makePresenceController(cloudClient_, window_);
    if (cloudClient_ && hooks.makeInterconnectController) {
        // The hook may return null. The contacts controller and the prompt exist only together
        // with the interconnect, so code using them has to test for it.
        interconnect_ = hooks.makeInterconnectController(cloudClient_, this);
        if (interconnect_) {
            contactsController_ = new ContactsController(cloudClient_, interconnect_, this);
            connectionPrompt_ = new CloudConnectionRequestPrompt(interconnect_, contactsController_, window_);
        }
        // Posted to the event loop so that the dialog is made and the connection started after the
        // constructor has returned.
        QTimer::singleShot(0, this, [this] {
            guarded([this] {
                if (!interconnect_)
                    return;
                ensureInterconnectDialog();
                interconnect_->start();
            });
        });
    }
    logStartupStage(QStringLiteral("cloud_client_ready"));

    catalog_ = ControllerCatalog::load(QStringLiteral(":/orvane/controller_catalog.xml"));
    // An answer still on its way is taken when it arrives or when first needed (the export
    // button and the layer panel's video box are made or shown); the window does not wait for it.
    encoderProbe_ = hooks.probeVideoEncoders;
    // The future also counts as finished when no early probe was started; the probe then runs
    // right here, and the constructor waits for it.
    const QFuture<void> early = runningVideoEncoderProbe();
    if (early.isFinished()) {
        videoEncoderProblem();
    } else {
        auto* watcher = new QFutureWatcher<void>(this);
        // Connected before setFuture, so the end of a probe that finishes in between is not
        // missed. If the answer was needed earlier, videoEncoderProblem returns the stored one.
        connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher] {
            watcher->deleteLater();
            guarded([this] { videoEncoderProblem(); });
        });
        watcher->setFuture(early);
    }
    loadTextTable();
    logStartupStage(QStringLiteral("workbench_translations_loaded"));

    window_->setStyleSheet(QString::fromLatin1(kWorkbenchStyle));
    logStartupStage(QStringLiteral("workbench_style_sheet_applied"));
    // Qt needs the [*] marker in a title to show the modified state; eventFilter passes changes of
    // that state on to the header.
    window_->setWindowTitle(QStringLiteral("[*]"));
    window_->setMinimumSize(1000, 650);
    window_->installEventFilter(this);
    QTimer::singleShot(0, this, [this] { refreshCaptionIcon(); });

    // Must precede the build steps and setCentralWidget: QMainWindow deletes the central widget it
    // replaces, and the canvas may still be that widget.
    takeOverWindow();

    root_ = new QWidget(window_);
    root_->setObjectName(QStringLiteral("WorkbenchRoot"));
    auto* rootLayout = new QVBoxLayout(root_);
    rootLayout->setContentsMargins(8, 0, 8, 0);
    rootLayout->setSpacing(0);
    paintActionIcons();
    logStartupStage(QStringLiteral("workbench_icons_painted"));
    buildHeader(rootLayout);
    buildTabBar(rootLayout);
    buildToolBar(rootLayout);
    QWidget* sidebar = buildSidebar();
    QWidget* canvasPane = buildCanvasPane();
    // The splitter has to exist by now, so the pane builders above must stay ahead of this line.
    split_->addWidget(sidebar);
    split_->addWidget(canvasPane);
    split_->setSizes({328, 944});
    rootLayout->addWidget(split_, 1);
    logStartupStage(QStringLiteral("workbench_panels_built"));
    buildCommandBox(rootLayout);
    buildFooter(rootLayout);
    window_->setCentralWidget(root_);
    // The dock is made only with a contacts controller and starts hidden. Its parent is the root
    // widget until something else takes it over.
    if (contactsController_) {
        contactsDock_ = new CloudContactsDock(contactsController_, interconnect_, root_);
        contactsDock_->hide();
        // Passed as a function, so that a prompter set later is used as well.
        contactsDock_->setPrompter([this]() -> Prompter& { return prompter(); });
        connect(contactsDock_, &CloudContactsDock::loginRequested, this, [this] { guarded([this] { openCloud(); }); });
    }

    // Outdated messages are dropped at once, before the refresh is scheduled, so the status line
    // does not keep talking about an earlier state of the project.
    connect(session_, &ProjectSession::documentChanged, this, [this] {
        dropOutdatedStatus();
        scheduleRefresh();
    });
    connect(session_, &ProjectSession::timelineChanged, this, [this] {
        dropOutdatedStatus();
        scheduleRefresh();
    });
    // A change of state alone does not drop messages; it just asks for a refresh.
    connect(session_, &ProjectSession::stateChanged, this, [this] { scheduleRefresh(); });
    wireInterconnect();
    connectCanvas();
    connectControllerTree();
    connectEffectTree();
    buildShortcuts();

    syncBezierButton();
    // The starting workspace and shape are chosen after all widgets and connections exist, and
    // refresh then fills them from the session.
    setWorkspaceMode(DesignWorkspace);
    selectShapeKind(1);
    refresh();
    refreshAccountButton();
    if (updateController_)
        QTimer::singleShot(kSilentUpdateCheckDelayMs, this, [this] {
            guarded([this] {
                if (updateController_)
                    updateController_->check(false);
            });
        });
    QTimer::singleShot(0, this, [this] { guarded([this] { restoreCloudSession(); }); });
    logStartupStage(QStringLiteral("workbench_ready"));
}

// The order counts: the workspace may take the dock and the interconnect window with it, so those
// two are deleted after it. Deleting a null pointer does nothing, so parts that were never made
// need no test.
Workbench::~Workbench()
{
    // The prompt outlives this object as the main window's child but reads both controllers.
    delete connectionPrompt_.data();
    // The workspace is the main window's child and would outlive this object; its requests and
    // boxes reach the workbench's client and prompter, so it goes first, with the dock and the
    // interconnect window when its communications page hosts them.
    delete cloudWorkspaceDialog_.data();
    // Still in the root widget when no workspace took it; it reads both controllers.
    delete contactsDock_.data();
    // Gone already when the workspace held it; else it would outlive the controller it reads.
    delete interconnectDialog_.data();
}

CloudConnectionRequestPrompt* Workbench::connectionPrompt() const { return connectionPrompt_.data(); }

CloudContactsDock* Workbench::contactsDock() const { return contactsDock_.data(); }

// A prompter set from outside takes precedence; the owned one is the fallback, so the reference is
// valid for as long as either stays in place.
Prompter& Workbench::prompter() const { return prompter_ ? *prompter_ : *ownPrompter_; }

// Gets the probe's answer once and returns the stored text from then on. The call may block while
// an early probe is still running.
const QString& Workbench::videoEncoderProblem()
{
    if (encoderProbed_)
        return videoEncoderProblem_;
    // Set before the probe runs, so a failing probe is not repeated and a nested call returns at
    // once.
    encoderProbed_ = true;
    // Moved out of the member, which frees what the probe captured when this call ends.
    const std::function<QString(bool)> probe = std::exchange(encoderProbe_, {});
    try {
        if (probe)
            videoEncoderProblem_ = probe(false);
    } catch (const std::exception& failure) {
        // A probe that cannot answer leaves its reason: video export stays off with it.
        videoEncoderProblem_ = QString::fromUtf8(failure.what());
    }
    logStartupStage(QStringLiteral("video_encoder_probe_done"));
    showEncoderProblem();
    return videoEncoderProblem_;
}

// Hides the furniture of the original window instead of deleting it, so the form's pointers remain
// usable.
void Workbench::takeOverWindow()
{
    for (QDockWidget* dock : {form_->toolDock, form_->propertiesDock, form_->timelineDock})
        if (dock)
            dock->hide();
    if (form_->menuBar)
        form_->menuBar->hide();
    window_->statusBar()->hide();
    // The search covers the bars that exist now; a tool bar added to the window later is not
    // hidden by it.
    for (QToolBar* bar : window_->findChildren<QToolBar*>())
        bar->hide();
    // The canvas is re-parented into the canvas pane; the window must not delete it with its old place.
    if (window_->centralWidget() == static_cast<QWidget*>(form_->canvasWidget))
        window_->takeCentralWidget();
}

// A file that cannot be opened leaves the table as it was, and invalid JSON gives an empty one. In
// both cases translateText can still fall back to the source text.
void Workbench::loadTextTable()
{
    QFile file(workbenchHooks().textTablePath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll());
    textTable_ = document.object();
}

// The source text itself is the key. A missing or non-string entry returns it unchanged, so a gap
// in the table never blanks a message.
QString Workbench::translateText(const QString& text) const
{
    if (!english_)
        return text;
    const QJsonValue value = textTable_.value(text);
    return value.isString() ? value.toString() : text;
}

// Shows a message that lasts until the project changes. The revision is stored after
// showStandingStatus because that call resets it.
void Workbench::showStatus(const QString& text)
{
    showStandingStatus(text);
    // Set after the action's own change: only a later one is another action's.
    statusRevision_ = session_->revision();
}

// Shows a message tied to no revision: it stays until another message or clearStatus replaces it.
// Both marks are reset, so an older message's expiry cannot remove this one.
void Workbench::showStandingStatus(const QString& text)
{
    statusRevision_.reset();
    refusalWork_.reset();
    statusMessage_ = text;
    renderStatus();
}

void Workbench::clearStatus() { showStandingStatus(QString()); }

// Adds a lasting line beneath the message, or replaces the one with the same key in its place, so
// the lines keep their order. Without a revision it stays until endStatusCondition is called with
// its key.
void Workbench::showStatusCondition(const QString& key, const QString& text, ConditionLasts lasts)
{
    std::optional<std::uint64_t> revision;
    if (lasts == ConditionLasts::UntilProjectChanges)
        revision = session_->revision();
    const auto found = std::find_if(statusConditions_.begin(), statusConditions_.end(),
                                    [&](const StatusCondition& condition) { return condition.key == key; });
    if (found == statusConditions_.end())
        statusConditions_.push_back(StatusCondition{key, text, revision});
    else
        *found = StatusCondition{key, text, revision};
    renderStatus();
}

void Workbench::endStatusCondition(const QString& key)
{
    const auto removed = std::remove_if(statusConditions_.begin(), statusConditions_.end(),
                                        [&](const StatusCondition& condition) { return condition.key == key; });
    // An unknown key changes nothing, so ending a condition twice is harmless and does not redraw
    // the line.
    if (removed == statusConditions_.end())
        return;
    statusConditions_.erase(removed, statusConditions_.end());
    renderStatus();
}

// Rebuilds the label from the stored parts, the message first and then the conditions in the order
// they were added.
void Workbench::renderStatus()
{
    // Messages may arrive before the footer is built. They stay stored and appear with the next
    // call that finds the label.
    if (!statusLabel_)
        return;
    // The line is where the messages reach the user: each is put in the interface's language here.
    QStringList lines;
    if (!statusMessage_.isEmpty())
        lines << shownText(statusMessage_, english_);
    for (const StatusCondition& condition : statusConditions_)
        lines << shownText(condition.text, english_);
    const QString text = lines.join(QLatin1Char('\n'));
    statusLabel_->setText(text);
    // A line too long for the footer is read whole from its tip.
    statusLabel_->setToolTip(plainToolTip(text));
}

// Compares the stored marks with the present ones. A message stored at revision 5 survives any
// signal while the revision is still 5 and goes once it is 6. Conditions without a revision are
// left alone.
void Workbench::dropOutdatedStatus()
{
    const std::uint64_t revision = session_->revision();
    const auto outdated = std::remove_if(statusConditions_.begin(), statusConditions_.end(),
                                         [&](const StatusCondition& condition) {
                                             return condition.revision && *condition.revision != revision;
                                         });
    const bool conditionsEnded = outdated != statusConditions_.end();
    // Erased before the message is dealt with, because clearStatus redraws the line and would
    // otherwise show them again.
    statusConditions_.erase(outdated, statusConditions_.end());
    // clearStatus already redraws, so the other branch is needed only when conditions alone have
    // ended.
    if ((statusRevision_ && *statusRevision_ != revision) || (refusalWork_ && *refusalWork_ != workChanges_))
        clearStatus();
    else if (conditionsEnded)
        renderStatus();
}

// Marks a change of the work that need not alter the project's revision. A refusal shown at count
// 3 disappears when the count becomes 4, even if the revision is the same.
void Workbench::workChanged()
{
    ++workChanges_;
    dropOutdatedStatus();
}

// The mark is set by showRefusal and reset by any other message, so it tells whether the line
// still shows a refusal.
void Workbench::dropRefusal()
{
    if (refusalWork_)
        clearStatus();
}

// Starts the recovery of interrupted recordings, at most once per workbench. Recovered paths
// gather in two lists: one feeds the notice and keeps growing, the other is emptied by the import.
// All signals are connected before start, so results reported during it are not lost.
void Workbench::recoverRecordings()
{
    if (recordingRecovery_)
        return;
    recordingRecovery_ = new RecordingRecovery(recordingJournalFolder(), QString(), this);
    // A notice, not a message about an action: the imports that follow change the project. What
    // waits for the user comes first.
    const auto showNotice = [this] {
        // The notice is rebuilt from the full lists each time, so a later result adds to it
        // instead of replacing an earlier one.
        QStringList parts = unfinishedRecordingNotes_;
        if (recoveredRecordings_.size() == 1) {
            parts << translateText(QStringLiteral("上次录屏意外中断，已恢复：%1")).arg(recoveredRecordings_.first());
        } else if (recoveredRecordings_.size() > 1) {
            // Several full paths run past the status line: each is named by its file name.
            QStringList names;
            for (const QString& path : std::as_const(recoveredRecordings_))
                names << QFileInfo(path).fileName();
            parts << translateText(QStringLiteral("上次意外中断的 %1 个录屏已恢复：%2"))
                         .arg(QString::number(recoveredRecordings_.size()),
                              names.join(english_ ? QStringLiteral("; ") : QStringLiteral("；")));
        }
        showStandingStatus(parts.join(QStringLiteral("    ")));
    };
    // The recordings of one start reach the library in one import, which counts them all.
    const auto importRecovered = [this] {
        // The list is emptied as it is passed on, so when both signals lead here no recording is
        // imported twice.
        if (!recordingsToImport_.isEmpty())
            animationEditor()->importRecordings(std::exchange(recordingsToImport_, {}));
    };
    connect(recordingRecovery_, &RecordingRecovery::recovered, this, [this, showNotice, importRecovered](const QString& path) {
        guarded([&] {
            recoveredRecordings_ << path;
            recordingsToImport_ << path;
            showNotice();
            // Until the recovery has settled the path just waits in the list, and the settled
            // signal imports it with the others.
            if (recordingRecovery_->isSettled())
                importRecovered();
        });
    });
    connect(recordingRecovery_, &RecordingRecovery::settled, this, [this, importRecovered] { guarded(importRecovered); });
    connect(recordingRecovery_, &RecordingRecovery::notFinished, this,
            [this, showNotice](const QString& path, const QString& reason) {
                guarded([&] {
                    const QFileInfo recording(path);
                    const QString note =
                        translateText(QStringLiteral("上次意外中断的录屏 %1 暂时无法完成（%2），文件保留在 %3，下次启动时再试。"))
                            .arg(recording.fileName(), translateText(reason), recording.absolutePath());
                    unfinishedRecordingNotes_ << note;
                    showNotice();
                    // A recording the user may take for lost: said in a box too, which the status
                    // line may cut. From the event loop, not inside the recovery's step.
                    QTimer::singleShot(0, this, [this, note] {
                        guarded([&] { prompter().warning(window_, QStringLiteral("Orvane"), note); });
                    });
                });
            });
    recordingRecovery_->start();
}

// The status line is set before the box opens, so the text is already there while the box is up
// and remains after it closes.
void Workbench::warning(const QString& text)
{
    showRefusal(text);
    prompter().warning(window_, QStringLiteral("Orvane"), text);
}

// A refusal expires with the project's revision, like any action's message, and also with the work
// counter. The counter is stored last because showStatus resets it.
void Workbench::showRefusal(const QString& text)
{
    showStatus(text);
    refusalWork_ = workChanges_;
}

void Workbench::fieldCheckFailed(FieldCheck check, const QString& text, bool prompt)
{
    // Stored with its text, so that fieldCheckPassed can tell whether the line still shows this
    // very error.
    fieldError_ = {check, text};
    // A prompted error answers an action; the other kind tells what the fields hold now.
    if (prompt)
        warning(text);
    else
        showStandingStatus(text);
}

void Workbench::fieldCheckPassed(FieldCheck check)
{
    // A passing check clears only its own error; one reported by another check stays until that
    // check passes.
    if (!fieldError_ || fieldError_->first != check)
        return;
    // A message that took the status line since then stays.
    if (statusMessage_ == fieldError_->second)
        clearStatus();
    fieldError_.reset();
}

// Watches the window and some of its parts. Only the branches that return true swallow the event;
// the others do their work and let it go on to its receiver.
bool Workbench::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    if (watched == window_
        && (type == QEvent::Show || type == QEvent::WindowIconChange || type == QEvent::WinIdChange)) {
        QTimer::singleShot(0, this, [this] { refreshCaptionIcon(); });
    } else if (watched == window_ && type == QEvent::ModifiedChange && titleButton_) {
        // The header's title says what the window's title says, at once.
        guarded([this] { refreshTitle(); });
    } else if (watched == header_ && (type == QEvent::LayoutRequest || type == QEvent::Resize)) {
        // Changing a width brings another layout request back here. The loop ends because
        // balanceHeader sets nothing once the widths agree.
        balanceHeader();
    } else if (watched == sidebar_ && type == QEvent::Resize && generateButton_) {
        // The button takes 80 percent of the sidebar: a width of 328 gives 262.4, rounded to 262.
        generateButton_->setFixedWidth(static_cast<int>(std::lround(sidebar_->width() * 0.8)));
    } else if (watched == commandInput_ && type == QEvent::ShortcutOverride
               && !textFieldKeepsHistoryKeys() && isHistoryKey(*static_cast<QKeyEvent*>(event))) {
        // The empty box does not claim undo and redo: the shortcuts of the project take them.
        event->ignore();
        // Swallowing the event keeps the line edit from accepting it, and the ignored state lets
        // Qt go on to the shortcuts.
        return true;
    } else if (watched == window_ && type == QEvent::KeyPress) {
        // Enter that no widget took (the focus went to a tab or nowhere after drawing) finishes
        // the drawing, as it does on the canvas; a text field keeps Enter for itself.
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Without a draft that is ready, or with a text field focused, Enter passes through
        // untouched.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && !textFieldHasFocus() && draftReady()) {
            guarded([this] { finishDrawing(); });
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Tells whether undo and redo belong to the focused text field. An empty command box has nothing
// to undo, so it gives them up although it has the focus.
bool Workbench::textFieldKeepsHistoryKeys() const
{
    if (commandInput_ && commandInput_->hasFocus() && commandInput_->text().isEmpty())
        return false;
    return textFieldHasFocus();
}

// The caption keeps the window icon here: there is no separate small caption icon to clear.
void Workbench::refreshCaptionIcon() {}

// Gives both ends of the header the width of the wider one, which leaves the part between them
// centred.
void Workbench::balanceHeader()
{
    if (!brand_ || !headerActions_ || !brand_->layout() || !headerActions_->layout())
        return;
    const int width = std::max(brand_->layout()->sizeHint().width(), headerActions_->layout()->sizeHint().width());
    // Set only where something differs, since setFixedWidth requests a new layout, which calls
    // this method again.
    for (QWidget* part : {brand_, headerActions_})
        if (part->width() != width || part->minimumWidth() != width || part->maximumWidth() != width)
            part->setFixedWidth(width);
}

// A project that was never saved has no path, and the call then does nothing. The file is checked
// first, so a moved or deleted project gets its own message instead of a failure code.
void Workbench::revealProjectFile()
{
    const QString path = session_->projectPath();
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    const QString nativePath = QDir::toNativeSeparators(info.absoluteFilePath());
    if (!info.isFile()) {
        warning(translateText(QStringLiteral("工程文件不存在：%1")).arg(nativePath));
        return;
    }
    const WorkbenchHooks& hooks = workbenchHooks();
    // A missing hook counts as a failure, so the user still gets an answer.
    const std::uint32_t code = hooks.revealInFolder ? hooks.revealInFolder(info.absoluteFilePath()) : kRevealFailedCode;
    // The code is shown as eight hexadecimal digits with leading zeros: 5 would read 0x00000005.
    if (code != 0)
        warning(translateText(QStringLiteral("无法打开工程文件位置：%1"))
                    .arg(QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0'))));
}

void Workbench::syncTimelineRuler()
{
    // Either widget may be missing while the window is being built. The list's current row is -1
    // when no frame is selected, and it is passed on as it is.
    if (ruler_ && form_->frameListWidget)
        ruler_->setFrameState(form_->frameListWidget->count(), form_->frameListWidget->currentRow());
}

} // namespace orvane
