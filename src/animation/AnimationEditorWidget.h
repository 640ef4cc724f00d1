#pragma once

#include "animation/AnimationCanvasMapping.h"
#include "animation/AnimationEditorButtons.h"
#include "animation/AnimationEditorEnvironment.h"
#include "model/AnimationModel.h"
#include "model/PoolShutdown.h"
#include "model/ProjectDocument.h"

#include <QElapsedTimer>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QSlider;
class QSplitter;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace orvane {

class AnimationAudioController;
class AnimationCanvasWidget;
class AnimationPreviewController;
class AnimationTimelineWidget;
class AssetList;
class ProjectSession;
struct GenerationControl;

// The animation editor page of the workbench: the project's animations and media library, the
// canvas with the preview, the layer timeline, the property panel and the transport. It reads the
// project through the session and changes it only through undoable edits; the canvas and the
// timeline report gestures, which the page turns into edits. It refreshes itself on every change
// of the document.
class AnimationEditorWidget : public QWidget {
    Q_OBJECT

public:
    // Opens the cloud video choice over the parent; the local file, or empty when cancelled.
    using CloudVideoPicker = std::function<QString(QWidget* parent)>;

    AnimationEditorWidget(ProjectSession* session, QWidget* parent, CloudVideoPicker cloudVideoPicker,
                          AnimationIconSource iconSource, AnimationEditorEnvironment environment = {});
    ~AnimationEditorWidget() override;

    // The English text while the English interface is on, else the Chinese one.
    QString uiText(const char* chinese, const char* english) const;

    const std::string& currentCompositionId() const { return currentCompositionId_; }
    const std::string& currentLayerId() const { return currentLayerId_; }
    std::int64_t playheadUs() const { return playheadUs_; }
    bool isPlaying() const;
    bool isEnglish() const { return english_; }
    bool isRecording() const { return recording_; }
    QString message() const;
    void setPlayhead(std::int64_t timeUs);

    // Refresh and selection.
    void refreshFromDocument();
    void syncViews();
    void selectComposition(const std::string& compositionId);
    void selectLayer(const QString& layerId);
    void startPlayback();
    void pausePlayback();
    void applyReferenceOverlay();
    void setEnglish(bool english);

    // The property panel.
    const AnimationLayer* currentLayer() const;
    void refreshPropertyPanel();
    void applyTextProperties();
    void chooseLayerColor();
    void applyLayerName();
    void previewOpacity(int value);
    void previewLayer(const AnimationLayer& layer);

    // Composition and layer commands; each commits one undo step or shows why not.
    // True when the step was committed.
    bool editComposition(const QString& label, const std::function<void(AnimationComposition&)>& change,
                         bool raiseRevision);
    void editLayer(AnimationLayer layer, const QString& label);
    void newComposition();
    void duplicateComposition();
    void deleteComposition();
    void renameComposition();
    void applyFrameRateEntry();
    void applyDuration();
    void fitDurationToLayers();
    void setAspectLock(bool locked);
    void addAssetLayer(const std::string& assetId);
    void addBuiltin(AnimationLayerKind kind);
    void deleteLayer();
    void duplicateLayer();
    void splitLayer();
    void moveLayerTo(const std::string& layerId, int targetIndex);
    void moveSelectedLayer(int delta);

    // Media library commands; all but remove run a background job. `ended` runs once the import
    // ended, whichever way. An import that meets a project changed while it read the files is
    // refused with a message, or with `readAgainWhenChanged` reads them again.
    void importFiles(const QStringList& paths, bool createLayers, qint64 startUs, std::function<void()> ended = {},
                     bool readAgainWhenChanged = false);
    // Recordings join the media library: one import at a time, those that came meanwhile together
    // in the next, each read again when the project changed meanwhile, so that none is lost. A
    // close of the window that waited for them goes on once the library has them, so the
    // unsaved-changes question counts them.
    void importRecordings(const QStringList& paths);
    void relocateAsset();
    void collectAssets();
    void removeAsset();
    void createPaletteVideo(const QString& mediaPath);

    void captureToComposite();

    // Property and keyframe commands on the selected layer at the playhead.
    void setLayerProperty(unsigned property, double value);
    void togglePropertyAnimation(unsigned property);
    void addKeyframe(unsigned property);
    void deleteKeyframe(unsigned property, std::int64_t timeUs);
    void fitMaterial(int mode);

    // Transport.
    void goToFirstFrame();
    void goToPreviousFrame();
    void goToNextFrame();
    void goToLastFrame();
    void togglePlayback();

Q_SIGNALS:
    void captureCommitted(quint64 effectId);

private:
    struct ViewState {
        bool valid = false;
        std::uint64_t revision = 0;
        std::string compositionId;
    };

    Prompter& prompter() const { return environment_.prompter(); }

