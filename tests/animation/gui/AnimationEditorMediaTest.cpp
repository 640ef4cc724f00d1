// The media library commands with a scripted media store: what is committed, what is refused, and
// that nothing is committed after the project changed or a job failed.

#include "../AnimationTestMaterial.h"
#include "EditorFixture.h"
#include "support/WaitFor.h"

#include "animation/AnimationCanvasWidget.h"
#include "animation/AnimationTimelineWidget.h"
#include "animation/AssetList.h"
#include "generation/DirectionalEffectDialog.h"
#include "generation/GeneratedFrames.h"
#include "model/PoolShutdown.h"
#include "output/PaletteVideoGeneration.h"

#include <QFile>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QStackedWidget>
#include <QThread>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace orvane::test {
namespace {

// A store that knows files by their suffix: ".png" is a picture, ".wav" a sound, anything else a
// video; a file already in the library answers with its entry.
AnimationMediaResult scriptedInspection(const QStringList& paths, const std::vector<AnimationMediaAsset>& library)
{
    AnimationMediaResult result;
    for (const QString& path : paths) {
        // Matches by path alone. A known file keeps its stored id, by which an import can tell an
        // entry it already has from a new one.
        const auto known = std::find_if(library.begin(), library.end(),
                                        [&](const AnimationMediaAsset& asset) { return asset.path == path.toStdString(); });
        if (known != library.end()) {
            result.assets.push_back(*known);
            continue;
        }
        // The suffix is compared with its case, so "x.PNG" would count as a video here.
        const AnimationLayerKind kind = path.endsWith(QStringLiteral(".png"))   ? AnimationLayerKind::Image
                                        : path.endsWith(QStringLiteral(".wav")) ? AnimationLayerKind::Audio
                                                                                : AnimationLayerKind::Video;
        // Built from the path, so the same file gets the same id in every run: "/media/new.wav"
        // becomes "id_media_new_wav". Paths that differ only in punctuation would share an id, so
        // test files need distinct names.
        std::string id = "id" + path.toStdString();
        // The cast matters for non-ASCII paths: std::isalnum is undefined for negative values,
        // which a plain char can hold.
        std::replace_if(id.begin(), id.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        AnimationMediaAsset asset = mediaAsset(id, kind, path, 640, 360);
        // The part after the last slash, so "/media/new.wav" is listed as "new.wav".
        asset.name = path.section(QLatin1Char('/'), -1).toStdString();
        result.assets.push_back(asset);
    }
    return result;
}

// Replaces the media store with a scripted one that a test can hold, let go or make fail while the
// editor waits for it. Results arrive later, so tests wait with waitFor for a change in the
// project or the message before they check anything.
class EditorMedia : public EditorFixture {
protected:
    EditorMedia()
    {
        environment.inspectMedia = [this](const QStringList& paths, const std::vector<AnimationMediaAsset>& library,
                                          GenerationControl& control) {
            // Counted before the hold, so a test that sees 1 here knows the job has begun and is
            // still waiting.
            ++inspections;
            // Ends on release or on cancellation. Without the second condition a job cancelled
            // while held would never return.
            while (holdJobs.load() && !control.isCancelled())
                QThread::msleep(2);
            // Checked after the hold and before any result exists, so a failing job hands the
            // editor nothing but the exception.
            if (throwInJob.load())
                throw std::runtime_error("the store broke");
            return scriptedInspection(paths, library);
        };
    }

    // Lamps; "v" (a video) used twice by "c1" and once by "c2", "c3" without it, "i" a picture
    // nobody uses.
    void loadLibrary()
    {
        ProjectDocument document = wideCanvasDocument();
        AnimationAuthoring& authoring = document.editableAnimationAuthoring();
        authoring.assets = {mediaAsset("v", AnimationLayerKind::Video, QStringLiteral("/media/v.mp4"), 640, 360),
                            mediaAsset("i", AnimationLayerKind::Image, QStringLiteral("/media/i.png"), 64, 64)};
        // An invisible user of the video, so that rules about entries in use are tried with layers
        // that do not show.
        AnimationLayer hidden = mediaLayer("l2", AnimationLayerKind::Video, "v");
        hidden.visible = false;
        authoring.compositions = {compositionOf("c1", {mediaLayer("l1", AnimationLayerKind::Video, "v"), hidden}),
                                  compositionOf("c2", {mediaLayer("l3", AnimationLayerKind::Video, "v")}),
                                  compositionOf("c3", {})};
        // Compositions are addressed by position afterwards: composition(0) is "c1",
        // composition(1) is "c2" and composition(2) is "c3".
        load(document);
    }
    void selectAsset(const char* id)
    {
        // Rows are found by the id stored with each item, not by their text. An unknown id leaves
        // the selection as it was, so callers must pass one that is in the library.
        auto* list = find<AssetList>("AnimationAssetLibrary");
        for (int row = 0; row < list->count(); ++row)
            if (list->item(row)->data(AssetList::kAssetIdRole).toString() == QLatin1String(id))
                list->setCurrentRow(row);
    }
    // Returns at once if a message is already there, so it suits only the first message of a test.
    // Later steps wait for the changed project or the exact text instead.
    bool waitForMessage() { return waitFor([this] { return !editor().message().isEmpty(); }); }

    // These are atomic because the job reads and writes them on its worker thread while the test
    // uses them on its own.
    std::atomic<int> inspections{0};
    std::atomic<bool> holdJobs{false};
    std::atomic<bool> throwInJob{false};
};

TEST_F(EditorMedia, ImportAddsNewFilesOnceAndReusesKnownEntries)
{
    loadLibrary();
    const std::size_t steps = undoSteps();
    // One file is already in the library and one is new, so a single import goes through both
    // paths.
    prompter.fileLists.push_back({QStringLiteral("/media/v.mp4"), QStringLiteral("/media/new.wav")});
    find<QToolButton>("AnimationImportMedia")->click();
    ASSERT_TRUE(waitForMessage());
    // The message counts both files, while the library grows only from 2 to 3 entries.
    EXPECT_EQ(editor().message(), QStringLiteral("已导入素材库：2 项。双击或拖入画布建立图层。"));
    ASSERT_EQ(authoring().assets.size(), 3u);
    EXPECT_EQ(authoring().assets[2].kind, AnimationLayerKind::Audio);
    EXPECT_EQ(undoSteps(), steps + 1);
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("导入动画素材"));
    EXPECT_EQ(find<QStackedWidget>("AnimationSideStack")->currentIndex(), 0);
    // The first file of the import becomes the current entry, even though it was known before.
    EXPECT_EQ(find<AssetList>("AnimationAssetLibrary")->currentItem()->data(AssetList::kAssetIdRole).toString(),
              QStringLiteral("v"));
    EXPECT_EQ(prompter.inputs.back(), QStringLiteral("导入素材"));

    // Dropped on the timeline at 4 s: the known file gives a layer too, starting there.
    editor().selectComposition("c3");
    // A drop on the timeline carries a time, which becomes the start of the new layer.
    Q_EMIT editor().findChild<AnimationTimelineWidget*>()->filesDropped({QStringLiteral("/media/v.mp4")}, 4'000'000);
    ASSERT_TRUE(waitFor([&] { return !composition(2).layers.empty(); }));
    // The known file makes a layer of the existing entry "v", so the library keeps its three
    // entries.
    EXPECT_EQ(authoring().assets.size(), 3u);
    EXPECT_EQ(composition(2).layers[0].assetId, "v");
    EXPECT_EQ(composition(2).layers[0].startUs, 4'000'000);
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("添加素材图层"));
}

