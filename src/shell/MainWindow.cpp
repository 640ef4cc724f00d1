/*
 * Wires the main window together: the generated form, the project session, the workbench, the
 * frame loaders and the canvas. User actions and timer ticks arrive as Qt signals, mostly pass
 * through guarded, and end in a command that works on the session. The session's own signals then
 * come back to refresh the lists, labels and frame controls. Commands that would drop the current
 * project ask maybeSave first, which waits for pending edits before it looks for unsaved changes.
 * A separate single-shot timer polls after a project is replaced and hands freed memory back once
 * background work has ended.
 */
#include "shell/MainWindow.h"

#include "animation/AsyncFrameLoader.h"
#include "animation/PlaybackReadAhead.h"
#include "model/MemoryReturn.h"
#include "shell/LightCanvasWidget.h"
#include "shell/MainWindowUi.h"
#include "shell/WidgetPrompter.h"
#include "shell/SlotGuard.h"
#include "storage/LocalSave.h"
#include "storage/VdxRepository.h"
#include "workbench/Workbench.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>

#include <exception>
#include <utility>

namespace orvane {

// The parent argument is ignored, so the window is always top-level. The order in the body
// matters: connectSignals uses the form and playbackTimer_, so both must exist before it, and the
// workbench comes last because it takes pointers to the form and the session.
MainWindow::MainWindow(QWidget*, std::shared_ptr<CloudClient> cloudClient)
    : QMainWindow(nullptr),
      form_(std::make_unique<MainWindowUi>()),
      project_(this),
      cloudClient_(std::move(cloudClient)),
      prompter_(std::make_unique<WidgetPrompter>())
{
    MainWindowUi& ui = *form_;
    ui.setupUi(this);

    playbackTimer_ = new QTimer(this);
    playbackTimer_->setSingleShot(true);
    // A frame is held for its duration to the millisecond, not within the coarse timer's 5 %.
    playbackTimer_->setTimerType(Qt::PreciseTimer);

    // Single-shot on purpose: returnMemoryWhenIdle starts it again for as long as it has to wait,
    // so polling ends by itself once the memory has been returned.
    memoryReturn_ = new QTimer(this);
    memoryReturn_->setSingleShot(true);
    memoryReturn_->setInterval(250);
    connect(memoryReturn_, &QTimer::timeout, this, [this] { returnMemoryWhenIdle(); });

    frameLoader_ = std::make_unique<AsyncFrameLoader>(this);
    connect(frameLoader_.get(), &AsyncFrameLoader::frameReady, this,
            [this](int frame, SharedColors colors) { guarded(this, [&] { onFrameReady(frame, std::move(colors)); }); });
    connect(frameLoader_.get(), &AsyncFrameLoader::frameFailed, this,
            [this](const QString& error) { guarded(this, [&] { onFrameFailed(error); }); });
    readAhead_ = std::make_unique<PlaybackReadAhead>(this);
    connect(readAhead_.get(), &PlaybackReadAhead::frameReady, this, [this](std::size_t frame) {
        guarded(this, [&] {
            // Frames read ahead of need arrive here too; only the one playback is waiting for is
            // presented. The sign is tested first because a negative row cast to size_t would
            // become a huge frame number.
            if (waitingRow_ >= 0 && static_cast<std::size_t>(waitingRow_) == frame)
                presentPlayingFrame(waitingRow_);
        });
    });

    setUnifiedTitleAndToolBarOnMac(true);
    setWindowFilePath(QString());
    setWindowModified(false);

    toolGroup_ = new QActionGroup(this);
    toolGroup_->setExclusive(true);
    for (QAction* action : {ui.actionSelect, ui.actionPan, ui.actionBoxSelect})
        toolGroup_->addAction(action);
    ui.selectButton->setDefaultAction(ui.actionSelect);
    ui.panButton->setDefaultAction(ui.actionPan);
    ui.boxSelectButton->setDefaultAction(ui.actionBoxSelect);
    ui.fitButton->setDefaultAction(ui.actionFit);

    // The workbench hides the menu bar; the file commands' keys must outlive it, and an action's
    // shortcut works only while a widget it is added to is shown.
    addActions({ui.actionNew, ui.actionOpen, ui.actionImportDxf, ui.actionSave, ui.actionSaveAs, ui.actionExit});

    ui.viewMenu->addSeparator();
    ui.viewMenu->addAction(ui.toolDock->toggleViewAction());
    ui.viewMenu->addAction(ui.propertiesDock->toggleViewAction());
    ui.viewMenu->addAction(ui.timelineDock->toggleViewAction());

    connectSignals();
    addGenerateMenu();

    // The signals are connected by now but workbench_ is still null, so a slot reached from here
    // must test it before use, as showStatusMessage does.
    project_.newProject();
    selectTool(0);

    // The cloud client is handed over with std::move, so cloudClient_ is not to be read after
    // this; later code asks the workbench for its client. The two callbacks let the workbench use
    // this window's save prompt and its close path without the close guard.
    workbench_ = std::make_unique<Workbench>(
        this, form_.get(), &project_, std::move(cloudClient_), [this] { return maybeSave(); },
        [this] { closeWindow(); });
    workbench_->setPrompter(prompter_.get());
    connect(workbench_.get(), &Workbench::framePreviewRequested, this,
            [this](int frame) { guarded(this, [&] { showCurrentFrame(frame); }); });
    workbench_->openProjectCopy = [this](const QString& path) { return openCloudProjectCopy(path); };
    connect(workbench_.get(), &Workbench::projectSaveRequested, this, [this] { guarded(this, [&] { save(false); }); });
    connect(workbench_.get(), &Workbench::saveAndCloseRequested, this,
            [this] { guarded(this, [&] { saveAndClose(); }); });
}

MainWindow::~MainWindow()
{
    // Child widgets outlive the members below; none of their signals may reach a command then.
    for (QObject* child : findChildren<QObject*>())
        child->disconnect(this);
}

void MainWindow::setPrompter(std::unique_ptr<Prompter> prompter)
{
    // A null prompter is ignored, which keeps prompter_ usable without a test in maybeSave. The
    // workbench holds a plain pointer, so it has to be given the new one whenever the owner here
    // changes.
    if (!prompter)
        return;
    prompter_ = std::move(prompter);
    if (workbench_)
        workbench_->setPrompter(prompter_.get());
}

// The picker downloads over the workbench's client, which the workbench may have made itself.
QString MainWindow::pickCloudVideo(const QString& folder)
{
    // An empty string means that no video was picked. It is also the answer when no picker is
    // installed or the workbench has no client, after the user has been told.
    if (!cloudVideoPicker_ || !workbench_ || !workbench_->cloudClient()) {
        showNotAvailable();
        return QString();
    }
    return cloudVideoPicker_(this, folder);
}

void MainWindow::connectSignals()
{
    MainWindowUi& ui = *form_;
    // Zero-argument command: connected through the guard.
    auto onSignal = [this](auto* sender, auto signal, auto command) {
        // The inner lambda takes no arguments, so Qt drops those the signal carries, such as the
        // checked flag of triggered. Commands that need a value are connected separately below.
        connect(sender, signal, this, [this, command] { guarded(this, [&] { (this->*command)(); }); });
    };

    connect(&project_, &ProjectSession::historyTrimmed, this,
            [this](int entries) { guarded(this, [&] { showHistoryTrimmed(entries); }); });

    onSignal(ui.actionNew, &QAction::triggered, &MainWindow::newProject);
    onSignal(ui.actionOpen, &QAction::triggered, &MainWindow::openProject);
    onSignal(ui.actionImportDxf, &QAction::triggered, &MainWindow::importDxf);
    connect(ui.actionSave, &QAction::triggered, this, [this] { guarded(this, [&] { save(false); }); });
    connect(ui.actionSaveAs, &QAction::triggered, this, [this] { guarded(this, [&] { save(true); }); });
    QAction* exportLegacy = ui.fileMenu->addAction(tr("导出旧版兼容工程 (.vd)…"));
    onSignal(exportLegacy, &QAction::triggered, &MainWindow::exportLegacyProject);
    connect(ui.actionExit, &QAction::triggered, this, &QWidget::close);

    const std::pair<QAction*, int> tools[] = {{ui.actionSelect, 0}, {ui.actionPan, 1}, {ui.actionBoxSelect, 2}};
    for (const auto& entry : tools) {
        const int tool = entry.second;
        connect(entry.first, &QAction::triggered, this, [this, tool] { guarded(this, [&] { selectTool(tool); }); });
    }
    onSignal(ui.actionFit, &QAction::triggered, &MainWindow::fitCanvas);
    onSignal(ui.actionClearSelection, &QAction::triggered, &MainWindow::clearCanvasSelection);

    onSignal(ui.generateGridButton, &QPushButton::clicked, &MainWindow::generateGrid);
    onSignal(ui.addEffectButton, &QToolButton::clicked, &MainWindow::addEffect);
    onSignal(ui.removeEffectButton, &QToolButton::clicked, &MainWindow::removeEffect);
    connect(ui.effectComboBox, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index changes made while refreshing_ is set are skipped, as they come from refilling the
        // list and not from the user. A real change of effect starts at row 0, since the old row
        // belongs to another effect's frames.
        if (!refreshing_)
            guarded(this, [&] { refreshTimelineLists(index, 0); });
    });
    connect(ui.frameListWidget, &QListWidget::currentRowChanged, this, [this](int row) {
        guarded(this, [&] {
            showCurrentFrame(row);
            updateFrameControls();
        });
    });
    onSignal(ui.frameListWidget, &QListWidget::itemSelectionChanged, &MainWindow::updateFrameControls);
    onSignal(ui.firstFrameButton, &QToolButton::clicked, &MainWindow::showFirstFrame);
    onSignal(ui.previousFrameButton, &QToolButton::clicked, &MainWindow::showPreviousFrame);
    onSignal(ui.nextFrameButton, &QToolButton::clicked, &MainWindow::showNextFrame);
    onSignal(ui.lastFrameButton, &QToolButton::clicked, &MainWindow::showLastFrame);
    connect(ui.playPauseButton, &QToolButton::toggled, this,
            [this](bool checked) { guarded(this, [&] { onPlayToggled(checked); }); });
    onSignal(playbackTimer_, &QTimer::timeout, &MainWindow::onPlaybackTimeout);
    onSignal(ui.captureFrameButton, &QToolButton::clicked, &MainWindow::captureFrame);
    onSignal(ui.copyFramesButton, &QToolButton::clicked, &MainWindow::copyFrames);
    onSignal(ui.pasteFramesButton, &QToolButton::clicked, &MainWindow::pasteFrames);
    onSignal(ui.duplicateFramesButton, &QToolButton::clicked, &MainWindow::duplicateFrames);
    onSignal(ui.deleteFramesButton, &QToolButton::clicked, &MainWindow::deleteFrames);
    onSignal(ui.frameDurationSpinBox, &QSpinBox::editingFinished, &MainWindow::applyFrameDuration);

