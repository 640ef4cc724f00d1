#pragma once

#include "model/HistoryMeasure.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"
#include "model/ValidationIndex.h"
#include "tools/DxfImport.h"

#include <QJsonObject>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane {

struct ProjectLoadResult;
struct ProjectSaveResult;

struct ProjectHistoryEntry {
    ProjectDocument document;
    QString label;
};

// The local project kept aside while a peer's project is shown.
struct ProjectSessionStash {
    ProjectDocument document;
    QJsonObject metadata;
    QString projectPath;
    QString sourcePath;
    QString cloudAccountKey;
    QString cloudAssetId;
    QString cloudProjectName;
    std::vector<AnimationFrame> frameClipboard;
    std::vector<ProjectHistoryEntry> undoStack;
    std::vector<ProjectHistoryEntry> redoStack;
    bool modified = false;
    bool converted = false;
};

using DocumentEdit = std::function<std::optional<std::string>(ProjectDocument&)>;
// Whether a background edit was committed, and why not when it was not.
using DocumentEditDone = std::function<void(bool committed, const QString& error)>;
// Hears on a background edit's worker the document its edit made, before it is checked and
// committed, so that work on the result can start while the window commits it. Any thread may
// call it; the document goes after the call, so what it keeps it copies.
using EditedDocumentFollower = std::function<void(const ProjectDocument& edited)>;

// Owns the open project and applies every change as one undoable step.
class ProjectSession : public QObject {
    Q_OBJECT

public:
    static constexpr std::uint64_t kDefaultHistoryBudget = kDefaultHistoryBytes;
    static constexpr const char* kPeerModeMessage = "正在接收对方作品；设计和动画由对方编辑。";

    explicit ProjectSession(QObject* parent = nullptr);
    ~ProjectSession() override;

    // Read access; the members change only through the operations below.
    const ProjectDocument& document() const { return document_; }
    const QJsonObject& metadata() const { return metadata_; }
    const QString& projectPath() const { return projectPath_; }
    const QString& sourcePath() const { return sourcePath_; }
    const QString& cloudAccountKey() const { return cloudAccountKey_; }
    const QString& cloudAssetId() const { return cloudAssetId_; }
    const QString& cloudProjectName() const { return cloudProjectName_; }
    const std::vector<AnimationFrame>& frameClipboard() const { return frameClipboard_; }
    bool isModified() const { return modified_; }
    bool isConverted() const { return converted_; }
    std::uint64_t revision() const { return revision_; }
    const std::vector<ProjectHistoryEntry>& undoStack() const { return undoStack_; }
    const std::vector<ProjectHistoryEntry>& redoStack() const { return redoStack_; }
    // A peer's project is shown read-only.
    bool inPeerMode() const { return peerStash_.has_value() && !editingPeerDocument_; }
    // The local project is kept aside: a peer's project is shown, or edited as the shared work.
    bool keepsLocalProjectAside() const { return peerStash_.has_value(); }

    // Runs `edit` on a working copy; commits it as one undo step when it succeeds and the result
    // validates. On failure nothing changes and `error` (when given) holds the reason.
    bool editDocument(const QString& label, const DocumentEdit& edit, QString* error = nullptr,
                      bool markCapturedEffectsEdited = true);
    // editDocument with `edit` run on a worker, on a copy of the document, so that a large edit
    // leaves the window free. Its result is committed here as editDocument commits it, and `done`
    // then hears the outcome. Every later change of the session first waits for it and commits
    // it, so changes keep their order.
    void editDocumentInBackground(const QString& label, DocumentEdit edit, DocumentEditDone done,
                                  bool markCapturedEffectsEdited = true);
    bool backgroundEditPending() const { return backgroundEdit_ != nullptr; }
    // Heard by every later background edit whose edit succeeds; none by default.
    void setBackgroundEditFollower(EditedDocumentFollower follower) { editFollower_ = std::move(follower); }
    // Waits for the pending background edit, if any, and commits it now. A window that must go on
    // answering meanwhile waits for backgroundEditFinished instead.
    void finishBackgroundEdit();
    // A new empty project: history, paths, metadata and cloud link cleared. Nothing while a peer's
    // project is shown.
    void newProject();
    bool undo(QString* error = nullptr);
    bool redo(QString* error = nullptr);
    bool ensureEditable(QString* error = nullptr) const;

    // Whole-project commands. Open and import refuse in peer mode; a failure changes nothing.
    bool openProject(const QString& path, QString* error = nullptr, QList<QString>* warnings = nullptr,
                     bool asCopy = false);
    // The second half of openProject, for a load that ran elsewhere (on a worker, with progress):
    // takes the project loaded from `path` as the open one, or gives its failure.
    bool adoptLoadedProject(ProjectLoadResult loaded, const QString& path, QString* error = nullptr,
                            QList<QString>* warnings = nullptr, bool asCopy = false);
    bool importDxf(const QString& path, double spacing, double lampRadius, QString* error = nullptr,
                   QList<QString>* report = nullptr, DxfImportMode mode = DxfImportMode::Lamps, bool english = false,
                   const ControllerRecord* model = nullptr);
    // Adopts a recovered copy of unsaved work as the unsaved state of the project it belongs to
    // (`projectPath` empty for a project never saved). Nothing while a peer's project is shown.
    bool restoreUnsavedProject(ProjectDocument document, QJsonObject metadata, QString projectPath,
                               QString sourcePath, bool converted, QString* error = nullptr);
    // Adopts a finished local save when the project did not change while it ran.
    bool markSaved(const QString& path, const ProjectSaveResult& result, std::uint64_t revision);
    // Writes a copy to another container, with every edit asked for before; nothing else of the
    // session changes.
    bool saveCopyTo(const QString& path, QString* error = nullptr);

