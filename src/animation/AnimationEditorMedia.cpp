// The media library commands: import, relocate, collect, remove and palette videos. File work runs
// on the global thread pool; a result is committed only when the project did not change meanwhile.

#include "animation/AnimationEditorWidget.h"
#include "animation/AssetList.h"
#include "generation/DirectionalEffectDialog.h"
#include "generation/GeneratedFrames.h"
#include "model/AnimationEditing.h"
#include "model/ProjectSession.h"
#include "model/Prompter.h"

#include <QDialog>
#include <QFile>
#include <QFutureWatcher>
#include <QProgressDialog>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <limits>
#include <utility>

namespace orvane {

namespace {

// The text of whatever a job threw, as its future hands it on.
QString failureText(std::exception_ptr failure)
{
    // Rethrowing is how the type behind an exception_ptr is found. The wrapper has to be caught
    // first: QUnhandledException is itself a std::exception, so the next clause would otherwise
    // take it and show the wrapper's text in place of the real cause.
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const QUnhandledException& wrapped) {
        // QtConcurrent wraps what is not a QException. The wrapped pointer may be null, and then
        // the general text at the end is used.
        if (wrapped.exception())
            return failureText(wrapped.exception());
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
    }
    // Reached by a wrapper that holds nothing and by thrown values that are not a std::exception.
    return unknownJobFailureText();
}

} // namespace

// Runs `job` on the pool and brings its result back to the widget's thread. `handler` gets the
// result only if the job returned one; a thrown failure is shown as a message instead. `ended`
// follows in both cases. A cancelled job still delivers its result, so each handler has to test
// the control itself before it commits anything.
void AnimationEditorWidget::runMediaJob(const QString& label, int maximum, bool trackProgress, bool autoClose,
                                        std::function<AnimationMediaResult(GenerationControl&)> job,
                                        std::function<void(const GenerationControl&, const AnimationMediaResult&)> handler,
                                        std::function<void()> ended)
{
    // Shared by the job, the cancel button, the progress timer and the finished handler, so it
    // lives until the last of them lets go.
    const auto control = std::make_shared<GenerationControl>();
    // jobs_ holds weak references that do not keep a control alive. Dead entries are swept when
    // the next job starts, which keeps the list from growing.
    std::erase_if(jobs_, [](const std::weak_ptr<GenerationControl>& entry) { return entry.expired(); });
    jobs_.push_back(control);

    auto* watcher = new QFutureWatcher<AnimationMediaResult>(this);
    auto* dialog = new QProgressDialog(label, uiText("取消", "Cancel"), 0, maximum, this);
    dialog->setObjectName(QStringLiteral("AnimationMediaProgress"));
    dialog->setWindowModality(Qt::WindowModal);
    // Shows the dialog at once rather than after Qt's default delay.
    dialog->setMinimumDuration(0);
    // With auto close on, the dialog hides when its value reaches the maximum, which can be before
    // the job has returned.
    dialog->setAutoClose(autoClose);
    // This only raises a flag. The job has to look at it and return by itself, and the watcher
    // waits for that.
    connect(dialog, &QProgressDialog::canceled, this, [control] { control->cancelled.exchange(true); });
    if (trackProgress) {
        // The timer polls the shared control, so the pool thread has no need to touch a widget. As
        // a child of the dialog it ends with it.
        auto* timer = new QTimer(dialog);
        timer->setInterval(100);
        connect(timer, &QTimer::timeout, dialog, [dialog, control] { dialog->setValue(control->progress.load()); });
        timer->start();
    }
    // With `this` as the context, neither callback runs once the widget is gone.
    connect(watcher, &QFutureWatcher<AnimationMediaResult>::finished, this,
            [this, watcher, dialog, control, handler = std::move(handler), ended = std::move(ended)] {
                std::optional<AnimationMediaResult> result;
                QString failure;
                try {
                    // result() rethrows whatever the job threw, which leaves the optional empty
                    // and sends the code below to the failure message.
                    result = watcher->result();
                } catch (...) {
                    failure = failureText(std::current_exception());
                }
                watcher->deleteLater();
                // The dialog is window modal, so it leaves before the handler runs and may open a
                // message of its own.
                dialog->hide();
                // Deletion is deferred because setValue on a modal dialog processes events, so
                // this handler can run from inside the timer's call on the same dialog.
                dialog->deleteLater();
                if (result)
                    guarded([&] { handler(*control, *result); });
                else
                    showMessage(failure);
                // A guarded call of its own, apart from the handler's, made after success,
                // cancellation and failure alike.
                if (ended)
                    guarded(ended);
            });
    // The future is set only after finished is connected; a job that ends very quickly could
    // otherwise finish unnoticed.
    watcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(),
                                         [control, job = std::move(job)] { return job(*control); }));
    dialog->show();
}

