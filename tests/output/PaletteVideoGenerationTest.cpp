/*
 * Tests the path from a lamp design to a palette video recipe, and from a recipe to an encoded,
 * registered video file. The recipe tests compare the result with the canvas mapping built from
 * the same document. The generation tests share a fixture with a small recipe, a temporary folder
 * and a control object for progress and cancelling. Most of them replace the global inspector,
 * which is asked about the finished file, to force a result; one leaves it alone to run the real
 * registration.
 */
#include "output/PaletteVideoGeneration.h"

#include "animation/AnimationCanvasMapping.h"
#include "generation/GeneratedFrames.h"
#include "model/TemplateMapping.h"
#include "support/ErrorText.h"
#include "support/TestDocuments.h"
#include "VideoTestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>

#include <thread>

namespace orvane {
namespace {

constexpr Color kRed{255, 0, 0, 255, 0};

// A 10 × 3 grid of lamps at pitch 1.
ProjectDocument gridDocument()
{
    return test::documentWith({test::line(0, 1, 10, 0, 0), test::line(1, 11, 10, 0, 1), test::line(2, 21, 10, 0, 2)});
}

TEST(PaletteVideoRecipeForDesign, CanvasGridAndPalette)
{
    const ProjectDocument document = gridDocument();
    const PaletteVideoRecipe recipe = createPaletteVideoRecipe(document);
    const AnimationCanvasMapping mapping = buildAnimationCanvasMapping(document);
    EXPECT_EQ(recipe.columns, 10);
    EXPECT_EQ(recipe.rows, 3);
    EXPECT_EQ(recipe.palette, (std::vector<Color>{opaqueBlack(), kRed, opaqueBlack()}));
    EXPECT_EQ(recipe.bounds, (PaletteVideoBounds{mapping.sampling.left, mapping.sampling.top, mapping.sampling.width,
                                                 mapping.sampling.height}));
    // The height follows the 10 by 3 grid: 2048 * 3 / 10 is 614.4, which gives 614.
    EXPECT_EQ(recipe.frameSize, QSize(2048, 614)); // the canvas, already even
    EXPECT_EQ(recipe.name, QStringLiteral("颜色板视频"));
    EXPECT_EQ(recipe.frameCount, 300);

    // A template picture fixes the canvas: odd or tiny sizes are rounded up to even, at least 2.
    for (const auto& [canvas, frame] : {std::pair{QSize(1, 1), QSize(2, 2)}, std::pair{QSize(5, 3), QSize(6, 4)}}) {
        ProjectDocument templated = document;
        auto mappingOfTemplate = std::make_shared<TemplateMapping>();
        mappingOfTemplate->columns = canvas.width();
        mappingOfTemplate->rows = canvas.height();
        mappingOfTemplate->cells.push_back(TemplateMappingCell{1, 0, 0, 0, 0});
        templated.samplingProfile = mapping.sampling;
        // The template is set after the sampling profile is copied, since the copy would overwrite
        // it.
        templated.samplingProfile.templateMapping = mappingOfTemplate;
        EXPECT_EQ(createPaletteVideoRecipe(templated).frameSize, frame) << canvas.width() << "x" << canvas.height();
    }

    EXPECT_EQ(test::errorOf([] { createPaletteVideoRecipe(ProjectDocument()); }),
              "请先在设计区布点，再生成颜色板视频。");
    // Two lamps 9000 apart get past the check for an empty design, but no movement grid can be
    // built from them, so a different message is expected.
    ProjectDocument far = test::documentWith({test::line(0, 1, 1, 0, 0), test::line(1, 2, 1, 9000, 0)});
    EXPECT_EQ(test::errorOf([&] { createPaletteVideoRecipe(far); }), "无法根据设计灯点建立颜色板移动网格。");
}

class PaletteVideoGenerationTest : public ::testing::Test {
protected:
    PaletteVideoGenerationTest()
    {
        recipe.palette = {kRed, Color{0, 0, 255, 255, 0}};
        recipe.columns = 8;
        recipe.rows = 2;
        recipe.frameCount = 10;
        recipe.frameSize = QSize(64, 48);
        recipe.bounds = {0, 0, 10, 5};
        recipe.name = QStringLiteral("红蓝");
    }
    // The inspector outlives the fixture and its lambda holds this fixture's pointer, so it must
    // be reset before the next test runs.
    ~PaletteVideoGenerationTest() override { paletteVideoInspector() = PaletteVideoInspector(); }

