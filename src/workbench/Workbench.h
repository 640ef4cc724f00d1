#pragma once

#include "model/ControllerCatalog.h"
#include "model/CopiedWiring.h"
#include "model/LampArray.h"
#include "model/LampDrawing.h"
#include "model/LightGraph.h"
#include "workbench/CommandLine.h"

#include <QJsonObject>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QGridLayout;
class QGroupBox;
class QComboBox;
class QDialog;
class QEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QMainWindow;
class QScrollArea;
class QSplitter;
class QStackedWidget;
class QTabWidget;
class QPoint;
class QToolButton;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
class QWidget;

namespace orvane {

class AnimationEditorWidget;
class AnnouncementController;
class CloudClient;
class CloudConnectionRequestPrompt;
class CloudContactsDock;
class CloudWorkspaceDialog;
class ContactsController;
class FrameTimelineWidget;
class CloudInterconnectDialog;
class InterconnectController;
class InterconnectWorkspaceController;
class ProjectSession;
class ProjectTitleButton;
class Prompter;
class RecordingRecovery;
class UpdateController;
struct MainWindowUi;

// The workbench's three workspaces.
enum WorkspaceMode : int { DesignWorkspace = 0, AnimationWorkspace = 1, CompositeWorkspace = 2 };

// What the rows of the controller tree carry, all on column 0.
enum ControllerTreeRole : int {
    ControllerKeyRole = Qt::UserRole, // controller key (text)
    PortIndexRole,                    // port index from 0
    LampIdRole,                       // a lamp row's LampId, in decimal
    LampPageStartRole,                // route position of the lamp page a row loads (unsigned 64-bit)
    LineIdRole,                       // a line row's LineId
    TreeKeyRole,                      // row identity kept across refreshes
};

// The drawing panel's geometry fields.
inline constexpr int kGeometryFieldCount = 11;

// Lamp rows are listed in pages of this many.
inline constexpr std::uint64_t kLampPageRows = 256;

// The editing front end that the main window hosts: it takes over the window's surface with its own
// widget tree, borrows the form's canvas, effect and frame widgets into it, and turns its buttons,
// menus and gestures into commands on the project session.
class Workbench : public QObject {
    Q_OBJECT

public:
    Workbench(QMainWindow* window, MainWindowUi* form, ProjectSession* session, std::shared_ptr<CloudClient> client,
              std::function<bool()> saveGuard, std::function<void()> closeWindow);
    ~Workbench() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

    // Opens a project file received from a peer or the cloud as a local copy; set by the main window.
    std::function<bool(const QString& path)> openProjectCopy;
    // Message boxes go through this (the main window's), so they can be faked in tests.
    void setPrompter(Prompter* prompter) { prompter_ = prompter; }

    // Texts and language.
    QString translateText(const QString& text) const;
    void setEnglish(bool english);
    bool isEnglish() const { return english_; }
    // The text goes to the status label and into a modal warning box titled "Orvane". As a
    // refusal it speaks of the tool, the tool page, the selection and the drawing it was given
    // for too, so choosing a tool or page, changing the selection or drawing on takes it back, as
    // a change of the project does.
    void warning(const QString& text);
    // As `warning`, on the status line alone: for what the typed command line refuses.
    void showRefusal(const QString& text);
    // Puts a message about an action on the footer's status line. It speaks of the project as that
    // action left it, so the next change of the project (an edit, undo, redo, open) takes it back.
    void showStatus(const QString& text);
    // Puts a text about a lasting state (a drawing in progress, the collaboration) on the status
    // line; only a later text replaces it.
    void showStandingStatus(const QString& text);
    // How long a condition stays on the status line.
    enum class ConditionLasts {
        UntilEnded,          // until endStatusCondition: its cause has ended
        UntilProjectChanges, // as an action's message, until the next change of the project
    };
    // Puts, beside whatever message the status line shows, a condition that no later message
    // replaces (a recovery copy that cannot be written): it stays for as long as `lasts` says. A
    // condition shown again under its key is replaced where it stands.
    void showStatusCondition(const QString& key, const QString& text,
                             ConditionLasts lasts = ConditionLasts::UntilEnded);
    void endStatusCondition(const QString& key);
    // The last message of the status line, without the conditions shown beside it.
    const QString& statusMessage() const { return statusMessage_; }
    // Finishes, from the event loop, the screen recordings that an earlier run of the program left
    // behind when it died; each one joins the media library and the status label names it, as it
    // names, in a box too, one that could not be finished yet, where its files are and why. Once
    // per workbench, at the program's start.
    void recoverRecordings();