    // Construction.
    QWidget* buildToolbar();
    QWidget* buildReferenceBlock();
    QWidget* buildSidePanel();
    QWidget* buildProjectBrowser();
    QWidget* buildLayerProperties();
    QWidget* buildKeyRow();
    QWidget* buildLayerActions();
    QWidget* buildAdvancedProperties();
    QWidget* buildWorkArea();
    QWidget* buildTransportRow();
    QWidget* buildScrubBar();
    QWidget* makePropertyRow(int property, const QString& caption);
    void makePropertyPair(QVBoxLayout* group, const QString& heading, int first, const QString& firstCaption,
                          int second, const QString& secondCaption, bool withAspectLock);
    void makeTimeRow(QVBoxLayout* layout, const QString& caption, QDoubleSpinBox** box);
    QToolButton* makeButton(QWidget* parent, const char* caption, std::function<void()> action);
    void connectSignals();
    void connectPropertyPage();
    void connectViews();

    // Runs a handler body; an exception's text goes to the message line.
    void guarded(const std::function<void()>& body);
    void showMessage(const QString& text);
    // True, with the reason in the message line, while the project takes no edits (a peer's work is
    // shown).
    bool refuseWhileNotEditable();
    // A message about the audio output, taken back once sound plays again.
    void showOutputMessage(const QString& text);
    void tick();
    // Whether the picture holds for sound that is about to start (see the tick).
    bool waitForSound();
    void moveTo(std::int64_t timeUs);
    void onRecordingChanged(bool active);
    void resumeWindowClose();
    void toggleRecordingPanel();
    void showImportDialog();
    void openCloudVideo();
    void editSelectedPalette();
    void clearPreviewCache();
    void exportAnimation();
    void undo();
    void redo();
    void applyLayerState();
    void applyAudioProperties();
    void applyLayerTimes();
    void applyPivot();
    void applyInterpolation(int index);
    // The field the user is in: while it keeps the focus the refresh leaves its text, cursor and
    // selection alone (playback refreshes every frame). One typed into or stepped but not finished
    // stays so while its layer is selected; one not edited stays so while only the playhead moves.
    void trackFieldEdits();
    void noteFieldEdit(QWidget* field);
    void finishFieldEdit();
    bool holdsField(const QWidget* field) const;
    void setTimelineScale(double pixelsPerSecond);
    void rebuildMediaLibrary();
    void updateSummaryLine();
    bool editDocument(const QString& label, const std::function<std::optional<std::string>(ProjectDocument&)>& edit,
                      QString* error);
    bool appendComposition(const QString& label, AnimationComposition composition);
    void captureFailure(const QString& text);
    // Tells every media job under way to stop at its next poll.
    void cancelJobs();
    // Runs a media job on the global pool behind a window-modal progress dialog; `handler` gets the
    // job's control and result on the GUI thread. A job that throws commits nothing: its text goes
    // to the message line. `ended` runs after either.
    void runMediaJob(const QString& label, int maximum, bool trackProgress, bool autoClose,
                     std::function<AnimationMediaResult(GenerationControl&)> job,
                     std::function<void(const GenerationControl&, const AnimationMediaResult&)> handler,
                     std::function<void()> ended = {});
    void selectMediaRow(const std::string& assetId);
    // A message about an action: it speaks of the project as the action left it, so the next
    // change of the project takes it back.
    void showActionMessage(const QString& text);
    void dropOutdatedActionMessage();
    std::optional<std::uint64_t> askCaptureSettings(const AnimationComposition& composition, QString* name,
                                                    std::int64_t* firstUs, std::int64_t* endUs);
    // The project's animation canvas mapping, built again only when the lines, the sampling profile
    // or the design size changed; throws what building it throws.
    const AnimationCanvasMapping& canvasMapping();
    // The same, or null when it cannot be built.
    const AnimationCanvasMapping* canvasMappingOrNull();
    const AnimationComposition* currentComposition() const;
    // The project's animation data; empty when the document has none.
    const AnimationAuthoring& authoring() const;
    std::int64_t layerTime(const AnimationLayer& layer) const;

