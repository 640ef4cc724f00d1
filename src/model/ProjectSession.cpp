/*
 * Applies changes to the open project and keeps its undo and redo history, the kept-aside local
 * project, the frame clipboard and the cloud link in step with it. An edit runs on a copy of
 * `document_`, passes `checkEdited`, and enters the session through `commitEdited`; a refused edit
 * leaves the document alone. A background edit does the copy and the checks on a worker, and
 * `finishBackgroundEdit` commits the result or runs the edit again if `revision_` has moved. The
 * worker and the session share the validation index, so code that edits or replaces the document
 * must finish a pending background edit first. `revision_` moves through the change signals, which
 * makes emitting them part of changing the document and not just a notice to the window.
 */
#include "model/ProjectSession.h"

#include "model/AnimationModel.h"
#include "model/ProjectLimits.h"
#include "model/Refusal.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <limits>

namespace orvane {

namespace {

// Order counts: the same frames in another sequence are a difference. Ids and durations are
// compared before the payload, so content is compared only for frames that agree in both.
bool sameFrames(const std::vector<AnimationFrame>& a, const std::vector<AnimationFrame>& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].durationMs != b[i].durationMs || !a[i].payload.sameContent(b[i].payload))
            return false;
    return true;
}

// Flags a captured effect once its frames differ from those of the effect with the same id in
// `current`. Matching by id and not by position keeps the flag right when effects are added,
// removed or moved. An effect with no counterpart, such as a new one, keeps the flag it came with.
void markEditedCaptures(ProjectDocument& working, const ProjectDocument& current)
{
    for (TimelineEffect& effect : working.effects) {
        if (!effect.animationSource)
            continue;
        for (const TimelineEffect& before : current.effects) {
            if (before.id == effect.id) {
                if (!sameFrames(effect.frames, before.frames))
                    effect.animationSource->manuallyEdited = true;
                break;
            }
        }
    }
}