// The message after an import invites making layers and counts the library: it leaves once a
// layer is made of the entry or the library changes, as any change of the project after it.
TEST_F(EditorMedia, TheImportMessageLeavesOnceTheProjectChangesAfterIt)
{
    const QString imported = QStringLiteral("已导入素材库：1 项。双击或拖入画布建立图层。");
    const struct {
        const char* later;
        std::function<void()> act;
    } cases[] = {
        {"a layer made by a double-click in the library",
         [this] {
             // The entry the import left current is the one double-clicked. The ASSERT returns
             // from this lambda only, not from the test.
             auto* list = find<AssetList>("AnimationAssetLibrary");
             ASSERT_NE(list->currentItem(), nullptr);
             Q_EMIT list->itemDoubleClicked(list->currentItem());
         }},
        {"a second entry dropped onto the canvas",
         [this] {
             Q_EMIT editor().findChild<AnimationCanvasWidget*>()->filesDropped({QStringLiteral("/media/other.png")});
         }},
        {"an undo", [this] { find<QToolButton>("AnimationUndo")->click(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.later);
        loadLibrary();
        editor().selectComposition("c3");
        // Both counts are taken after loading, because the project is loaded again for each case.
        const std::size_t assets = authoring().assets.size();
        const std::size_t steps = undoSteps();
        prompter.fileLists.push_back({QStringLiteral("/media/new.png")});
        find<QToolButton>("AnimationImportMedia")->click();
        // Waits for the library to grow, which shows the import is committed before the later
        // action begins.
        ASSERT_TRUE(waitFor([&] { return authoring().assets.size() == assets + 1; }));
        ASSERT_EQ(editor().message(), imported);
        c.act();
        // The import left the history at steps + 1. A new layer or a second import takes it to
        // steps + 2, an undo back to steps, so "not equal" covers all three cases.
        ASSERT_TRUE(waitFor([&] { return undoSteps() != steps + 1; }));
        EXPECT_EQ(editor().message().toStdString(), "");
    }
}

TEST_F(EditorMedia, DroppingOnTheCanvasOfAnEmptyProjectMakesOneAnimationWithALayerPerFile)
{
    load(wideCanvasDocument());
    editor().setEnglish(true);
    Q_EMIT editor().findChild<AnimationCanvasWidget*>()->filesDropped({QStringLiteral("/a.mp4"), QStringLiteral("/b.png")});
    // Waits for both layers, since the result comes in only after the job has ended.
    ASSERT_TRUE(waitFor([&] { return !authoring().compositions.empty() && composition().layers.size() == 2; }));
    EXPECT_EQ(authoring().compositions.size(), 1u);
    EXPECT_EQ(composition().name, "Animation 1");
    EXPECT_EQ(editor().currentCompositionId(), composition().id);
    // A drop on the canvas has no time of its own, so both layers start at 0 and do not follow one
    // another.
    EXPECT_EQ(composition().layers[0].startUs, 0);
    EXPECT_EQ(composition().layers[1].startUs, 0);
}

TEST_F(EditorMedia, AChangeOfTheProjectDuringImportCommitsNothing)
{
    loadLibrary();
    // Set before the import starts, or the job could finish before the project is changed.
    holdJobs = true;
    editor().importFiles({QStringLiteral("/media/late.mp4")}, false, -1);
    // Makes sure the job is under way, so the edit below falls between its start and its result.
    ASSERT_TRUE(waitFor([&] { return inspections.load() == 1; }));
    editor().selectComposition("c2");
    editor().selectLayer(QStringLiteral("l3"));
    editor().setLayerProperty(0, 5); // any committed edit moves the revision
    holdJobs = false;
    editor().setEnglish(true);
    // Waits for the exact text: a result for a project that has moved on is dropped as a whole and
    // the user is asked to import again.
    ASSERT_TRUE(waitFor([&] { return editor().message() == QStringLiteral("The project changed during import. Import again."); }));
    EXPECT_EQ(authoring().assets.size(), 2u);
}

// The end of the process stops an import still reading its files, with the page still there: the
// end's wait for the workers is not held by the tools an import runs one after the other.
TEST_F(EditorMedia, TheEndOfTheProcessStopsAnImportUnderWay)
{
    loadLibrary();
    holdJobs = true;
    editor().importRecordings({QStringLiteral("/media/left.mp4")});
    ASSERT_TRUE(waitFor([&] { return inspections.load() == 1; }));
    // holdJobs is still true here, so only cancellation can end the job. If the stop did not reach
    // it, the call would run into the time limit and return false.
    EXPECT_TRUE(stopGlobalPoolWork(std::chrono::milliseconds(kTestHangGuardMs))) << "the import held the end";
    holdJobs = false;
    // Delivers whatever the stopped job may have queued for the page, so a late commit would show
    // in the check below.
    QCoreApplication::processEvents();
    EXPECT_EQ(authoring().assets.size(), 2u) << "nothing of the stopped import is taken in";
}

TEST_F(EditorMedia, AJobThatThrowsReportsInTheMessageLineAndCommitsNothing)
{
    loadLibrary();
    throwInJob = true;
    const std::size_t steps = undoSteps();
    editor().importFiles({QStringLiteral("/media/x.mp4")}, true, -1);
    ASSERT_TRUE(waitForMessage());
    // The text of the exception goes to the message line unchanged.
    EXPECT_EQ(editor().message(), QStringLiteral("the store broke"));
    EXPECT_EQ(undoSteps(), steps);

    // The page goes on working.
    throwInJob = false;
    editor().importFiles({QStringLiteral("/media/y.mp4")}, false, -1);
    // Waits for the library and not for a message, because the message of the failed job may still
    // be standing.
    ASSERT_TRUE(waitFor([&] { return authoring().assets.size() == 3; }));
}

TEST_F(EditorMedia, RelocationKeepsTheKindAndStalesEveryUsingAnimationOnce)
{
    loadLibrary();
    selectAsset("v");
    // The scripted store takes ".png" for a picture, while "v" is a video, so the kinds differ and
    // the path stays as it was.
    prompter.files.push_back(QStringLiteral("/elsewhere/v.png"));
    find<QToolButton>("AnimationRelocateAsset")->click();
    ASSERT_TRUE(waitForMessage());
    EXPECT_EQ(editor().message(), QStringLiteral("替换素材类型必须一致。"));
    EXPECT_EQ(authoring().assets[0].path, "/media/v.mp4");

    editor().setEnglish(true);
    prompter.files.push_back(QStringLiteral("/elsewhere/v2.mp4"));
    find<QToolButton>("AnimationRelocateAsset")->click();
    // The refusal is still in the message line, so waiting for any message would return too early;
    // the new path is the sign to wait for.
    ASSERT_TRUE(waitFor([&] { return authoring().assets[0].path == "/elsewhere/v2.mp4"; }));
    // The id stays because layers refer to the entry by it. The name stays too and is not taken
    // from the new file.
    EXPECT_EQ(authoring().assets[0].id, "v");
    EXPECT_EQ(authoring().assets[0].name, "v file");
    EXPECT_EQ(composition(0).revision, 2u); // two layers, one raise
    EXPECT_EQ(composition(1).revision, 2u);
    // "c3" does not use the video, so what it renders is unchanged and its revision stays at 1.
    EXPECT_EQ(composition(2).revision, 1u);
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("Relocate animation media"));
    EXPECT_EQ(prompter.inputs.back(), QStringLiteral("Relocate media"));
}

TEST_F(EditorMedia, RemovingAnEntryStillInUseIsRefused)
{
    loadLibrary();
    selectAsset("v"); // used, even by a hidden layer
    find<QToolButton>("AnimationRemoveAsset")->click();
    EXPECT_EQ(editor().message(), QStringLiteral("素材仍被图层使用，请先移除对应图层。"));
    EXPECT_EQ(authoring().assets.size(), 2u);

    // No layer refers to the picture, so the same button now removes it, as one step that can be
    // undone.
    selectAsset("i");
    find<QToolButton>("AnimationRemoveAsset")->click();
    ASSERT_EQ(authoring().assets.size(), 1u);
    EXPECT_EQ(authoring().assets[0].id, "v");
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("移除素材引用"));
}