// Finds the row by the asset id stored in it, not by its text. If no row has the id, the selection
// stays as it was, so the list must already contain the asset when this is called.
void AnimationEditorWidget::selectMediaRow(const std::string& assetId)
{
    const QString id = QString::fromStdString(assetId);
    for (int row = 0; row < assetList_->count(); ++row) {
        QListWidgetItem* item = assetList_->item(row);
        if (item->data(AssetList::kAssetIdRole).toString() == id) {
            assetList_->setCurrentItem(item);
            assetList_->scrollToItem(item);
            return;
        }
    }
}

// Reads the files on the pool, adds the new ones to the library in one edit and then either makes
// a layer of each or selects the first in the list. A negative `startUs` stands for the playhead
// at the time of the call. `ended` is also run on the early returns, so a caller may rely on it
// for a follow-up step even when nothing was imported.
void AnimationEditorWidget::importFiles(const QStringList& paths, bool createLayers, qint64 startUs,
                                        std::function<void()> ended, bool readAgainWhenChanged)
{
    if (paths.isEmpty()) {
        if (ended)
            ended();
        return;
    }
    // Playback stops before the playhead is read as the start time below.
    pausePlayback();
    if (!environment_.inspectMedia) {
        showMessage(QString::fromUtf8(kAnimationNotAvailableText));
        if (ended)
            ended();
        return;
    }
    // Copies, because the job reads the library on another thread while the project stays in use
    // here. The composition id and the revision record the state that the result will be committed
    // against.
    const std::vector<AnimationMediaAsset> library = authoring().assets;
    const std::string compositionId = currentCompositionId_;
    const std::uint64_t revision = session_->revision();
    const std::int64_t start = startUs < 0 ? playheadUs_ : startUs;
    // The function is copied too, so that the job does not reach into this widget from the pool.
    auto inspect = environment_.inspectMedia;
    // Held here so that a reading done again takes it along and it runs once, at the very end.
    const auto pendingEnd = std::make_shared<std::function<void()>>(std::move(ended));
    runMediaJob(
        uiText("读取素材…", "Reading media…"), 0, false, true,
        [inspect, paths, library](GenerationControl& control) { return inspect(paths, library, control); },
        [this, paths, createLayers, startUs, readAgainWhenChanged, pendingEnd, compositionId, revision,
         start](const GenerationControl& control, const AnimationMediaResult& result) {
            // Nothing is added on cancel, but the end callback still runs, since runMediaJob calls
            // it separately.
            if (control.isCancelled())
                return;
            if (!result.error.isEmpty()) {
                showMessage(result.error);
                return;
            }
            if (session_->revision() != revision) {
                // The entries were made against the library as it was.
                if (readAgainWhenChanged) {
                    // Taking the callback out leaves an empty one behind, so the end of this job
                    // finds nothing to run and the new reading carries it. `startUs` is passed on
                    // rather than `start`, so a negative value takes the playhead afresh. The flag
                    // stays true, and the reading repeats for as long as the revision differs each
                    // time it ends.
                    importFiles(paths, createLayers, startUs, std::exchange(*pendingEnd, {}), true);
                    return;
                }
                showMessage(uiText("工程在导入期间已改变，请重新导入。", "The project changed during import. Import again."));
                return;
            }
            std::vector<std::string> noted;
            std::string createdId;
            const std::string createdName = uiText("动画 ", "Animation ").toStdString();
            QString error;
            const bool done = editDocument(
                uiText("导入动画素材", "Import animation media"),
                [&](ProjectDocument& document) -> std::optional<std::string> {
                    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
                    // Lists filled inside the edit are cleared first, so running the function
                    // again would give the same outcome instead of doubled ids.
                    noted.clear();
                    for (const AnimationMediaAsset& asset : result.assets) {
                        // A file whose id is already in the library is not added twice, but it is
                        // still noted, so it gets its layer or is selected like a new one.
                        if (!findAnimationAsset(authoring, asset.id))
                            authoring.assets.push_back(asset);
                        noted.push_back(asset.id);
                    }
                    createdId.clear();
                    // A composition is made only when layers are wanted and the one current at the
                    // start is not in the project, which includes an empty id.
                    if (createLayers && !findAnimationComposition(authoring, compositionId)) {
                        AnimationComposition composition;
                        composition.id = newAnimationId();
                        // The number counts the compositions before this one is added: with two in
                        // the project the new one ends in 3. It is a count, not a check for a free
                        // name.
                        composition.name = createdName + std::to_string(authoring.compositions.size() + 1);
                        // Remembered before the move below empties the object.
                        createdId = composition.id;
                        authoring.compositions.push_back(std::move(composition));
                    }
                    return std::nullopt;
                },
                &error);
            if (!done) {
                showMessage(error);
                return;
            }
            // The layers go to the new composition, or to the one that was current when the import
            // began even if another has been selected since.
            if (!createdId.empty())
                selectComposition(createdId);
            else if (createLayers && !compositionId.empty())
                selectComposition(compositionId);
            // Puts the playhead back to the time noted at the start, wherever it stands now.
            playheadUs_ = start;
            if (createLayers) {
                // Layers are added after the import edit, one call for each noted asset in the
                // order of the result.
                for (const std::string& id : noted)
                    addAssetLayer(id);
                return;
            }
            // Without layers the library page comes forward. The views are synchronised before a
            // row is selected, because selectMediaRow can only find rows that the list already
            // has.
            refreshPropertyPanel();
            syncViews();
            sideStack_->setCurrentIndex(0);
            if (!noted.empty())
                selectMediaRow(noted.front());
            assetList_->setFocus();
            const QString count = QString::number(noted.size());
            showActionMessage(english_ ? QStringLiteral("Imported into media library: ") + count
                                             + QStringLiteral(" item(s). Double-click or drag to the canvas to create layers.")
                                       : QStringLiteral("已导入素材库：") + count + QStringLiteral(" 项。双击或拖入画布建立图层。"));
        },
        [pendingEnd] {
            // The callback is emptied before it is called, so it cannot run a second time. After a
            // repeated reading it is already empty here.
            if (*pendingEnd)
                std::exchange(*pendingEnd, {})();
        });
}