    ProjectSession* session_ = nullptr;
    CloudVideoPicker cloudVideoPicker_;
    AnimationIconSource iconSource_;
    AnimationEditorEnvironment environment_;
    AnimationPreviewController* preview_ = nullptr;
    AnimationAudioController* audio_ = nullptr;
    AnimationCanvasWidget* canvas_ = nullptr;
    QWidget* recordingPanel_ = nullptr;
    QStringList recordingsToImport_; // waiting for the import under way
    bool importingRecordings_ = false;
    bool closeAfterRecordingImports_ = false;
    AnimationTimelineWidget* timeline_ = nullptr;
    QComboBox* compositionChoice_ = nullptr;
    QComboBox* fpsBox_ = nullptr;
    QComboBox* sampleRateBox_ = nullptr;
    QComboBox* referenceModeBox_ = nullptr;
    QComboBox* fitModeBox_ = nullptr;
    QComboBox* interpolationBox_ = nullptr;
    QDoubleSpinBox* durationBox_ = nullptr;
    QDoubleSpinBox* playheadBox_ = nullptr;
    QDoubleSpinBox* inBox_ = nullptr;
    QDoubleSpinBox* outBox_ = nullptr;
    QDoubleSpinBox* offsetBox_ = nullptr;
    QDoubleSpinBox* fontSizeBox_ = nullptr;
    std::array<QDoubleSpinBox*, kAnimationPropertyCount> propertyBoxes_{};
    std::array<QToolButton*, kAnimationPropertyCount> keyToggles_{};
    std::array<QToolButton*, kAnimationPropertyCount> keyDiamonds_{};
    std::array<QAction*, kAnimationPropertyCount> addKeyActions_{};
    std::array<QAction*, kAnimationPropertyCount> deleteKeyActions_{};
    QToolButton* keyframeMenuButton_ = nullptr;
    QToolButton* fitDurationButton_ = nullptr;
    std::array<QToolButton*, 5> layerActions_{};
    QCheckBox* audioCheck_ = nullptr;
    QDoubleSpinBox* volumeBox_ = nullptr;
    QLabel* volumeLabel_ = nullptr;
    QWidget* transformGroup_ = nullptr;
    QCheckBox* lockAspectCheck_ = nullptr;
    QCheckBox* visibleCheck_ = nullptr;
    QCheckBox* lockedCheck_ = nullptr;
    QCheckBox* soloCheck_ = nullptr;
    QLineEdit* layerNameEdit_ = nullptr;
    QLineEdit* textEdit_ = nullptr;
    QLineEdit* fontEdit_ = nullptr;
    QLabel* messageLine_ = nullptr;
    QString outputMessage_; // the audio output message last shown
    QLabel* infoLine_ = nullptr;
    QLabel* summaryLine_ = nullptr;
    AssetList* assetList_ = nullptr;
    QListWidget* compositionList_ = nullptr;
    QLabel* emptyLibraryHint_ = nullptr;
    QLabel* keyInfoLabel_ = nullptr;
    QSlider* opacitySlider_ = nullptr;
    QSlider* timeSlider_ = nullptr;
    QLabel* timeReadout_ = nullptr;
    QStackedWidget* sideStack_ = nullptr;
    QTimer* playbackTimer_ = nullptr;
    QElapsedTimer playClock_;
    std::int64_t playStartUs_ = 0;
    QElapsedTimer soundWait_; // since the picture waits for sound about to start; invalid otherwise
    QToolButton* playButton_ = nullptr;
    QIcon playIcon_;
    QIcon pauseIcon_;
    QIcon compositionIcon_;
    QIcon mediaIcon_;
    QIcon videoIcon_;
    std::string currentCompositionId_;
    std::string currentLayerId_;
    std::int64_t playheadUs_ = 0;
    ViewState lastSync_;
    QString actionMessage_; // the message about an action last shown, and the revision it speaks of
    std::uint64_t actionMessageRevision_ = 0;
    QDoubleSpinBox* pivotXBox_ = nullptr;
    QDoubleSpinBox* pivotYBox_ = nullptr;
    bool updatingUi_ = false;
    QWidget* editedField_ = nullptr;
    std::string editedFieldLayerId_;
    // What the property panel's fields were last filled from.
    struct ShownFields {
        bool valid = false;
        std::string layerId;
        std::uint64_t revision = 0;
    };
    ShownFields shownFields_;
    bool english_ = false;
    bool resumeAfterScrub_ = false;

    // Beyond the page's own list: the pieces the handlers reach.
    QCheckBox* referenceCheck_ = nullptr;
    QSlider* referenceSlider_ = nullptr;
    QLabel* referenceLabel_ = nullptr;
    QSplitter* mainSplitter_ = nullptr;
    std::array<QToolButton*, 2> tabs_{};
    QToolButton* advancedToggle_ = nullptr;
    QWidget* advancedProperties_ = nullptr;
    QWidget* pivotRow_ = nullptr;
    QToolButton* newCompositionButton_ = nullptr;
    bool recording_ = false;
    std::uint64_t previewCounter_ = 0;
    struct MappingCache {
        bool valid = false;
        // What the mapping was built from; holding the parts keeps their addresses from being reused.
        std::shared_ptr<GraphList> graphs;
        SamplingProfile profile;
        double width = 0.0;
        double height = 0.0;
        std::optional<AnimationCanvasMapping> mapping;
        std::string error;
    };
    MappingCache mapping_;
    // Cancel flags of the media jobs under way, set when the page goes.
    std::vector<std::weak_ptr<GenerationControl>> jobs_;
    // Sets them when the process ends, so its end does not wait for their tools to run on.
    std::unique_ptr<PoolShutdownHook> endJobsAtExit_;
};

} // namespace orvane