TEST_F(EditorMedia, CollectingRefersToTheCopiesOrSaysWhatWasKept)
{
    std::atomic<bool> waitForCancel{false};
    // Copies no files: it only returns the entries with new paths made of the folder and the id,
    // so "v" in "/copies" becomes "/copies/v".
    environment.collectMedia = [&](const std::vector<AnimationMediaAsset>& assets, const QString& folder,
                                   GenerationControl& control) {
        // After a cancel the loop ends, yet a full result is still returned. The editor therefore
        // has to look at the cancellation and not only at whether entries came back.
        while (waitForCancel.load() && !control.isCancelled())
            QThread::msleep(2);
        AnimationMediaResult result{assets, {}};
        for (AnimationMediaAsset& asset : result.assets)
            asset.path = (folder + QLatin1Char('/') + QString::fromStdString(asset.id)).toStdString();
        return result;
    };
    loadLibrary();
    // No folder is queued, which stands for a closed folder dialog: no job starts and the paths
    // stay.
    find<QToolButton>("AnimationCollectAssets")->click(); // no folder chosen
    EXPECT_EQ(authoring().assets[0].path, "/media/v.mp4");

    waitForCancel = true;
    prompter.folders.push_back(QStringLiteral("/copies"));
    find<QToolButton>("AnimationCollectAssets")->click();
    auto* progress = editor().findChild<QProgressDialog*>(QStringLiteral("AnimationMediaProgress"));
    ASSERT_TRUE(progress);
    // One unit of progress for each of the two entries in the library.
    EXPECT_EQ(progress->maximum(), 2);
    Q_EMIT progress->canceled(); // the dialog's Cancel
    ASSERT_TRUE(waitForMessage());
    EXPECT_EQ(editor().message(),
              QStringLiteral("已取消；工程仍引用原素材。已复制的文件保留在目标目录。"));
    EXPECT_EQ(authoring().assets[0].path, "/media/v.mp4");

    waitForCancel = false;
    prompter.folders.push_back(QStringLiteral("/copies"));
    find<QToolButton>("AnimationCollectAssets")->click();
    // The cancel message is still showing, so the wait is for the changed path.
    ASSERT_TRUE(waitFor([&] { return authoring().assets[0].path == "/copies/v"; }));
    EXPECT_EQ(editor().message(), QStringLiteral("素材已收集。保存工程后可连同素材目录迁移。"));
    // Collecting changes where the files lie, not the picture, so the revision stays at 1;
    // relocating an entry raises it.
    EXPECT_EQ(composition(0).revision, 1u);
}