// Puts another file behind an existing asset. The chosen file is read like an import, but the
// entry keeps its id and name, so every layer that refers to it goes on working without being
// edited.
void AnimationEditorWidget::relocateAsset()
{
    const QListWidgetItem* item = assetList_->currentItem();
    if (!item)
        return;
    // The id is copied before the file dialog, which runs an event loop in which the row could
    // disappear. The asset is therefore looked up only after the dialog closes.
    const std::string assetId = item->data(AssetList::kAssetIdRole).toString().toStdString();
    const QString path = prompter().openFileName(this, uiText("重定位素材", "Relocate media"), QString(), QString());
    if (path.isEmpty())
        return;
    const AnimationMediaAsset* stored = findAnimationAsset(authoring(), assetId);
    if (!stored)
        return;
    if (!environment_.inspectMedia) {
        showMessage(QString::fromUtf8(kAnimationNotAvailableText));
        return;
    }
    // A copy, since `stored` points into the document and the handler runs much later.
    const AnimationMediaAsset old = *stored;
    const std::uint64_t revision = session_->revision();
    auto inspect = environment_.inspectMedia;
    // Unlike importFiles, this hands over an empty library, so the new entry does not depend on
    // the entries already there. The maximum of 0 gives a busy bar without a percentage.
    runMediaJob(
        uiText("读取素材…", "Reading media…"), 0, false, true,
        [inspect, path](GenerationControl& control) { return inspect({path}, {}, control); },
        [this, old, revision](const GenerationControl& control, const AnimationMediaResult& result) {
            if (control.isCancelled())
                return;
            if (!result.error.isEmpty()) {
                showMessage(result.error);
                return;
            }
            // Exactly one asset must come back, because it is copied over exactly one id. An
            // unexpected count shares the message for a changed project.
            if (result.assets.size() != 1 || session_->revision() != revision) {
                showMessage(uiText("工程已改变，请重新定位。", "Project changed. Relocate again."));
                return;
            }
            AnimationMediaAsset replacement = result.assets.front();
            // Layers carry a kind of their own that is not changed here, so a sound layer, for
            // one, must not end up with a picture behind it.
            if (replacement.kind != old.kind) {
                showMessage(uiText("替换素材类型必须一致。", "Replacement media must have the same type."));
                return;
            }
            // The old id keeps the assetId of each layer valid, and the old name keeps the label
            // shown to the user. Everything else comes from the new file.
            replacement.id = old.id;
            replacement.name = old.name;
            QString error;
            const bool done = editDocument(
                uiText("重定位动画素材", "Relocate animation media"),
                [&](ProjectDocument& document) -> std::optional<std::string> {
                    AnimationAuthoring& authoring = document.editableAnimationAuthoring();
                    for (AnimationMediaAsset& asset : authoring.assets)
                        if (asset.id == replacement.id)
                            asset = replacement;
                    // The layers themselves stay the same, so the composition's revision is what
                    // shows that its content changed. It goes up by one for each composition that
                    // uses the asset, even where three layers share it.
                    for (AnimationComposition& composition : authoring.compositions) {
                        const bool uses = std::any_of(composition.layers.begin(), composition.layers.end(),
                                                      [&](const AnimationLayer& layer) { return layer.assetId == old.id; });
                        if (!uses)
                            continue;
                        // One more step would wrap the counter to 0 and make new content look old.
                        // Returning a text makes the edit fail with it.
                        if (composition.revision == std::numeric_limits<std::uint64_t>::max())
                            return "Animation revision exhausted.";
                        ++composition.revision;
                    }
                    return std::nullopt;
                },
                &error);
            if (!done)
                showMessage(error);
        });
}