    onSignal(&project_, &ProjectSession::documentChanged, &MainWindow::refreshFromDocument);
    // Each replaced project starts the wait afresh: start() on a running timer restarts its
    // interval, and both counters are reset so that ticks from the former project do not count.
    connect(&project_, &ProjectSession::projectReplaced, this, [this] {
        memoryReturnBuilt_ = false;
        memoryReturnIdleTicks_ = 0;
        memoryReturn_->start();
    });
    // A large edit's scene is begun as soon as its worker has the result, not after the commit.
    project_.setBackgroundEditFollower(form_->canvasWidget->sceneStarter());
    savePreparation_ = std::make_unique<SaveBlockPreparation>(VdxRepository{});
    savePreparation_->follow(project_);
    connect(&project_, &ProjectSession::timelineChanged, this, [this] {
        guarded(this, [&] {
            // Unlike a change of effect, a timeline edit passes on the current effect and row, so
            // the user's place is kept where the refreshed lists allow it.
            refreshTimelineLists(form_->effectComboBox->currentIndex(), form_->frameListWidget->currentRow());
        });
    });
    onSignal(&project_, &ProjectSession::stateChanged, &MainWindow::updateProjectLabels);

    connectCanvas();
}

void MainWindow::returnMemoryWhenIdle()
{
    // A large project's scene is built on a worker, and the former one freed on a worker once the
    // new one is in place: the return waits until that is over and one more tick has passed, or
    // two seconds when no scene was built.
    if (form_->canvasWidget->rebuildingScene() || project_.backgroundEditPending()) {
        // Remembered until the next project is replaced: having seen background work shortens the
        // wait that follows it. The idle count goes back to zero, so only ticks after the last
        // busy one count.
        memoryReturnBuilt_ = true;
        memoryReturnIdleTicks_ = 0;
        memoryReturn_->start();
        return;
    }
    // With ticks of 250 ms, eight idle ones make the two seconds when no build was seen. After a
    // build, the first idle tick gives 1 < 2 and waits again, and the second goes on, 500 ms after
    // the last busy tick.
    if (++memoryReturnIdleTicks_ < (memoryReturnBuilt_ ? 2 : 8)) {
        memoryReturn_->start();
        return;
    }
    // Runs on a pool thread so that the window does not stall meanwhile. The timer is not started
    // again here; the next replaced project does that.
    QThreadPool::globalInstance()->start([] { returnFreedMemory(); });
}

