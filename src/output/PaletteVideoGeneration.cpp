/*
 * Derives a palette video recipe from the document's design and turns a recipe into a registered
 * MP4. Generation runs in a fixed order: validate, create the folder, encode, write the preset,
 * then register the file through the replaceable inspector or the media store. A run that does not
 * end in one registered asset removes its video and preset first, and exceptions become error text
 * in the result.
 */
#include "output/PaletteVideoGeneration.h"

#include "animation/AnimationCanvasMapping.h"
#include "animation/AnimationMediaStore.h"
#include "generation/EffectGeneration.h"
#include "generation/GeneratedFrames.h"
#include "model/ProjectDocument.h"
#include "output/VideoExporter.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <exception>
#include <stdexcept>

namespace orvane {

namespace {

// An odd side grows by one and anything below 2 becomes 2: 101 gives 102, 0 gives 2.
int evenSide(int side)
{
    return std::max(2, side + side % 2);
}

} // namespace

PaletteVideoRecipe createPaletteVideoRecipe(const ProjectDocument& document)
{
    if (document.graphPointCount() == 0)
        throw std::runtime_error("请先在设计区布点，再生成颜色板视频。");
    const AnimationCanvasMapping mapping = buildAnimationCanvasMapping(document);
    const EffectGrid grid = buildEffectGrid(document);
    if (grid.rows < 1 || grid.columns < 1)
        throw std::runtime_error("无法根据设计灯点建立颜色板移动网格。");
    PaletteVideoRecipe recipe;
    recipe.frameSize = QSize(evenSide(mapping.canvasSize.width()), evenSide(mapping.canvasSize.height()));
    recipe.bounds = {mapping.sampling.left, mapping.sampling.top, mapping.sampling.width, mapping.sampling.height};
    recipe.columns = grid.columns;
    recipe.rows = grid.rows;
    recipe.palette = {opaqueBlack(), Color{255, 0, 0, 255, 0}, opaqueBlack()};
    recipe.validate();
    return recipe;
}

PaletteVideoInspector& paletteVideoInspector()
{
    static PaletteVideoInspector inspector;
    return inspector;
}

namespace {

AnimationMediaResult registerVideo(const QString& path, GenerationControl& control)
{
    // The function is copied before the test and the call, so replacing the shared one meanwhile
    // does not destroy the one that runs.
    if (const PaletteVideoInspector inspect = paletteVideoInspector())
        return inspect({path}, control);
    return inspectAnimationMedia({path}, {}, control);
}

} // namespace

AnimationMediaResult generatePaletteVideo(const PaletteVideoRecipe& recipe, const QString& mediaFolder,
                                          GenerationControl& control)
{
    AnimationMediaResult result;
    QString outputPath;
    // Does nothing while the path is empty, so a failure before the name is chosen touches no
    // file. The preset may not exist yet; QFile::remove then just returns false.
    const auto removeOutput = [&outputPath] {
        if (outputPath.isEmpty())
            return;
        QFile::remove(outputPath);
        QFile::remove(paletteVideoPresetPath(outputPath));
    };
    try {
        recipe.validate();
        if (mediaFolder.isEmpty() || !QDir().mkpath(mediaFolder))
            throw std::runtime_error("Cannot create palette media storage.");
        outputPath = QDir(mediaFolder).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces) + QStringLiteral(".mp4"));

        VideoExportOptions options;
        options.outputPath = outputPath;
        options.width = recipe.frameSize.width();
        options.height = recipe.frameSize.height();
        options.fps = recipe.fps;
        control.setTotal(recipe.frameCount);
        const VideoFrameSource source = [&recipe](quint64 index) {
            return renderPaletteVideoFrame(recipe, index);
        };
        const VideoProgress progress = [&control](int done, int total) {
            control.setProgress(done);
            control.setTotal(total);
        };
        QString error;
        if (!VideoExporter::encodeMp4(static_cast<quint64>(recipe.frameCount), options, source, &control.cancelled,
                                      progress, &error)) {
            // A cancelled encode also returns false. Its text is dropped, so an empty error
            // together with no asset tells the caller of a cancel.
            removeOutput();
            if (!control.isCancelled())
                result.error = error;
            return result;
        }
        // The encode can succeed just as the cancel arrives; the finished file then goes as well.
        if (control.isCancelled()) {
            removeOutput();
            return result;
        }
        if (recipe.keepParameters)
            writePaletteVideoPreset(recipe, outputPath);
        result = registerVideo(outputPath, control);
        // A cancel during registration counts even when the asset came back, and more than one
        // asset is as much a failure as none.
        if (!control.isCancelled() && result.error.isEmpty() && result.assets.size() == 1) {
            result.assets.front().name = recipe.name.toStdString();
            return result;
        }
        removeOutput();
        // The general text is used just when the registration gave no reason of its own.
        if (!control.isCancelled() && result.error.isEmpty())
            result.error = QStringLiteral("Cannot register generated palette video.");
        result.assets.clear();
        return result;
    } catch (const std::exception& exception) {
        removeOutput();
        result.assets.clear();
        result.error = QString::fromUtf8(exception.what());
        return result;
    }
}

} // namespace orvane