// Passes the whole library with a target folder to the collector and, once that succeeds,
// exchanges the entries for the returned ones in a single edit. References change only in that
// last step, so a cancel or an error before it leaves the project pointing at the original files.
void AnimationEditorWidget::collectAssets()
{
    const std::vector<AnimationMediaAsset> assets = authoring().assets;
    if (assets.empty())
        return;
    const QString folder = prompter().existingDirectory(this, uiText("收集素材到目录", "Collect media into folder"), QString());
    if (folder.isEmpty())
        return;
    if (!environment_.collectMedia) {
        showMessage(QString::fromUtf8(kAnimationNotAvailableText));
        return;
    }
    const std::uint64_t revision = session_->revision();
    auto collect = environment_.collectMedia;
    // The maximum is the number of assets, so with 20 of them the bar runs from 0 to 20. This fits
    // only while the collector reports progress in assets.
    runMediaJob(
        uiText("收集素材…", "Collecting media…"), static_cast<int>(assets.size()), true, true,
        [collect, assets, folder](GenerationControl& control) { return collect(assets, folder, control); },
        [this, revision](const GenerationControl& control, const AnimationMediaResult& result) {
            // Finished copies are left in place here, whereas a cancelled palette video has its
            // files deleted.
            if (control.isCancelled()) {
                showMessage(uiText("已取消；工程仍引用原素材。已复制的文件保留在目标目录。",
                                   "Canceled. The project still references the original media; completed copies "
                                   "remain in the destination."));
                return;
            }
            if (!result.error.isEmpty()) {
                showMessage(result.error);
                return;
            }
            if (session_->revision() != revision) {
                showMessage(uiText("工程已改变，未修改素材引用。复制文件保留在目标目录。",
                                   "Project changed. References are unchanged; copies remain in the destination."));
                return;
            }
            QString error;
            if (!editDocument(
                    uiText("收集动画素材", "Collect animation media"),
                    [&result](ProjectDocument& document) -> std::optional<std::string> {
                        replaceAnimationAssets(document.editableAnimationAuthoring(), result.assets);
                        return std::nullopt;
                    },
                    &error)) {
                showMessage(error);
                return;
            }
            showMessage(uiText("素材已收集。保存工程后可连同素材目录迁移。",
                               "Media collected. Save the project and move it together with the media folder."));
        });
}

// Drops the selected entry from the library; nothing here deletes the media file itself. It
// refuses while a layer still uses the asset, because that layer would be left with an id that
// leads nowhere.
void AnimationEditorWidget::removeAsset()
{
    const QListWidgetItem* item = assetList_->currentItem();
    if (!item)
        return;
    const std::string assetId = item->data(AssetList::kAssetIdRole).toString().toStdString();
    // Looks through every composition, not only the current one, and stops at the first use.
    for (const AnimationComposition& composition : authoring().compositions)
        for (const AnimationLayer& layer : composition.layers)
            if (layer.assetId == assetId) {
                showMessage(uiText("素材仍被图层使用，请先移除对应图层。",
                                   "This media is used by a layer. Remove its layers first."));
                return;
            }
    QString error;
    if (!editDocument(
            uiText("移除素材引用", "Remove media reference"),
            [&assetId](ProjectDocument& document) -> std::optional<std::string> {
                removeAnimationAssets(document.editableAnimationAuthoring(), assetId);
                return std::nullopt;
            },
            &error))
        showMessage(error);
}