    // Buttons.
    QToolButton* makeActionButton(QWidget* parent, const QString& caption, int code, bool large);
    void syncBezierButton();
    void syncCheckedButtons();
    void showMainPopup(QToolButton* anchor);

    // Commands and state.
    void execute(int code);
    void setWorkspaceMode(int mode);
    int workspaceMode() const { return workspaceMode_; }
    // True while the start-up sign-in runs; the cloud entry then waits for it.
    bool restoringCloudSession() const { return restoringSession_; }
    // The cloud client shared with every cloud view; may be empty.
    const std::shared_ptr<CloudClient>& cloudClient() const { return cloudClient_; }
    // A temporary cloud workspace in pick mode over `parent`: the path of the video it downloaded
    // into `folder` when accepted, else empty (also without a client).
    QString pickCloudVideo(QWidget* parent, const QString& folder);
    // Null while the interconnect is not part of the program.
    InterconnectController* interconnect() const { return interconnect_; }
    // Made with the interconnect; null without it.
    ContactsController* contactsController() const { return contactsController_; }
    CloudConnectionRequestPrompt* connectionPrompt() const;
    // Made hidden over the root widget with the contacts; the communications page takes it.
    CloudContactsDock* contactsDock() const;
    InterconnectWorkspaceController* interconnectWorkspace() const { return interconnectWorkspace_; }
    // Made before the interconnect starts and by the cloud workspace; null before and without it.
    CloudInterconnectDialog* interconnectDialog() const;
    int toolPage() const { return toolPage_; }
    int toolCode() const { return toolCode_; }
    void selectShapeKind(int kind);
    void cancelDrawing();
    // True while a drawing is ready to be made into lamps.
    bool draftReady() const;
    void finishDrawing();
    // A world gesture of the canvas: 0 press, 1 move, 2 release, 3 right press, 4 double-click.
    void canvasGesture(QPointF point, int phase, Qt::KeyboardModifiers modifiers);
    void applyCurveNodeTool(int code);
    LampShapeSpec buildLampShapeSpec() const;
    int shapeKind() const;
    // Runs a typed command; the command box is cleared after a command that ran.
    void runCommand(const QString& text);

    // Controllers and the controller tree.
    ControllerRecord newControllerFromSelection() const;
    int currentControllerIndex() const;
    std::vector<std::uint64_t> selectedTreeLampIds() const;
    std::vector<std::int32_t> selectedTreeLineIds() const;
    QStringList selectedTreeControllerKeys() const;
    void loadPortLampPage(QTreeWidgetItem* portRow, std::uint64_t start);
    void showTreeContextMenu(const QPoint& position);
    void copyTreeLines(const std::vector<std::int32_t>& lineIds);
    void pasteTreeLines();
    void deleteTreeSelection(const std::vector<std::uint64_t>& lampIds);
    const QString& currentControllerKey() const { return currentControllerKey_; }
    int currentPort() const { return currentPort_; }

    // Copying and arraying the selected lamps.
    CopiedWiringOptions defaultCopiedWiring() const;
    QPointF arraySelectionCentre() const;
    void showCopyDialog(double dx, double dy);
    // The selected lamps copied by (dx, dy); `copied` runs once the copy is in. A large project's
    // copy is made on a worker: true then means it was started, and a refusal comes as a warning.
    bool copySelectedPoints(double dx, double dy, QString* error, std::optional<CopiedWiringOptions> options,
                            std::function<void()> copied = {});
    void showPointArrayDialog(int kind);
    // The same for an array.
    bool applyPointArray(const PointArrayParameters& parameters, QString* error,
                         std::optional<CopiedWiringOptions> options);
    void showControllerMapping(bool convertModels);
    void showPortCapacityDialog();

    // Design layers and base images.
    QString currentLayerId() const;
    void refreshLayerList();
    void showSelectedLayer();
    void addLampLayer();
    void importImage();
    void activateSelectedLayer();
    void moveSelectedToLayer();
    void moveLayer(int step);
    void deleteLayer();
    void applyLayerChanges();
    void startCalibration();

    // Reference templates.
    void exportTemplate(const QString& title);
    void loadTemplateMapping();

