#pragma once

#include "model/FramePayload.h"
#include "model/ProjectSession.h"
#include "shell/FrameGenerators.h"
#include "shell/ProjectOpenProgress.h"
#include "storage/ProjectFile.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class QActionGroup;
class QCloseEvent;
class QTimer;

namespace orvane {

class AsyncFrameLoader;
class CloudClient;
class PlaybackReadAhead;
class Prompter;
class RecoveryKeeper;
class SaveBlockPreparation;
class Workbench;
struct MainWindowUi;

// The one top-level window: owns the open project's session, the form, the frame loader and the
// playback timer, and wires the form's controls to its commands.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // The window is always top-level; `parent` is not used. The cloud client (may be empty) is
    // handed on to the workbench.
    explicit MainWindow(QWidget* parent = nullptr, std::shared_ptr<CloudClient> cloudClient = {});
    ~MainWindow() override;

    MainWindowUi& form() const { return *form_; }
    // The editing front end; present from the end of construction on.
    Workbench* workbench() const { return workbench_.get(); }
    ProjectSession& session() { return project_; }
    const ProjectSession& session() const { return project_; }
    // Modal prompts go through this; real dialogs unless replaced.
    void setPrompter(std::unique_ptr<Prompter> prompter);
    // The generators and the controller export of the "生成/输出" menu.
    void setFrameGeneratorFactory(FrameGeneratorFactory factory) { generatorFactory_ = std::move(factory); }
    void setControllerExporter(ControllerExporter exporter) { controllerExporter_ = std::move(exporter); }
    // The cloud video choice of the video sampling dialog; unset, it answers with the fallback.
    void setCloudVideoPicker(CloudVideoPicker picker) { cloudVideoPicker_ = std::move(picker); }

    // Offers, one by one, the unsaved work that processes which are gone left in `folder`; an
    // accepted copy is opened as the unsaved state of its project, a declined one is removed.
    // The keeper then keeps the restored work.
    void offerRecoveredWork(RecoveryKeeper& keeper, const QString& folder);
    // Every message of the window goes to the workbench's status line through this: a message
    // about an action, which the next change of the project takes back.
    void showStatusMessage(const QString& text);
    // Says in the status line, beside whatever is said after it, until a copy is written again,
    // that the recovery copy cannot be written and why.
    void showRecoveryCopyFailure(const QString& reason);
    void clearRecoveryCopyFailure();
    // How long a project read may take before its progress window shows (tests that watch the
    // window show it at once).
    void setOpenProgressDelay(int ms) { openProgressDelayMs_ = ms; }
    // Opens the project file at `path` as the open command does once a file is chosen: after the
    // unsaved-changes question when `askToSave`; a failure is shown and leaves the project as it
    // was. True when it opened.
    bool openProjectFile(const QString& path, bool askToSave = true);

    struct FrameRange {
        int first = -1;
        int last = -1;
        bool valid = false;
    };
    FrameRange selectedFrameRange() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void fitCanvasSoon();
    void connectSignals();
    void addGenerateMenu();
    void runFrameGenerationDialog(FrameGeneratorKind kind);
    void exportControllers();
    // The picked video's path in `folder`, or empty; the fallback text without a picker or client.
    QString pickCloudVideo(const QString& folder);
    void showNotAvailable();
    void selectTool(int tool);
    void newProject();
    void showHistoryTrimmed(int entries);
    void updateProjectLabels();
    // True when the caller may replace or close the project.
    bool maybeSave();
    // Closes without the unsaved-changes question.
    void closeWindow();
    void showSelectionCount(qsizetype count);
    // Once the canvas no longer shows a replaced project, what that project held goes back to the
    // system on a worker: the allocator would otherwise keep it for the next one.
    void returnMemoryWhenIdle();

    // Lamp canvas hooks; the stand-in canvas of the form takes none of these.
    void connectCanvas();
    void setCanvasTool(int tool);
    void fitCanvas();
    void clearCanvasSelection();

    // Commands behind the form's controls; each is filled in with its feature.
    void openProject();
    bool openCloudProjectCopy(const QString& path);
    // While a peer's project is shown no other one can take its place: says `text` under `title`
    // (before anything asks about saving, since the shown project is not the user's) and is true.
    bool refuseWhilePeerShown(const QString& title, const QString& text);
    bool refuseOpenWhilePeerShown(const QString& title);
    // Reads a project on a worker with the progress window; nothing when refused or cancelled
    // (each said to the user here).
    std::optional<ProjectLoadResult> loadWithProgress(const QString& path);
    // A text of the window in the interface's language.
    QString interfaceText(const QString& chinese) const;
    void importDxf();
    void exportLegacyProject();
    bool save(bool saveAs);
    QString chooseSavePath();
    void saveAndClose();
    void generateGrid();
    void addEffect();
    void removeEffect();
    void captureFrame();
    void copyFrames();
    void pasteFrames();
    void duplicateFrames();
    void deleteFrames();
    void applyFrameDuration();
    void refreshFromDocument();
    void refreshTimelineLists(int effectIndex, int frameRow);
    void updateFrameControls();
    void showCurrentFrame(int row);
    void showFirstFrame();
    void showPreviousFrame();
    void showNextFrame();
    void showLastFrame();
    void onPlayToggled(bool checked);
    void onPlaybackTimeout();
    void onFrameReady(int frame, SharedColors colors);
    void onFrameFailed(const QString& error);
    // While playing: the frame comes from the frames read ahead, and the next one is due a
    // duration after this one was due, so reading and drawing do not add to the frame times.
    void showPlayingFrame(const TimelineEffect& effect, int row);
    void presentPlayingFrame(int row);
    void scheduleNextFrame(int durationMs);
    void stopPlayback();
    // Frames play on the canvas only in the timeline workspace (always, until the workbench exists).
    bool framesShown() const;

    std::unique_ptr<MainWindowUi> form_;
    // Built last in the constructor; destroyed after the session and before the form.
    std::unique_ptr<Workbench> workbench_;
    ProjectSession project_;
    // Encodes ahead of a save the frames an edit left reading through a lamp mapping.
    std::unique_ptr<SaveBlockPreparation> savePreparation_;
    QActionGroup* toolGroup_ = nullptr;
    std::unique_ptr<AsyncFrameLoader> frameLoader_;
    std::unique_ptr<PlaybackReadAhead> readAhead_;
    QTimer* playbackTimer_ = nullptr;
    QTimer* memoryReturn_ = nullptr;
    bool memoryReturnBuilt_ = false; // a scene was built since the project was replaced
    int memoryReturnIdleTicks_ = 0;
    QElapsedTimer playbackClock_;
    qint64 frameDueMs_ = -1;       // when the frame on screen was due; -1 before the first of a run
    int waitingRow_ = -1;          // the frame due but not read yet
    int playedFrames_ = 0;         // shown since play was pressed, for the performance trace
    int waitedFrames_ = 0;         // of which were not read when due
    std::uint64_t playingEffectId_ = 0;
    bool refreshing_ = false;
    // The frame the loader was last asked for, so a late result of an earlier request (another
    // effect with the same row) is never shown.
    std::uint64_t requestedEffectId_ = 0;
    std::uint64_t requestedFrameId_ = 0;
    bool skipCloseGuard_ = false;
    int openProgressDelayMs_ = kQuietProjectReadMs;
    std::shared_ptr<CloudClient> cloudClient_; // until the workbench takes it
    std::unique_ptr<Prompter> prompter_;
    FrameGeneratorFactory generatorFactory_;
    ControllerExporter controllerExporter_;
    CloudVideoPicker cloudVideoPicker_;
};

} // namespace orvane