TEST_F(EditorMedia, PaletteVideosJoinTheLibraryOrLeaveNothingWhenCancelled)
{
    QTemporaryDir media;
    std::atomic<bool> waitForCancel{false};
    environment.createPaletteVideoRecipe = createPaletteVideoRecipe;
    environment.createMediaFolder = [&media] { return media.path(); };
    environment.generatePaletteVideo = [&](const PaletteVideoRecipe& recipe, const QString& folder,
                                           GenerationControl& control) {
        const QString path = folder + QStringLiteral("/palette.mp4");
        // Opening for writing creates empty files for the video and its parameters. Both exist
        // before the wait below, so a cancel has something to remove.
        QFile(path).open(QIODevice::WriteOnly);
        QFile(paletteVideoPresetPath(path)).open(QIODevice::WriteOnly);
        while (waitForCancel.load() && !control.isCancelled())
            QThread::msleep(2);
        AnimationMediaAsset asset = mediaAsset("palette", AnimationLayerKind::Video, path, 64, 32);
        asset.name = recipe.name.toStdString();
        return AnimationMediaResult{{asset}, {}};
    };
    int framesShown = 0;
    prompter.dialogAnswer = [&framesShown](QDialog& dialog) {
        // Reads the frame count from the dialog before accepting it, to compare it with the
        // progress range later. The cast is used unchecked, so this answer suits only tests that
        // open this one dialog.
        framesShown = qobject_cast<DirectionalEffectDialog*>(&dialog)->paletteVideoRecipe().frameCount;
        return int(QDialog::Accepted);
    };
    loadLibrary();

    waitForCancel = true;
    find<QToolButton>("AnimationCreatePaletteVideo")->click();
    auto* progress = editor().findChild<QProgressDialog*>(QStringLiteral("AnimationMediaProgress"));
    ASSERT_TRUE(progress);
    // The progress counts frames, so its range must match the recipe the dialog was accepted with.
    EXPECT_EQ(progress->maximum(), framesShown);
    Q_EMIT progress->canceled();
    ASSERT_TRUE(waitForMessage());
    EXPECT_EQ(editor().message(), QStringLiteral("已取消生成。"));
    EXPECT_FALSE(QFile::exists(media.filePath(QStringLiteral("palette.mp4"))));
    // The parameters lie beside the video under its full name plus a suffix; a cancelled run must
    // take this second file away as well.
    EXPECT_FALSE(QFile::exists(media.filePath(QStringLiteral("palette.mp4.orvane-palette.json"))));
    EXPECT_EQ(authoring().assets.size(), 2u);

    waitForCancel = false;
    find<QToolButton>("AnimationCreatePaletteVideo")->click();
    // The second run uses the same folder and file name, and this time the entry is kept as the
    // library's third.
    ASSERT_TRUE(waitFor([&] { return authoring().assets.size() == 3; }));
    EXPECT_EQ(editor().message(), QStringLiteral("颜色板视频已加入素材库。双击或拖入时间轴使用。"));
    EXPECT_EQ(lastUndoLabel(), QStringLiteral("颜色板视频加入素材库"));
    EXPECT_EQ(find<AssetList>("AnimationAssetLibrary")->currentItem()->data(AssetList::kAssetIdRole).toString(),
              QStringLiteral("palette"));

    // Editing a palette video needs its parameters beside it.
    selectAsset("v");
    // "v" was loaded as a plain video with no parameter file next to it, so there is nothing to
    // fill the dialog with.
    find<QToolButton>("AnimationEditPaletteVideo")->click();
    EXPECT_EQ(editor().message(), QStringLiteral("无法读取此视频的颜色板生成参数。"));
}