    // The subfolders do not exist at first, so the generator has to create them.
    QString folder() const { return dir.filePath(QStringLiteral("media/palettes")); }
    // Hidden files are listed too, so a leftover temporary file would be noticed. A missing folder
    // gives an empty list.
    QStringList files() const { return QDir(folder()).entryList(QDir::Files | QDir::Hidden); }
    // An inspector that answers `assets` entries for whatever it is given, or `error`.
    void inspectWith(int assets, const QString& error = QString())
    {
        // Stores the paths it was given, so a test can find the video under its generated name or
        // see that inspection was never reached.
        paletteVideoInspector() = [this, assets, error](const QStringList& paths, GenerationControl&) {
            inspected = paths;
            AnimationMediaResult result;
            result.error = error;
            for (int i = 0; i < assets; ++i) {
                AnimationMediaAsset asset;
                asset.id = "id";
                // The asset is named after the file here, so a test that expects the recipe's name
                // proves that the generator replaces it.
                asset.name = QFileInfo(paths.value(0)).fileName().toStdString();
                asset.path = paths.value(0).toStdString();
                result.assets.push_back(asset);
            }
            return result;
        };
    }

    QTemporaryDir dir;
    PaletteVideoRecipe recipe;
    GenerationControl control;
    QStringList inspected;
};

TEST_F(PaletteVideoGenerationTest, EncodesWritesThePresetAndRegisters)
{
    inspectWith(1);
    const AnimationMediaResult result = generatePaletteVideo(recipe, folder(), control);
    ASSERT_EQ(result.error, QString());
    ASSERT_EQ(result.assets.size(), 1u);
    EXPECT_EQ(result.assets[0].name, "红蓝");
    ASSERT_EQ(inspected.size(), 1);
    const QString video = inspected[0];
    EXPECT_EQ(QFileInfo(video).absolutePath(), QFileInfo(folder()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(video).fileName().endsWith(QStringLiteral(".mp4")));
    EXPECT_EQ(QFileInfo(video).completeBaseName().size(), 36) << "a UUID without braces";
    EXPECT_EQ(files().size(), 2);
    PaletteVideoRecipe stored = readPaletteVideoPreset(video);
    // Reading the preset back must give an equal recipe, so a field lost in writing shows up here.
    EXPECT_EQ(stored, recipe);
    EXPECT_EQ(control.total.load(), 10);
    EXPECT_EQ(control.progress.load(), 10);

    const test::ProbedVideo probed = test::probeVideo(video);
    EXPECT_EQ(probed.video.frames, 10);
    // Ten frames in 0.4 seconds means 25 frames per second.
    EXPECT_NEAR(probed.video.seconds, 0.4, 1e-6);

    // Without keeping the parameters there is no preset.
    recipe.keepParameters = false;
    inspectWith(1);
    const AnimationMediaResult plain = generatePaletteVideo(recipe, folder(), control);
    ASSERT_EQ(plain.assets.size(), 1u) << plain.error.toStdString();
    // The first video, its preset and the second video make three; a second preset would make
    // four.
    EXPECT_EQ(files().size(), 3);
    EXPECT_FALSE(QFileInfo::exists(paletteVideoPresetPath(inspected[0])));
}

TEST_F(PaletteVideoGenerationTest, TheMediaStoreRegistersTheVideo)
{
    // No inspector is installed here, so the default registration reads the real file.
    const AnimationMediaResult result = generatePaletteVideo(recipe, folder(), control);
    ASSERT_EQ(result.error, QString());
    ASSERT_EQ(result.assets.size(), 1u);
    const AnimationMediaAsset& asset = result.assets[0];
    EXPECT_EQ(asset.name, "红蓝");
    EXPECT_EQ(asset.kind, AnimationLayerKind::Video);
    EXPECT_EQ(std::pair(asset.width, asset.height), std::pair(64, 48));
    EXPECT_EQ(asset.durationUs, 400'000);
    EXPECT_FALSE(asset.hasAudio);
    EXPECT_EQ(asset.id.size(), 36u);
    const QFileInfo video(QString::fromStdString(asset.path));
    // The registered path is compared in canonical form, which matters when the temporary folder
    // is reached through a symbolic link.
    EXPECT_EQ(video.absolutePath(), QFileInfo(folder()).canonicalFilePath());
    EXPECT_EQ(asset.sourceBytes, video.size());
    EXPECT_EQ(files().size(), 2) << "the video and its preset";
}

TEST_F(PaletteVideoGenerationTest, FailuresLeaveTheFolderAsItWas)
{
    // The order of the rows matters. The first two must run before any row that creates the
    // folder, and the recipe is shared, so the step of 0 set by the second row lasts until the
    // third puts back 1.
    const struct {
        const char* what;
        std::function<void()> arrange;
        bool emptyPath;
        QString error;
    } cases[] = {
        // These two create nothing at all, not even the folder.
        {"empty folder path", [this] { inspectWith(1); }, true, QStringLiteral("Cannot create palette media storage.")},
        {"invalid recipe",
         [this] {
             inspectWith(1);
             recipe.step = 0;
         },
         false, QStringLiteral("Invalid RGB palette video parameters.")},
        {"inspection fails",
         [this] {
             recipe.step = 1;
             inspectWith(0, QStringLiteral("Cannot read media: x"));
         },
         false,
         QStringLiteral("Cannot read media: x")},
        {"two assets", [this] { inspectWith(2); }, false, QStringLiteral("Cannot register generated palette video.")},
        {"no asset", [this] { inspectWith(0); }, false, QStringLiteral("Cannot register generated palette video.")},
    };
    for (const auto& test : cases) {
        test.arrange();
        const AnimationMediaResult result = generatePaletteVideo(recipe, test.emptyPath ? QString() : folder(), control);
        EXPECT_EQ(result.error, test.error) << test.what;
        EXPECT_TRUE(result.assets.empty()) << test.what;
        // In the last three rows the inspector does get called, so the files written before it
        // must be removed again when it fails or returns a count other than one.
        EXPECT_EQ(files(), QStringList()) << test.what;
        if (test.error.startsWith(QStringLiteral("Cannot create")) || test.error.startsWith(QStringLiteral("Invalid"))) {
            EXPECT_FALSE(QFileInfo::exists(folder())) << test.what;
        }
    }
}

TEST_F(PaletteVideoGenerationTest, CancellingMidEncodeLeavesNothingAndSaysNothing)
{
    inspectWith(1);
    recipe.frameCount = 100'000; // far more than can be encoded before the cancel lands
    // The worker reads the fixture's recipe and control directly, so the test leaves the recipe
    // alone until the job has ended.
    QFuture<AnimationMediaResult> job =
        QtConcurrent::run([this] { return generatePaletteVideo(recipe, folder(), control); });
    // Waits for three frames so that the cancel lands during encoding. The check for a finished
    // job prevents an endless loop if generation stops early.
    while (control.progress.load() < 3 && !job.isFinished())
        std::this_thread::yield();
    control.cancelled = true;
    // Blocks until the worker is done, so the checks below do not race with it.
    const AnimationMediaResult result = job.result();
    // A cancelled run has neither an error nor an asset, which tells it apart from both failure
    // and success.
    EXPECT_EQ(result.error, QString());
    EXPECT_TRUE(result.assets.empty());
    EXPECT_TRUE(inspected.isEmpty());
    EXPECT_EQ(files(), QStringList());
}

} // namespace
} // namespace orvane