// The numbers are those of LightCanvasWidget::Tool: 0 selects, 1 pans, 2 draws a box. setChecked
// does not emit triggered, the signal that leads here, so ticking the actions cannot call this
// again.
void MainWindow::selectTool(int tool)
{
    setCanvasTool(tool);
    form_->actionSelect->setChecked(tool == 0);
    form_->actionPan->setChecked(tool == 1);
    form_->actionBoxSelect->setChecked(tool == 2);
}

void MainWindow::newProject()
{
    // Nothing would be made: the session keeps the peer's project.
    if (refuseWhilePeerShown(interfaceText(QStringLiteral("新建工程")),
                             interfaceText(QStringLiteral("正在显示对方的作品，断开连接后才能新建工程。")))
        || !maybeSave())
        return;
    project_.newProject();
    fitCanvasSoon();
    showStatusMessage(interfaceText(QStringLiteral("已创建新工程。")));
}

void MainWindow::showStatusMessage(const QString& text)
{
    if (workbench_)
        workbench_->showStatus(text);
}

void MainWindow::showHistoryTrimmed(int entries)
{
    // Said while the edit that trimmed is committed: it speaks of the project that edit leaves,
    // beside the edit's own message, until the project changes again.
    const QString text =
        interfaceText(QStringLiteral("撤销历史达到额外帧数据 10 GiB 上限，已清理最旧的 %1 步。")).arg(entries);
    // The zero delay puts this off to the event loop, after the running commit has returned. With
    // this as context the call is dropped if the window is destroyed first, and workbench_ is
    // tested when it runs.
    QTimer::singleShot(0, this, [this, text] {
        if (workbench_)
            workbench_->showStatusCondition(QStringLiteral("history-trimmed"), text,
                                            Workbench::ConditionLasts::UntilProjectChanges);
    });
}