    // Cloud hooks.
    void restoreCloudSession();
    void refreshAccountButton();
    void refreshSyncLock();
    // The shared project between the session and the interconnect, and the header's sync chip.
    void wireInterconnect();
    // The interconnect window, made once (again after it was deleted); not shown.
    void ensureInterconnectDialog();
    // "发送当前作品" from the chip: sent without pushing the interconnect pane over the page that
    // hosts it; the status line follows the transfer.
    void sendWholeWorkFromChip();
    void showChipTransfer();
    void openCloud();
    // The one cloud workspace window, made on first use; null when the program has none.
    CloudWorkspaceDialog* ensureCloudWorkspace();
    void scheduleRefresh();
    void refresh();

    // Window integration.
    void refreshCaptionIcon();
    void balanceHeader();
    void revealProjectFile();
    void syncTimelineRuler();

    const ControllerCatalog& catalog() const { return catalog_; }
    // The encoder probe's answer: empty when videos can be exported, else the reason. Waits for a
    // probe still running.
    const QString& videoEncoderProblem();
    // The animation editor, built when first needed (it is hidden outside the animation workspace).
    AnimationEditorWidget* animationEditor();
    // A page of the tool stack; the pages of the animation and composite workspaces are filled
    // when first shown.
    QWidget* toolStackPage(int index);

Q_SIGNALS:
    void framePreviewRequested(int frame);
    void projectSaveRequested();
    void saveAndCloseRequested();

private:
    // Runs a handler; an escaping exception becomes a warning instead of crossing the event loop.
    template <typename Body>
    void guarded(Body&& body);
    template <typename Sender, typename Signal, typename Handler>
    void connectGuarded(Sender* sender, Signal signal, Handler handler);

    Prompter& prompter() const;
    void takeOverWindow();
    void connectEffectTree();
    // Paints the icons of every action button the layout makes, in one go (later calls share them).
    static void paintActionIcons();
    void buildHeader(QVBoxLayout* rootLayout);
    void buildTabBar(QVBoxLayout* rootLayout);
    void buildToolBar(QVBoxLayout* rootLayout);
    QWidget* buildSidebar();
    // Adds a scroll page around `content` to the inspector and returns its index.
    int addInspectorPage(QWidget* content, const QString& label);
    QWidget* buildCanvasPane();
    void buildTimelineBar(QVBoxLayout* paneLayout);
    void buildCaptureBar(QVBoxLayout* paneLayout);
    void buildAnimationEditor(QVBoxLayout* rootLayout);
    // Makes the buttons of a tool page not made yet; false when there was nothing to make.
    bool fillToolPage(int index);
    void showEncoderProblem();
    void buildCommandBox(QVBoxLayout* rootLayout);
    void buildFooter(QVBoxLayout* rootLayout);
    void buildShortcuts();
    // Gives the standard undo and redo keys to these buttons while they are on screen.
    void bindHistoryKeys(QToolButton* undo, QToolButton* redo);
    void loadTextTable();
    void setCommandPlaceholder();
    void clearDrawingState();
    // Checks of typed values: a check's error stays on the status line only until the values it
    // checks pass it again; `prompt` shows the error in a warning box too.
    enum class FieldCheck { GridSpacing, Shape, Transform, LampSequence, Sampling, DesignLayer };
    void fieldCheckFailed(FieldCheck check, const QString& text, bool prompt);
    void fieldCheckPassed(FieldCheck check);
    // Takes back the shape fields' error once they hold valid numbers, where no sketch checks them.
    void recheckShapeFields();
    // A hint about the drawing in progress, on the status line while the drawing lasts.
    void showDraftHint(const QString& text);
    void clearStatus();
    // Shows the message and, below it, the conditions that stand.
    void renderStatus();
    // Takes an action's message back once the project changed after it was shown, and a refusal
    // once the selection or the drawing changed after it.
    void dropOutdatedStatus();
    // The user changed the selection or pressed on the canvas to draw.
    void workChanged();
    // Takes a refusal back: a tool, tool page or workspace was chosen after it.
    void dropRefusal();
    void triggerFormAction(const char* objectName);
    void clickFormButton(QToolButton* button);
    void onPlayToggled(bool checked);
    void onZoomChanged(double pixelsPerFrame);
    void applyPlaybackRate(double fps);
    void applyGridSetting(QCheckBox* box, int index, bool checked);
    void applyGridSpacing();
    void captureIntoComposite();
    void showCapturedEffect(std::uint64_t effectId);
    void deleteSelectedLamps();
    void showAnnouncements();
    void checkForUpdates();