    // Shows a peer's project read-only, keeping the local project aside.
    void adoptPeerDocument(ProjectDocument document);
    void restoreLocalDocument();
    // Leaves peer mode keeping the shown project as the session's own unsaved work; the local
    // project kept aside is dropped.
    void keepPeerDocument();
    // The shown peer project holds the local project kept aside, unchanged: it is as modified as
    // that one was, no more.
    void matchLocalModifiedState();
    // The shown peer project becomes editable as the shared work while the local project stays
    // aside, to come back when a peer's project is shown again and then given back.
    void editPeerDocument();

    // Bytes that only the undo history keeps alive: frame storage and design buffers alike.
    std::uint64_t historyBytes() const { return history_.historyBytes(); }
    // The measure from scratch; the session keeps it incrementally.
    std::uint64_t measureHistoryBytes() const;
    // Validates a document as the edit path does: at the cost of what differs from the documents
    // validated before, with the messages of ProjectDocument::validate.
    std::vector<std::string> validate(const ProjectDocument& candidate)
    {
        finishBackgroundEdit(); // its worker uses the index
        return validation_.validate(candidate);
    }
    std::uint64_t historyBudget() const { return historyBudget_; }
    void setHistoryBudget(std::uint64_t bytes) { historyBudget_ = bytes; }

    // Links the project to a cloud asset after a cloud save.
    void setCloudLink(const QString& accountKey, const QString& assetId, const QString& projectName);
    // Adopts a finished cloud save of the snapshot taken at `revision`: links the project and clears
    // the modified flag, but only when the project did not change meanwhile and all three texts are
    // given. Paths and metadata stay as they are.
    bool adoptCloudSave(const QString& accountKey, const QString& assetId, const QString& projectName,
                        std::uint64_t revision);
    void clearCloudLink();

    void clearFrameClipboard() { frameClipboard_.clear(); }

    // Frame clipboard and timeline commands; each edit is one undo step.
    bool copyFrames(int effectIndex, int first, int last, QString* error = nullptr);
    bool pasteFrames(int effectIndex, int position, QString* error = nullptr);
    bool deleteFrameRange(int effectIndex, int first, int last, QString* error = nullptr);
    bool duplicateFrameRange(int effectIndex, int first, int last, int copies, QString* error = nullptr);
    bool setFrameDuration(int effectIndex, int frameIndex, int durationMs, QString* error = nullptr);
    bool captureFrame(int effectIndex, int durationMs, QString* error = nullptr);
    bool addEffect(const QString& name, QString* error = nullptr);
    bool removeEffect(int effectIndex, QString* error = nullptr);
    bool replaceWithGrid(int rows, int columns, double spacing, double radius, QString* error = nullptr);
    // Results of background work, accepted only when the revision has not moved since it started.
    bool appendGeneratedFrames(int effectIndex, const QString& name, std::vector<AnimationFrame> frames,
                               std::uint64_t expectedRevision, QString* error = nullptr);
    bool commitAnimationCapture(const QString& name, std::vector<AnimationFrame> frames,
                                AnimationCaptureSource source, std::uint64_t targetEffectId,
                                std::uint64_t expectedRevision, QString* error = nullptr);

Q_SIGNALS:
    void projectReplaced();
    void documentChanged();
    void timelineChanged();
    void stateChanged();
    void historyTrimmed(int entries);
    // The background edit that was pending has been committed or refused (its `done` has heard
    // which); another may be pending by then when `done` started one.
    void backgroundEditFinished();

protected:
    // Replaces the whole project state (new, open, import); history and clipboard are cleared.
    void replaceProject(ProjectDocument document, QJsonObject metadata, QString projectPath, QString sourcePath,
                        bool modified, bool converted);
    void setModified(bool modified);

private:
    struct BackgroundEdit;

    void resetHistoryMeasure();
    // Gives missing LampIds, marks edited captures and validates an edited copy of `base`; the
    // refusal's text, or nothing.
    std::optional<QString> checkEdited(ProjectDocument& working, const ProjectDocument& base,
                                       bool markCapturedEffectsEdited);
    // Takes a checked working copy as the document, one undo step.
    // `sizes`, when given, measured the working copy's new buffers ahead.
    bool commitEdited(const QString& label, ProjectDocument working, QString* error,
                      const HistoryMeasure::Sizes* sizes = nullptr);
    void markModifiedAndSignalChange();
    void clearCloudLinkSilently();

    ProjectDocument document_;
    QJsonObject metadata_;
    QString projectPath_;
    QString sourcePath_;
    QString cloudAccountKey_;
    QString cloudAssetId_;
    QString cloudProjectName_;
    std::vector<AnimationFrame> frameClipboard_;
    bool modified_ = false;
    bool converted_ = false;
    std::uint64_t revision_ = 0;
    std::vector<ProjectHistoryEntry> undoStack_;
    std::vector<ProjectHistoryEntry> redoStack_;
    std::optional<ProjectSessionStash> peerStash_;
    bool editingPeerDocument_ = false;

    HistoryMeasure history_;
    std::uint64_t historyBudget_ = kDefaultHistoryBudget;
    ValidationIndex validation_;
    std::unique_ptr<BackgroundEdit> backgroundEdit_;
    EditedDocumentFollower editFollower_;
};

} // namespace orvane