// Opens the palette dialog with the recipe kept for the selected video. The outcome is a further
// asset; the selected one stays as it is.
void AnimationEditorWidget::editSelectedPalette()
{
    const QListWidgetItem* item = assetList_->currentItem();
    if (!item)
        return;
    const AnimationMediaAsset* asset =
        findAnimationAsset(authoring(), item->data(AssetList::kAssetIdRole).toString().toStdString());
    if (asset)
        createPaletteVideo(QString::fromStdString(asset->path));
}

// With an empty path the recipe is derived from the project; otherwise it is read from the preset
// belonging to that video. The dialog then edits the recipe, the pool renders it into a new
// folder, and the finished video is appended to the library.
void AnimationEditorWidget::createPaletteVideo(const QString& mediaPath)
{
    pausePlayback();
    if (!environment_.createPaletteVideoRecipe || !environment_.generatePaletteVideo || !environment_.createMediaFolder) {
        showMessage(QString::fromUtf8(kAnimationNotAvailableText));
        return;
    }
    PaletteVideoRecipe recipe;
    QString folder;
    try {
        // The dialog runs its own event loop, so it works on a copy that project changes cannot
        // alter under it.
        const ProjectDocument document = session_->document();
        recipe = mediaPath.isEmpty() ? environment_.createPaletteVideoRecipe(document) : readPaletteVideoPreset(mediaPath);
        DirectionalEffectDialog dialog(document, -1, prompter(), this, true);
        // Checked before loading, so that a bad preset is reported instead of filling the dialog,
        // and checked again after the user has changed it. What either check throws ends in the
        // catch below, before any job has started.
        recipe.validate();
        dialog.loadPaletteVideoRecipe(recipe);
        dialog.updatePaletteVideoPreview();
        if (prompter().runDialog(dialog) != QDialog::Accepted)
            return;
        recipe = dialog.paletteVideoRecipe();
        recipe.validate();
        // The folder is made only after the dialog was accepted and the recipe passed, so backing
        // out leaves no empty folder.
        folder = environment_.createMediaFolder();
    } catch (const std::exception& failure) {
        showMessage(QString::fromUtf8(failure.what()));
        return;
    }
    // Taken after the dialog, so only changes made during rendering count against the result.
    const std::uint64_t revision = session_->revision();
    auto generate = environment_.generatePaletteVideo;
    // Progress is measured in frames. Auto close is off, so the dialog remains after the last
    // frame until the job has really returned.
    runMediaJob(
        uiText("正在生成颜色板视频…", "Generating palette video…"), recipe.frameCount, true, false,
        [generate, recipe, folder](GenerationControl& control) { return generate(recipe, folder, control); },
        [this, revision](const GenerationControl& control, const AnimationMediaResult& result) {
            if (control.isCancelled()) {
                // A cancel can arrive when files already exist. Each listed video is removed
                // together with its preset file, so no stray pair remains.
                for (const AnimationMediaAsset& asset : result.assets) {
                    const QString path = QString::fromStdString(asset.path);
                    QFile::remove(path);
                    QFile::remove(paletteVideoPresetPath(path));
                }
                showMessage(uiText("已取消生成。", "Generation canceled."));
                return;
            }
            if (!result.error.isEmpty()) {
                showMessage(result.error);
                return;
            }
            // The front() calls further down need at least one asset.
            if (result.assets.empty()) {
                showMessage(uiText("未生成视频。", "No video was generated."));
                return;
            }
            // The rendered file is kept and its path shown, so the work is not lost and the video
            // can be imported by hand.
            if (session_->revision() != revision) {
                showMessage(uiText("工程已改变。生成的视频保留在：", "The project changed. The generated video is saved at: ")
                            + QString::fromStdString(result.assets.front().path));
                return;
            }
            QString error;
            if (!editDocument(
                    uiText("颜色板视频加入素材库", "Add palette video to media library"),
                    [&result](ProjectDocument& document) -> std::optional<std::string> {
                        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
                        // Appended without the check for known ids that importFiles makes, since
                        // these assets were just generated.
                        authoring.assets.insert(authoring.assets.end(), result.assets.begin(), result.assets.end());
                        return std::nullopt;
                    },
                    &error)) {
                showMessage(error);
                return;
            }
            sideStack_->setCurrentIndex(0);
            selectMediaRow(result.assets.front().id);
            showActionMessage(uiText("颜色板视频已加入素材库。双击或拖入时间轴使用。",
                                     "Palette video added to the media library. Double-click or drag it onto the timeline."));
        });
}

} // namespace orvane