    void refreshTitle();
    void refreshEffectTree();
    void refreshHistory();
    void refreshProjectCheck();
    void refreshToolButtons();
    void refreshControllerTree();
    void refreshCompositions();
    void refreshSamplingFields();
    QWidget* buildControllerPanel();
    QWidget* buildDrawingPanel();
    QWidget* buildLayers();
    QWidget* buildSamplingPanel();
    void selectLayerRowAfterRefresh(int row);
    void refreshProfileChoices();
    void connectCanvas();
    void connectControllerTree();
    void onCanvasKey(int key);
    void onTreeCurrentItemChanged(QTreeWidgetItem* current);
    void onTreeItemExpanded(QTreeWidgetItem* item);
    // The port row with this row key, or null.
    QTreeWidgetItem* findPortRow(const QString& treeKey) const;
    // Loads a lamp page of the port row with this row key once the event loop is back, or once
    // the tree's context menu has closed.
    void queueLampPage(const QString& portKey, std::uint64_t start);
    void moveDraggedLamps(const std::vector<std::uint64_t>& ids, double dx, double dy);
    // Runs one undoable edit labelled with the translated `label`; a refusal is shown as a warning.
    bool edit(const QString& label, const std::function<std::optional<std::string>(ProjectDocument&)>& body);
    // The same for an edit whose cost grows with `lamps` (the project's, for an edit that checks or
    // copies all of it); one of many lamps is worked out on a worker under a busy cursor, and its
    // refusal shown when it comes. `committed` runs once the edit is in.
    void editLamps(const QString& label, std::size_t lamps,
                   std::function<std::optional<std::string>(ProjectDocument&)> body,
                   std::function<void()> committed = {});
    void generateLamps();
    void transformSelection(int code);
    void wireSelection(int code);
    void addController();
    void locateLamp();
    void exportVideo();
    void saveSamplingProfile(int code);
    int bezierKind() const;
    void setGeometryField(int index, double value, int digits);
    void resetDrawingState();
    void clearCanvasPreviews();
    void updateShapeFieldStates();
    void captureMatrixDirection();
    // Both check the shape's fields, derive the fields that follow from them and show the preview.
    enum class ShapeCheck { Skipped, Passed, Refused };
    // Whether the panel works the lamp count out (else the user typed it).
    bool countDerived() const;
    // Empties a worked-out lamp count: there is no shape to count.
    void clearDerivedCount();
    // Shows why the shape fields make no shape; its preview and count go.
    void refuseShape(const std::exception& failure);
    ShapeCheck updateShapeSketch();
    ShapeCheck updateBezierPreview();
    // A key typed into geometry field `index`: the fields it drives follow a value that passes;
    // after one that is refused they are as they were before the typing began.
    void geometryFieldTyped(int index);
    void selectTool();
    double pixels(double count) const;
    QPointF snapped(QPointF point) const;
    QPointF orthogonal(QPointF point, QPointF reference, Qt::KeyboardModifiers modifiers) const;
    void dragShapeGesture(QPointF point, int phase, Qt::KeyboardModifiers modifiers);
    void dragBezierControls(QPointF point, int phase, Qt::KeyboardModifiers modifiers);
    void continuousCurveGesture(QPointF point, int phase, Qt::KeyboardModifiers modifiers);
    void calibrationGesture(QPointF point, int phase);
    void clearCommand();
    // Whether the focused widget keeps undo and redo for its own text: every text field but the
    // command box while it is empty, where they undo and redo the project (a command's status
    // says that it can be undone).
    bool textFieldKeepsHistoryKeys() const;
    void runCommandTokens(const QStringList& tokens);
    void showCommandHelp();
    void runDrawingCommand(CommandWordKind kind, const QStringList& tokens);
    void runFrameCommand(const QString& word, const QStringList& tokens);
    void runCopyCommand(const QStringList& tokens);
    void runArrayCommand(const QString& word, const QStringList& tokens);
    void followLastNewLamp(const std::vector<std::uint64_t>& lamps);
    bool commitPortCapacity(QDialog* dialog, const QString& title, const ControllerRecord& record, bool wasEmpty,
                            int index, std::uint64_t revision, const std::vector<std::int32_t>& limits);