void MainWindow::updateProjectLabels()
{
    const QString path = project_.projectPath().isEmpty() ? project_.sourcePath() : project_.projectPath();
    setWindowFilePath(QString());
    setWindowModified(project_.isModified());

    const bool fromCloud = !project_.cloudAssetId().isEmpty();
    QString name;
    // A local project path wins over the cloud name. A cloud project "Hall" without one shows as
    // "Hall（云端）", and once saved as show.vd it shows as "show.vd". Without a cloud asset the
    // source path serves as fallback, and with neither path the project counts as unsaved.
    if (!project_.projectPath().isEmpty() || !fromCloud)
        name = path.isEmpty() ? tr("未保存") : QFileInfo(path).fileName();
    else
        name = project_.cloudProjectName() + tr("（云端）");
    form_->fileValue->setText(project_.isConverted() && !fromCloud ? tr("%1（需另存为 VD）").arg(name) : name);
}

// True means the caller may go on and drop the current project: nothing was modified, the save
// left nothing modified, or the user chose to discard. Cancel and a failed save give false. The
// wait must come before isModified, or an edit still on its worker would be missed.
bool MainWindow::maybeSave()
{
    // An edit still being applied is an unsaved change as well.
    awaitPendingEdits(project_, this);
    if (!project_.isModified())
        return true;
    const auto answer = prompter_->message(
        this, MessageRequest{PromptIcon::Warning, tr("工程尚未保存"), tr("当前工程有未保存的更改。"), {},
                             PromptButton::Save | PromptButton::Discard | PromptButton::Cancel, PromptButton::Save, {}});
    // A save that only wrote a snapshot leaves the project modified: the newer edits must not be
    // dropped by the command that asked.
    if (answer == PromptButton::Save)
        return save(false) && !project_.isModified();
    return answer == PromptButton::Discard;
}

void MainWindow::closeWindow()
{
    // Set before close(), because the close event is handled inside that call. If the close is
    // refused the flag is cleared again, otherwise a later close by the user would skip the
    // question about unsaved changes.
    skipCloseGuard_ = true;
    // A close held back (a recording is saved first) comes again later and asks as usual.
    if (!close())
        skipCloseGuard_ = false;
}

void MainWindow::showSelectionCount(qsizetype count)
{
    form_->selectedValue->setText(QString::number(count));
}

void MainWindow::connectCanvas()
{
    LightCanvasWidget* canvas = form_->canvasWidget;
    connect(canvas, &LightCanvasWidget::selectionChanged, this,
            [this](qsizetype count) { guarded(this, [&] { showSelectionCount(count); }); });
}

void MainWindow::setCanvasTool(int tool)
{
    // The cast is unchecked, so tool must be 0, 1 or 2; a new tool needs the same number in the
    // enum, in selectTool and in the table in connectSignals.
    form_->canvasWidget->setTool(static_cast<LightCanvasWidget::Tool>(tool));
}

void MainWindow::fitCanvas() { form_->canvasWidget->fitToContent(); }
void MainWindow::clearCanvasSelection() { form_->canvasWidget->clearSelection(); }

} // namespace orvane