QString fromUtf8(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The size is passed on, so the result does not depend on a terminating zero. Text of nothing but
// white space gives an empty string.
std::string trimmedUtf8(const QString& text)
{
    const QByteArray bytes = text.trimmed().toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

} // namespace

// The outcome of an edit worked out on a copy of the document.
struct PreparedEdit {
    // The worker fills either `document` or `failure`, not both: a document is stored only when no
    // failure was recorded.
    std::optional<ProjectDocument> document;
    std::optional<QString> failure;
    HistoryMeasure::Sizes sizes; // the new buffers of `document`, for the history's count
};

// What the session thread needs to commit a background edit, or to make it again from the start.
struct ProjectSession::BackgroundEdit {
    QString label;
    // A second copy of the edit, besides the worker's. It runs again on the session's thread if
    // the document has moved on, so an edit must stand being run twice and must own whatever it
    // captures.
    DocumentEdit edit;
    DocumentEditDone done;
    bool markCapturedEffectsEdited = true;
    // `revision_` when the worker's base copy was taken. While the two are equal, the prepared
    // document still follows from the current one.
    std::uint64_t revision = 0;
    QFutureWatcher<PreparedEdit>* watcher = nullptr; // goes with deleteLater: it may be the sender
};

// A normal edit emits both signals and so moves the counter by two, for example from 10 to 12.
// Only equality of revisions has a meaning, not the distance between them.
ProjectSession::ProjectSession(QObject* parent) : QObject(parent)
{
    // Direct connections: the counter has moved before any other receiver runs.
    connect(this, &ProjectSession::documentChanged, this, [this] { ++revision_; }, Qt::DirectConnection);
    connect(this, &ProjectSession::timelineChanged, this, [this] { ++revision_; }, Qt::DirectConnection);
    // The measure must hold the current document from the start, because the first commit removes
    // it again with `removeCurrent`.
    history_.addCurrent(document_);
}

ProjectSession::~ProjectSession()
{
    // The worker reads the validation index: it ends before the session does, unheard.
    if (backgroundEdit_) {
        // Disconnecting first keeps `finished` from reaching a session that is being destroyed.
        // The pending edit is dropped: it is not committed and its `done` is not called.
        backgroundEdit_->watcher->disconnect(this);
        backgroundEdit_->watcher->waitForFinished();
    }
}

// Takes a snapshot of the document and its revision, starts the worker and returns. The outcome
// arrives through `finishBackgroundEdit`, called either by the watcher's signal or by the next
// change that needs the session settled.
void ProjectSession::editDocumentInBackground(const QString& label, DocumentEdit edit, DocumentEditDone done,
                                              bool markCapturedEffectsEdited)
{
    // An earlier background edit is committed first, so the snapshot below includes its result.
    finishBackgroundEdit();
    QString error;
    if (!ensureEditable(&error)) {
        if (done)
            done(false, error);
        return;
    }
    // The watcher is connected and `backgroundEdit_` set before the future is handed over, so even
    // an edit that ends at once finds everything in place.
    auto pending = std::make_unique<BackgroundEdit>();
    pending->label = label;
    pending->edit = edit;
    pending->done = std::move(done);
    pending->markCapturedEffectsEdited = markCapturedEffectsEdited;
    pending->revision = revision_;
    pending->watcher = new QFutureWatcher<PreparedEdit>(this);
    connect(pending->watcher, &QFutureWatcher<PreparedEdit>::finished, this, [this] {
        // Exceptions must not leave a slot and pass through Qt's event loop.
        try {
            finishBackgroundEdit();
        } catch (const std::exception&) {
            // `done` reports its own failures; nothing else here throws
        }
    });
    backgroundEdit_ = std::move(pending);
    // The worker validates as well: the index is not used here until the edit is committed, since
    // every change and check first waits for it.
    backgroundEdit_->watcher->setFuture(
        QtConcurrent::run([this, base = document_, edit = std::move(edit), markCapturedEffectsEdited,
                           follower = editFollower_]() {
            PreparedEdit prepared;
            // `base` stays untouched beside the working copy, since both the captured-frame
            // comparison and the measuring of new buffers need the state before the edit.
            ProjectDocument working = base;
            try {
                if (std::optional<std::string> refused = edit(working)) {
                    prepared.failure = fromUtf8(*refused);
                } else {
                    // The follower runs only for an edit that succeeded, and before the checks, so
                    // it may see a document that is then refused.
                    if (follower) {
                        try {
                            follower(working);
                        } catch (const std::exception&) {
                            // it only saves time later
                        }
                    }
                    prepared.failure = checkEdited(working, base, markCapturedEffectsEdited);
                }
            } catch (const std::exception& failure) {
                prepared.failure = QString::fromUtf8(failure.what());
            }
            // Measuring here spares the commit a walk over the new buffers on the session's
            // thread. It comes before the move below, which empties `working`.
            if (!prepared.failure) {
                try {
                    prepared.sizes = HistoryMeasure::measureNewBuffers(working, base);
                } catch (const std::exception&) {
                    prepared.sizes = {}; // measured at the commit instead
                }
                prepared.document = std::move(working);
            }
            return prepared;
        }));
}

// Settles the pending edit: waits for the worker, commits or refuses, tells `done`, then signals.
// Without a pending edit it returns at once, so callers need not ask first.
void ProjectSession::finishBackgroundEdit()
{
    if (!backgroundEdit_)
        return;
    // Taking the edit out of the member first ends any recursion: `editDocument` below calls this
    // method again and must find nothing pending. It also lets `done` start a new background edit.
    const std::unique_ptr<BackgroundEdit> pending = std::move(backgroundEdit_);
    // When a change forced the wait, `finished` may still be on its way. Disconnecting stops it
    // from settling a later edit in place of this one.
    pending->watcher->disconnect(this);
    pending->watcher->deleteLater();
    QFuture<PreparedEdit> future = pending->watcher->future();
    future.waitForFinished();
    // The result is moved out and not copied, as it holds a whole document.
    PreparedEdit prepared = future.takeResult();
    QString error;
    bool committed = false;
    // If the snapshot was taken at revision 10 and the session is now at 12, the prepared document
    // lacks the later change, and committing it would undo that change silently. If editing is no
    // longer allowed, `editDocument` refuses and supplies the reason.
    if (revision_ != pending->revision || !ensureEditable()) {
        // The document changed meanwhile: the edit is made (or refused) again on the one now current.
        committed = editDocument(pending->label, pending->edit, &error, pending->markCapturedEffectsEdited);
    } else if (prepared.failure) {
        error = *prepared.failure;
    } else {
        committed = commitEdited(pending->label, std::move(*prepared.document), &error, &prepared.sizes);
    }
    if (pending->done)
        pending->done(committed, error);
    Q_EMIT backgroundEditFinished();
}

// Refuses only while a peer's project is shown read-only. Once `editPeerDocument` has been called
// the same project counts as editable.
bool ProjectSession::ensureEditable(QString* error) const
{
    if (inPeerMode()) {
        writeError(error, QString::fromUtf8(kPeerModeMessage));
        return false;
    }
    return true;
}

// Runs `edit` before returning, on the caller's thread, so the edits below may capture their
// locals by reference. A refusal, a failed check and an exception all leave `document_` and the
// history as they were.
bool ProjectSession::editDocument(const QString& label, const DocumentEdit& edit, QString* error,
                                  bool markCapturedEffectsEdited)
{
    // The worker may be using the validation index, and this edit has to build on the pending one.
    // Both need the wait to come before the copy is taken.
    finishBackgroundEdit();
    if (!ensureEditable(error))
        return false;
    std::optional<ProjectDocument> working;
    // The copy is made inside the try block too, so running out of memory is reported like any
    // other failure.
    try {
        working.emplace(document_);
        std::optional<QString> failure;
        if (std::optional<std::string> refused = edit(*working))
            failure = fromUtf8(*refused);
        else
            failure = checkEdited(*working, document_, markCapturedEffectsEdited);
        if (failure) {
            writeError(error, *failure);
            return false;
        }
    } catch (const std::exception& failure) {
        writeError(error, QString::fromUtf8(failure.what()));
        return false;
    }
    return commitEdited(label, std::move(*working), error);
}

// Runs on the worker for a background edit and on the session's thread otherwise, so of the
// session it may touch only `validation_`.
std::optional<QString> ProjectSession::checkEdited(ProjectDocument& working, const ProjectDocument& base,
                                                   bool markCapturedEffectsEdited)
{
    // Ids are given and captures marked before validation, so what is validated is exactly what
    // will be committed.
    validation_.assignMissingLampIds(working);
    if (markCapturedEffectsEdited)
        markEditedCaptures(working, base);
    const std::vector<std::string> messages = validation_.validate(working);
    // Only the first message is reported, even when several rules are broken.
    if (!messages.empty())
        return fromUtf8(messages.front());
    // A disabled profile may hold invalid values; they are refused once an edit leaves it enabled.
    if (working.samplingProfile.enabled && !working.samplingProfile.isValid())
        return QStringLiteral("采样映射参数无效。");
    return std::nullopt;
}

// Expects a copy that has passed `checkEdited`. Whatever can fail comes first, in the try block,
// and the document is exchanged after it, so a failure leaves document and stacks in place.
bool ProjectSession::commitEdited(const QString& label, ProjectDocument working, QString* error,
                                  const HistoryMeasure::Sizes* sizes)
{
    // Commit. The working copy is counted before the former document is let go, so the buffers
    // they share are never walked.
    try {
        // Reserving now means the `push_back` below cannot need memory after the measure has been
        // changed.
        undoStack_.reserve(undoStack_.size() + 1);
        if (sizes)
            history_.addCurrent(working, *sizes);
        else
            history_.addCurrent(working);
        // The former document is entered as an undo entry before it stops being the current one,
        // so its buffers stay counted throughout.
        history_.addUndo(document_);
        history_.removeCurrent(document_);
    } catch (const std::exception& failure) {
        resetHistoryMeasure(); // an allocation failure may have left the measure half done
        writeError(error, QString::fromUtf8(failure.what()));
        return false;
    }
    undoStack_.push_back(ProjectHistoryEntry{std::move(document_), label});
    document_ = std::move(working);
    // The undone steps followed from the former document and no longer fit the new one.
    redoStack_.clear();

    int trimmed = 0;
    // Drops the oldest entries until the history fits. With a budget of 100 bytes and 130 in use,
    // removing an entry that frees 40 leaves 90 and ends the loop. An entry sharing its buffers
    // with others may free little, so the total is read again each time. If one step alone exceeds
    // the budget, the stack ends up empty and that step cannot be undone.
    while (!undoStack_.empty() && history_.historyBytes() > historyBudget_) {
        history_.removeUndo(undoStack_.front().document);
        undoStack_.erase(undoStack_.begin());
        ++trimmed;
    }
    if (trimmed > 0)
        Q_EMIT historyTrimmed(trimmed);
    markModifiedAndSignalChange();
    return true;
}

void ProjectSession::newProject()
{
    if (inPeerMode())
        return;
    // Resetting a copy leaves the open project whole if the reset throws.
    ProjectDocument fresh = document_;
    fresh.resetToNew();
    replaceProject(std::move(fresh), QJsonObject(), QString(), QString(), false, false);
    Q_EMIT projectReplaced();
    Q_EMIT documentChanged();
    Q_EMIT stateChanged();
}

// Moves the newest undo entry into `document_` and the current document onto the redo stack, under
// the same label. Redo entries are not counted in the history measure, so the outgoing document is
// only removed from it.
bool ProjectSession::undo(QString* error)
{
    finishBackgroundEdit();
    if (!ensureEditable(error))
        return false;
    if (undoStack_.empty()) {
        writeError(error, QStringLiteral("没有可撤销的操作。"));
        return false;
    }
    try {
        ProjectHistoryEntry& entry = undoStack_.back();
        redoStack_.reserve(redoStack_.size() + 1);
        // The entry is added as current before it is removed as undo, so buffers do not drop out
        // of the count in between.
        history_.addCurrent(entry.document);
        history_.removeUndo(entry.document);
        history_.removeCurrent(document_);
        redoStack_.push_back(ProjectHistoryEntry{std::move(document_), entry.label});
        document_ = std::move(entry.document);
        undoStack_.pop_back();
    } catch (const std::exception& failure) {
        resetHistoryMeasure();
        writeError(error, QString::fromUtf8(failure.what()));
        return false;
    }
    markModifiedAndSignalChange();
    return true;
}

// The reverse of `undo`. Here the outgoing document returns to the undo stack and is therefore
// counted as an undo entry.
bool ProjectSession::redo(QString* error)
{
    finishBackgroundEdit();
    if (!ensureEditable(error))
        return false;
    if (redoStack_.empty()) {
        writeError(error, QStringLiteral("没有可重做的操作。"));
        return false;
    }
    try {
        ProjectHistoryEntry& entry = redoStack_.back();
        undoStack_.reserve(undoStack_.size() + 1);
        history_.addCurrent(entry.document);
        history_.addUndo(document_);
        history_.removeCurrent(document_);
        undoStack_.push_back(ProjectHistoryEntry{std::move(document_), entry.label});
        document_ = std::move(entry.document);
        redoStack_.pop_back();
    } catch (const std::exception& failure) {
        resetHistoryMeasure();
        writeError(error, QString::fromUtf8(failure.what()));
        return false;
    }
    markModifiedAndSignalChange();
    return true;
}

// Ends each commit, undo and redo; call it once `document_` and both stacks are final, since
// receivers may read them. The first `stateChanged` goes out only when the flag turns on, before
// the revision moves; the last goes out either way.
void ProjectSession::markModifiedAndSignalChange()
{
    if (!modified_) {
        modified_ = true;
        Q_EMIT stateChanged();
    }
    Q_EMIT documentChanged();
    Q_EMIT timelineChanged();
    Q_EMIT stateChanged();
}

void ProjectSession::setModified(bool modified)
{
    if (modified_ == modified)
        return;
    modified_ = modified;
    Q_EMIT stateChanged();
}

// Throws `std::invalid_argument` for an invalid document, before anything of the session is
// replaced. Callers must be ready for that, as there is no error text to read here.
void ProjectSession::adoptPeerDocument(ProjectDocument document)
{
    finishBackgroundEdit();
    const std::vector<std::string> messages = document.validate();
    if (!messages.empty())
        throw std::invalid_argument(messages.front());
    // Only the first peer document sets the local project aside. A later one replaces the shown
    // document and must not overwrite the stash, which would then hold peer work in place of the
    // local project.
    if (!peerStash_) {
        peerStash_ = ProjectSessionStash{document_,       metadata_,       projectPath_,     sourcePath_,
                                         cloudAccountKey_, cloudAssetId_,  cloudProjectName_, frameClipboard_,
                                         undoStack_,       redoStack_,     modified_,         converted_};
    }
    // Each newly adopted document is read-only again, even if the one before it had been opened
    // for editing.
    editingPeerDocument_ = false;
    document_ = std::move(document);
    undoStack_.clear();
    redoStack_.clear();
    frameClipboard_.clear();
    projectPath_.clear();
    sourcePath_.clear();
    clearCloudLinkSilently();
    metadata_ = QJsonObject();
    modified_ = true;
    converted_ = false;
    // Must follow the exchange of document and stacks, because it counts them as they are now.
    resetHistoryMeasure();
    Q_EMIT projectReplaced();
    Q_EMIT documentChanged();
    Q_EMIT timelineChanged();
    Q_EMIT stateChanged();
}

// Brings back the whole stash, with history, clipboard, paths and cloud link. The revision is not
// turned back: it moves on, so results of work begun on the peer's document do not match by
// accident.
void ProjectSession::restoreLocalDocument()
{
    finishBackgroundEdit();
    if (!peerStash_)
        return;
    ProjectSessionStash stash = std::move(*peerStash_);
    // The stash is emptied before the signals, so receivers already see the session out of peer
    // mode.
    peerStash_.reset();
    editingPeerDocument_ = false;
    document_ = std::move(stash.document);
    metadata_ = std::move(stash.metadata);
    projectPath_ = std::move(stash.projectPath);
    sourcePath_ = std::move(stash.sourcePath);
    cloudAccountKey_ = std::move(stash.cloudAccountKey);
    cloudAssetId_ = std::move(stash.cloudAssetId);
    cloudProjectName_ = std::move(stash.cloudProjectName);
    frameClipboard_ = std::move(stash.frameClipboard);
    undoStack_ = std::move(stash.undoStack);
    redoStack_ = std::move(stash.redoStack);
    modified_ = stash.modified;
    converted_ = stash.converted;
    resetHistoryMeasure();
    Q_EMIT projectReplaced();
    Q_EMIT documentChanged();
    Q_EMIT timelineChanged();
    Q_EMIT stateChanged();
}

// The document itself stays the same, so only `stateChanged` is sent and the revision does not
// move.
void ProjectSession::keepPeerDocument()
{
    if (!peerStash_)
        return;
    peerStash_.reset();
    editingPeerDocument_ = false;
    Q_EMIT stateChanged();
}

// Editing opens while the stash stays: `inPeerMode` turns false, but `keepsLocalProjectAside`
// remains true.
void ProjectSession::editPeerDocument()
{
    if (!inPeerMode())
        return;
    editingPeerDocument_ = true;
    Q_EMIT stateChanged();
}

void ProjectSession::matchLocalModifiedState()
{
    if (peerStash_)
        setModified(peerStash_->modified);
}

// Sends no signal of its own and so leaves `revision_` alone. The caller must emit
// `documentChanged` afterwards, as `newProject` does, or work begun on the former project would
// still count as current.
void ProjectSession::replaceProject(ProjectDocument document, QJsonObject metadata, QString projectPath,
                                    QString sourcePath, bool modified, bool converted)
{
    // The pending edit is committed to the outgoing project and goes with it, so its `done` still
    // hears an outcome.
    finishBackgroundEdit();
    document_ = std::move(document);
    metadata_ = std::move(metadata);
    projectPath_ = std::move(projectPath);
    sourcePath_ = std::move(sourcePath);
    clearCloudLinkSilently();
    frameClipboard_.clear();
    undoStack_.clear();
    redoStack_.clear();
    modified_ = modified;
    converted_ = converted;
    resetHistoryMeasure();
    validation_.clear(); // it keeps the former project's parts alive
}

// Sends no signal; `adoptCloudSave` emits `stateChanged` after it.
void ProjectSession::setCloudLink(const QString& accountKey, const QString& assetId, const QString& projectName)
{
    cloudAccountKey_ = accountKey;
    cloudAssetId_ = assetId;
    cloudProjectName_ = projectName;
}

bool ProjectSession::adoptCloudSave(const QString& accountKey, const QString& assetId, const QString& projectName,
                                    std::uint64_t revision)
{
    // A save of the snapshot at revision 12 is turned down once an edit has moved the session to
    // 14. The modified flag then stays, since the cloud copy lacks that edit.
    if (revision != revision_ || accountKey.isEmpty() || assetId.isEmpty() || projectName.isEmpty())
        return false;
    setCloudLink(accountKey, assetId, projectName);
    setModified(false);
    // `setModified` is silent when the project was already unmodified, but the link has changed
    // even then.
    Q_EMIT stateChanged();
    return true;
}

void ProjectSession::clearCloudLink()
{
    clearCloudLinkSilently();
    Q_EMIT stateChanged();
}

// For callers that replace more than the link and announce the whole change themselves.
void ProjectSession::clearCloudLinkSilently()
{
    cloudAccountKey_.clear();
    cloudAssetId_.clear();
    cloudProjectName_.clear();
}

// --- history measure -------------------------------------------------------------------------

void ProjectSession::resetHistoryMeasure()
{
    history_.clear();
    history_.addCurrent(document_);
    for (const ProjectHistoryEntry& entry : undoStack_)
        history_.addUndo(entry.document);
    // The index would otherwise keep the former project's lines alive until the next edit.
    validation_.clear();
}

// Collects pointers to the entries, so no document is copied; they are used only within this call.
std::uint64_t ProjectSession::measureHistoryBytes() const
{
    std::vector<const ProjectDocument*> undo;
    undo.reserve(undoStack_.size());
    for (const ProjectHistoryEntry& entry : undoStack_)
        undo.push_back(&entry.document);
    return HistoryMeasure::measure(document_, undo);
}

// --- frame clipboard and timeline commands ---------------------------------------------------

bool ProjectSession::copyFrames(int effectIndex, int first, int last, QString* error)
{
    if (effectIndex < 0 || first < 0 || last < first
        || static_cast<std::size_t>(effectIndex) >= document_.effects.size()) {
        writeError(error, QStringLiteral("Frame selection is invalid."));
        return false;
    }
    const auto& frames = document_.effects[static_cast<std::size_t>(effectIndex)].frames;
    if (static_cast<std::size_t>(last) >= frames.size()) {
        writeError(error, QStringLiteral("Frame selection is out of range."));
        return false;
    }
    // `last` is included: first 2 and last 4 copy the three frames 2, 3 and 4. A refused copy
    // keeps the former clipboard.
    frameClipboard_.assign(frames.begin() + first, frames.begin() + last + 1);
    return true;
}

bool ProjectSession::pasteFrames(int effectIndex, int position, QString* error)
{
    // Negative values must go before the casts, which would turn -1 into a huge unsigned index.
    // Upper limits are not tested here, because a pending background edit may still change the
    // document before this one runs.
    if (effectIndex < 0 || position < 0) {
        writeError(error, QStringLiteral("Frame insertion position is invalid."));
        return false;
    }
    // A copy, because `editDocument` may first settle a background edit whose `done` or receivers
    // could change the clipboard.
    const std::vector<AnimationFrame> clipboard = frameClipboard_;
    return editDocument(QStringLiteral("粘贴帧"), [&](ProjectDocument& doc) {
        return doc.insertFrames(static_cast<std::uint64_t>(effectIndex), static_cast<std::uint64_t>(position),
                                clipboard);
    }, error);
}

bool ProjectSession::deleteFrameRange(int effectIndex, int first, int last, QString* error)
{
    if (effectIndex < 0 || first < 0 || last < first) {
        writeError(error, QStringLiteral("Frame deletion range is invalid."));
        return false;
    }
    return editDocument(QStringLiteral("删除帧范围"), [&](ProjectDocument& doc) {
        return doc.deleteFrameRange(static_cast<std::uint64_t>(effectIndex), static_cast<std::uint64_t>(first),
                                    static_cast<std::uint64_t>(last));
    }, error);
}

// `copies` must be at least 1.
bool ProjectSession::duplicateFrameRange(int effectIndex, int first, int last, int copies, QString* error)
{
    if (effectIndex < 0 || first < 0 || last < first || copies < 1) {
        writeError(error, QStringLiteral("Frame duplicate request is invalid."));
        return false;
    }
    return editDocument(QStringLiteral("复制帧范围"), [&](ProjectDocument& doc) {
        return doc.duplicateFrameRange(static_cast<std::uint64_t>(effectIndex), static_cast<std::uint64_t>(first),
                                       static_cast<std::uint64_t>(last), static_cast<std::uint64_t>(copies));
    }, error);
}

bool ProjectSession::setFrameDuration(int effectIndex, int frameIndex, int durationMs, QString* error)
{
    return editDocument(QStringLiteral("修改帧时长"), [&](ProjectDocument& doc) -> std::optional<std::string> {
        const auto e = static_cast<std::uint64_t>(static_cast<std::uint32_t>(effectIndex));
        const auto f = static_cast<std::uint64_t>(static_cast<std::uint32_t>(frameIndex));
        // The sign is tested first, as the casts have already turned -1 into 4294967295. The
        // effect index is then checked before it is used to reach that effect's frames.
        if (effectIndex < 0 || frameIndex < 0 || e >= doc.effects.size() || f >= doc.effects[e].frames.size())
            return "Frame index is out of range.";
        // Both limits are allowed values: 1 and `kMaxFrameDurationMs` pass.
        if (durationMs < 1 || durationMs > kMaxFrameDurationMs)
            return "Frame duration must be between 1 and 60,000 milliseconds.";
        doc.effects[e].frames[f].durationMs = durationMs;
        return std::nullopt;
    }, error);
}

bool ProjectSession::captureFrame(int effectIndex, int durationMs, QString* error)
{
    if (effectIndex < 0) {
        writeError(error, QStringLiteral("Select an effect before capturing a frame."));
        return false;
    }
    return editDocument(QStringLiteral("采集当前帧"), [&](ProjectDocument& doc) {
        return doc.captureFrame(static_cast<std::uint64_t>(effectIndex), durationMs);
    }, error);
}

bool ProjectSession::addEffect(const QString& name, QString* error)
{
    const std::string trimmed = trimmedUtf8(name);
    return editDocument(QStringLiteral("增加花样"), [&](ProjectDocument& doc) { return doc.addEffect(trimmed); },
                        error);
}

bool ProjectSession::removeEffect(int effectIndex, QString* error)
{
    // The index is judged inside the edit, after any pending edit has been committed and after the
    // peer-mode check.
    return editDocument(QStringLiteral("删除花样"), [&](ProjectDocument& doc) -> std::optional<std::string> {
        if (effectIndex < 0)
            return "Effect index is out of range.";
        return doc.removeEffect(static_cast<std::uint64_t>(effectIndex));
    }, error);
}

bool ProjectSession::replaceWithGrid(int rows, int columns, double spacing, double radius, QString* error)
{
    return editDocument(QStringLiteral("生成矩阵"), [&](ProjectDocument& doc) {
        return doc.replaceWithGrid(rows, columns, spacing, radius);
    }, error);
}

// Appends to an existing effect, or makes a new one called `name` when `effectIndex` names none,
// as -1 does. The name is ignored when frames are appended.
bool ProjectSession::appendGeneratedFrames(int effectIndex, const QString& name, std::vector<AnimationFrame> frames,
                                           std::uint64_t expectedRevision, QString* error)
{
    // The frames are released whatever the outcome.
    std::vector<AnimationFrame> consumed = std::move(frames);
    if (expectedRevision != revision_) {
        writeError(error, QStringLiteral("工程在采集期间改变，没有提交任何帧。"));
        return false;
    }
    const std::string trimmed = trimmedUtf8(name);
    return editDocument(QStringLiteral("采集动画"), [&](ProjectDocument& doc) {
        // With an effect of five frames, the new ones are inserted at position 5, behind the last.
        if (effectIndex >= 0 && static_cast<std::size_t>(effectIndex) < doc.effects.size()) {
            const auto e = static_cast<std::uint64_t>(effectIndex);
            return doc.insertFrames(e, doc.effects[e].frames.size(), consumed);
        }
        return doc.addGeneratedEffect(trimmed, std::move(consumed));
    }, error);
}

// Stores captured frames with their source, either as a new effect, for `targetEffectId` 0, or in
// place of the frames of the effect with that id.
bool ProjectSession::commitAnimationCapture(const QString& name, std::vector<AnimationFrame> frames,
                                            AnimationCaptureSource source, std::uint64_t targetEffectId,
                                            std::uint64_t expectedRevision, QString* error)
{
    std::vector<AnimationFrame> consumed = std::move(frames);
    if (expectedRevision != revision_) {
        writeError(error, QStringLiteral("工程在采集期间已改变，旧结果保持不变。请重新采集。"));
        return false;
    }
    const QByteArray nameBytes = name.toUtf8();
    const std::string effectName(nameBytes.constData(), static_cast<std::size_t>(nameBytes.size()));
    const DocumentEdit edit = [&](ProjectDocument& working) -> std::optional<std::string> {
        AnimationAuthoring& authoring = working.editableAnimationAuthoring();
        // The composition must still exist at the captured revision; otherwise the frames would be
        // recorded as coming from a source they no longer match.
        const AnimationComposition* composition = findAnimationComposition(authoring, source.compositionId);
        if (!composition || composition->revision != source.revision)
            return "Animation source changed during capture.";
        if (targetEffectId == 0) {
            if (auto failure = working.addGeneratedEffect(effectName, std::move(consumed)))
                return failure;
            working.effects.back().animationSource = source;
            return std::nullopt;
        }
        TimelineEffect* target = nullptr;
        for (TimelineEffect& effect : working.effects)
            if (effect.id == targetEffectId)
                target = &effect;
        if (!target)
            return "The target effect no longer exists.";

        // The frame checks of a generated effect, applied to the captured frames alone.
        ProjectDocument trial = working;
        // Only the trial copy loses its effects, and it receives a copy of the frames, as
        // `consumed` is still needed below.
        trial.effects.clear();
        if (auto failure = trial.addGeneratedEffect(effectName, consumed))
            return failure;

        // New ids start above the highest in the whole document, the frames about to be replaced
        // included, so no id is used again. If the highest is 41, three frames get 42, 43 and 44.
        std::uint64_t next = 1;
        for (const TimelineEffect& effect : working.effects) {
            for (const AnimationFrame& frame : effect.frames) {
                if (frame.id == std::numeric_limits<std::uint64_t>::max())
                    return "Frame identity exhausted.";
                next = std::max(next, frame.id + 1);
            }
        }
        for (AnimationFrame& frame : consumed) {
            // `next` is 0 only after wrapping around. If the highest id is one below the maximum,
            // the first frame still gets the maximum and a second one is refused.
            if (next == 0)
                return "Frame identity exhausted.";
            frame.id = next++;
        }
        target->frames = std::move(consumed);
        target->animationSource = source;
        return std::nullopt;
    };
    // The last argument turns off the marking of edited captures: the replaced frames differ from
    // the former ones, and a fresh capture would otherwise be flagged as edited by hand.
    return editDocument(QStringLiteral("动画采集到综合"), edit, error, false);
}

} // namespace orvane