    QMainWindow* window_ = nullptr;
    MainWindowUi* form_ = nullptr;
    ProjectSession* session_ = nullptr;
    Prompter* prompter_ = nullptr;
    std::unique_ptr<Prompter> ownPrompter_; // real dialogs until the main window hands its prompter
    std::function<bool()> saveGuard_;
    std::shared_ptr<CloudClient> cloudClient_;
    InterconnectController* interconnect_ = nullptr;
    ContactsController* contactsController_ = nullptr;
    // The main window's child; deleted first by the destructor, since it reads both controllers.
    QPointer<CloudConnectionRequestPrompt> connectionPrompt_;
    // Deleted by the destructor while it exists, since it reads both controllers.
    QPointer<CloudContactsDock> contactsDock_;
    InterconnectWorkspaceController* interconnectWorkspace_ = nullptr;
    UpdateController* updateController_ = nullptr;
    AnnouncementController* announcementController_ = nullptr;
    RecordingRecovery* recordingRecovery_ = nullptr;
    // What the recovery of this start did, for the one notice that tells it all.
    QStringList recoveredRecordings_;
    QStringList unfinishedRecordingNotes_;
    QStringList recordingsToImport_; // recovered, for the library once the recovery settled
    // Parented to the main window; deleted by the destructor before anything it uses goes away.
    QPointer<CloudWorkspaceDialog> cloudWorkspaceDialog_;
    // Parented to the main window too; deleted by the destructor after the workspace.
    QPointer<CloudInterconnectDialog> interconnectDialog_;
    // The transfer the chip started, as the interconnect window numbers its transfers; 0: none.
    qint64 chipTransferGeneration_ = 0;
    std::vector<LightGraph> lineClipboard_;
    QString treeSignature_;
    QJsonObject textTable_;
    ControllerCatalog catalog_;
    QString videoEncoderProblem_;
    std::function<QString(bool requireAac)> encoderProbe_; // until its answer is taken
    bool encoderProbed_ = false;
    std::vector<bool> toolPageFilled_;
    QString currentControllerKey_;
    int currentPort_ = 0;
    bool restoringSession_ = false;
    bool cloudOpenPending_ = false;
    int workspaceMode_ = DesignWorkspace;
    int toolPage_ = 0;
    int toolCode_ = 10;
    bool drawingMode_ = false;
    bool english_ = false;
    bool refreshing_ = false;
    bool refreshScheduled_ = false;
    bool treeMenuOpen_ = false;
    // Lamp pages asked for while the tree's context menu was open: port row key and start.
    std::vector<std::pair<QString, std::uint64_t>> lampPagesAfterMenu_;