TEST_F(EditorMedia, TheProgramsMediaStoreReadsPictures)
{
    // Puts the program's own inspection in place of the scripted one from the constructor, so the
    // file is really read.
    environment.inspectMedia = AnimationEditorEnvironment().inspectMedia;
    QTemporaryDir media;
    const QString picture = media.filePath(QStringLiteral("picture.png"));
    // A real picture with unequal sides, so that a swap of width and height would show.
    ASSERT_TRUE(QImage(6, 4, QImage::Format_RGB32).save(picture));
    loadLibrary();
    // The same path twice in one import must give a single entry, so the library grows from 2 to
    // 3.
    editor().importFiles({picture, picture}, false, -1);
    ASSERT_TRUE(waitFor([&] { return authoring().assets.size() == 3; })) << editor().message().toStdString();
    EXPECT_EQ(authoring().assets[2].kind, AnimationLayerKind::Image);
    EXPECT_EQ(authoring().assets[2].width, 6);
    EXPECT_EQ(authoring().assets[2].name, "picture.png");
}

TEST_F(EditorMedia, WithoutAMediaStoreTheCommandsSaySo)
{
    // An empty function stands for a program without a media store. The commands have to test for
    // it, since calling an empty std::function throws.
    environment.inspectMedia = {};
    loadLibrary();
    editor().importFiles({QStringLiteral("/a.mp4")}, false, -1);
    // Checked without waiting, because the refusal comes before any job is started.
    EXPECT_EQ(editor().message(), QStringLiteral("此功能尚未完成迁移。"));
    find<QToolButton>("AnimationCreatePaletteVideo")->click();
    EXPECT_EQ(editor().message(), QStringLiteral("此功能尚未完成迁移。"));
}

} // namespace
} // namespace orvane::test