    // Widgets this object changes after construction (owned by their Qt parents).
    QWidget* root_ = nullptr;
    QWidget* header_ = nullptr;
    QWidget* brand_ = nullptr;
    QWidget* headerActions_ = nullptr;
    ProjectTitleButton* titleButton_ = nullptr;
    QToolButton* syncLockButton_ = nullptr;
    QToolButton* accountButton_ = nullptr;
    QToolButton* bezierButton_ = nullptr;
    QWidget* tabBar_ = nullptr;
    QWidget* toolBar_ = nullptr;
    QStackedWidget* toolStack_ = nullptr;
    QSplitter* split_ = nullptr;
    QWidget* sidebar_ = nullptr;
    QStackedWidget* sidebarStack_ = nullptr;
    QTabWidget* inspector_ = nullptr;
    QTreeWidget* controllerTree_ = nullptr;
    QTreeWidget* effectTree_ = nullptr;
    QListWidget* historyList_ = nullptr;
    QLabel* outputLabel_ = nullptr;
    std::uint64_t projectCheckTicket_ = 0; // the newest check of the project, whose answer is shown
    QWidget* timelineBar_ = nullptr;
    FrameTimelineWidget* ruler_ = nullptr;
    QLabel* zoomLabel_ = nullptr;
    QWidget* captureBar_ = nullptr;
    QComboBox* captureChoice_ = nullptr;
    QLabel* captureStatus_ = nullptr;
    AnimationEditorWidget* animationEditor_ = nullptr;
    QWidget* commandBox_ = nullptr;
    QLineEdit* commandInput_ = nullptr;
    QWidget* footer_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    // The project revision an action's message on the status line speaks of; none for other texts.
    std::optional<std::uint64_t> statusRevision_;
    QString statusMessage_;
    struct StatusCondition {
        QString key;
        QString text;
        std::optional<std::uint64_t> revision; // set: it goes once the project has another revision
    };
    std::vector<StatusCondition> statusConditions_; // in the order they were first shown
    // For a refusal on the status line, the selection and drawing it was given for (as the count
    // of their changes then); none for other texts.
    std::optional<std::uint64_t> refusalWork_;
    std::uint64_t workChanges_ = 0;
    std::optional<std::pair<FieldCheck, QString>> fieldError_; // the last error a field check showed
    QString draftHint_;
    QLineEdit* gridSpacing_ = nullptr;
    QToolButton* generateButton_ = nullptr;
    QComboBox* modelCombo_ = nullptr;
    QComboBox* profileCombo_ = nullptr;
    QLineEdit* lampSequence_ = nullptr;
    std::optional<CopiedWiringOptions> lastCopiedWiring_;
    QLabel* selectionLabel_ = nullptr;
    QComboBox* shapeCombo_ = nullptr;
    QLabel* geometryLabels_[kGeometryFieldCount] = {};
    QLineEdit* geometryEdits_[kGeometryFieldCount] = {};
    QGridLayout* geometryGrid_ = nullptr;
    QCheckBox* lockBox_ = nullptr;
    // The field being typed into and what every geometry field held before; -1 when none is.
    int typedField_ = -1;
    QString fieldsBeforeTyping_[kGeometryFieldCount];
    bool followingTyping_ = false; // the fields change because of a typed key
    QGroupBox* matrixGroup_ = nullptr;
    QComboBox* wiringModeCombo_ = nullptr;
    QComboBox* startCornerCombo_ = nullptr;
    QLabel* wiringModeLabel_ = nullptr;
    QLabel* startCornerLabel_ = nullptr;
    QCheckBox* autoWireBox_ = nullptr;
    QCheckBox* autoAddBox_ = nullptr;
    QComboBox* bezierKindCombo_ = nullptr;
    QWidget* curveTools_ = nullptr;
    QCheckBox* closedCurveBox_ = nullptr;

    // The drawing in progress.
    bool matrixReverseX_ = false;
    bool matrixReverseY_ = false;
    std::vector<QPointF> drawnPoints_;
    bool dragging_ = false;
    bool sketchReady_ = false;
    bool pendingRestart_ = false;
    QPointF dragStart_;
    QPointF pendingPoint_;
    int grabbedControl_ = -1;
    bool grabMoved_ = false;
    QPointF grabOrigin_;
    QPointF grabPress_;
    BezierPath curve_;
    int editedLineId_ = -1;
    int activeNode_ = -1;
    int activePart_ = 0;
    bool newNodeDrag_ = false;
    int calibrationStep_ = 0;
    QString calibrationLayerId_;
    QPointF calibrationFirstPoint_;

    // The design layer panel.
    QListWidget* layerList_ = nullptr;
    bool fillingLayerList_ = false;
    QCheckBox* layerVisible_ = nullptr;
    QCheckBox* layerLocked_ = nullptr;
    QLineEdit* layerName_ = nullptr;
    QLineEdit* layerX_ = nullptr;
    QLineEdit* layerY_ = nullptr;
    QLineEdit* layerWidth_ = nullptr;
    QLineEdit* layerRotation_ = nullptr;
    QLineEdit* layerOpacity_ = nullptr;
    QCheckBox* layerShowInAnimation_ = nullptr;
    QCheckBox* layerIncludeInVideo_ = nullptr;
    QLineEdit* transformX_ = nullptr;
    QLineEdit* transformY_ = nullptr;
    QLineEdit* transformAngle_ = nullptr;
};

template <typename Body>
void Workbench::guarded(Body&& body)
{
    try {
        body();
    } catch (const std::exception& failure) {
        warning(QString::fromUtf8(failure.what()));
    }
}

template <typename Sender, typename Signal, typename Handler>
void Workbench::connectGuarded(Sender* sender, Signal signal, Handler handler)
{
    connect(sender, signal, this, [this, handler](auto&&... arguments) {
        this->guarded([&] { handler(arguments...); });
    });
}

} // namespace orvane
