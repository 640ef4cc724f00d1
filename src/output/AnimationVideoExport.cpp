/*
 * Renders a composition frame by frame into an MP4, with its layers' sound mixed beforehand into
 * one WAVE file. exportAnimationVideo validates the request, loads the logo, collects the sound
 * clips and opens the renderer, then mixes and finally encodes, with the encoder asking for each
 * picture through a callback. Frame count and sound length both come from animationExportTiming,
 * which keeps picture and sound equally long. The helpers report failure by throwing, and
 * exportAnimationVideo turns that into false and an error text.
 */
#include "output/AnimationVideoExport.h"

#include "animation/AnimationAudio.h"
#include "animation/AnimationMediaStore.h"
#include "animation/CompositionRenderer.h"
#include "generation/FfmpegTools.h"
#include "generation/GeneratedFrames.h"
#include "model/AnimationValidation.h"
#include "model/ProjectLimits.h"
#include "output/EffectVideo.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

#include <exception>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// The text must be UTF-8, because exportAnimationVideo decodes it as such for the user.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

} // namespace

std::vector<VideoAudioClip> animationSoundClips(const AnimationAuthoring& authoring,
                                                const AnimationComposition& composition)
{
    std::vector<VideoAudioClip> clips;
    const bool solo = animationSoloActive(composition);
    for (const AnimationLayer& layer : composition.layers) {
        const AnimationMediaAsset* asset = findAnimationAsset(authoring, layer.assetId);
        // This test comes before any use of the asset, which the lookup may not have found. A
        // layer starting at or after the end is dropped, since its clip would have no length or a
        // negative one.
        if (!animationLayerSounds(layer, asset, solo) || layer.startUs >= composition.durationUs)
            continue;
        // Stops the whole export rather than leaving the sound out or mixing a different file
        // unnoticed.
        if (!animationMediaFileUnchanged(*asset))
            raiseRuntimeError(QStringLiteral("Audio media is missing or was replaced: ")
                              + QString::fromStdString(asset->name));
        VideoAudioClip clip;
        clip.path = QFileInfo(QString::fromStdString(asset->path)).absoluteFilePath();
        clip.sourceOffset = double(layer.sourceOffsetUs) / 1e6;
        clip.start = double(layer.startUs) / 1e6;
        // Cuts the clip at the end of the composition: in a 10 s composition, a 5 s layer starting
        // at 8 s sounds for 2 s.
        clip.duration = double(std::min(composition.durationUs - layer.startUs, layer.durationUs)) / 1e6;
        clip.gain = layer.audioVolume;
        clips.push_back(clip);
    }
    return clips;
}

AnimationExportTiming animationExportTiming(const AnimationComposition& composition)
{
    AnimationExportTiming timing;
    const std::int64_t fps = composition.fps;
    // Rounds up so that a partly filled last frame is still shown: 1,033,333 µs at 30 fps is 31
    // frames.
    timing.frames = (composition.durationUs * fps + 999'999) / 1'000'000;
    // In floating point: 31 frames at 30 fps are 1.033 s of sound, not 1 s.
    timing.mixSeconds = fps > 0 ? double(timing.frames) / double(fps) : 0.0;
    return timing;
}

QImage readAnimationExportLogo(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // The size is asked for before decoding, so that an oversized picture is refused without
    // allocating its pixels. The product is taken in 64 bits because two large sides can overflow
    // an int.
    const QSize size = reader.size();
    const bool fits = size.isValid() && size.width() >= 1 && size.height() >= 1
                      && std::int64_t{size.width()} * size.height() <= kMaxCustomLogoPixels
                      && QFileInfo(path).size() <= kMaxCustomLogoBytes;
    if (!fits)
        fail("Logo image is invalid or too large.");
    const QImage logo = reader.read();
    if (logo.isNull())
        fail("Cannot decode Logo image.");
    return logo;
}

QImage letterboxAnimationFrame(const QImage& rendered, QSize size)
{
    QImage frame(size, QImage::Format_RGB888);
    // QImage reports a failed allocation as a null image, and painting on that would have no
    // effect.
    if (frame.isNull())
        fail("Not enough memory for export.");
    frame.fill(Qt::black);
    // A 1000 × 1000 picture in a 1920 × 1080 frame becomes 1080 × 1080, placed at x = 420 with
    // black on both sides.
    const QSize fitted = rendered.size().scaled(size, Qt::KeepAspectRatio);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2), fitted),
                      rendered);
    return frame;
}

bool exportAnimationVideo(ProjectDocument document, const std::string& compositionId, VideoExportOptions options,
                          std::atomic<bool>& cancel, const VideoProgress& progress, QString* error)
{
    try {
        if (cancel.load())
            fail(kAnimationCanceledMessage);
        // Both pointers refer into the by-value document, which lives until this function returns,
        // so the caller's copy may change meanwhile.
        const AnimationAuthoring* authoring = document.animationAuthoring.get();
        const AnimationComposition* composition =
            authoring ? findAnimationComposition(*authoring, compositionId) : nullptr;
        if (!composition)
            fail(kAnimationMissingMessage);
        if (const std::optional<std::string> invalid = validateAnimationAuthoring(*authoring))
            throw std::runtime_error(*invalid);
        if (options.audioSampleRate != 44100 && options.audioSampleRate != 48000)
            fail("Audio sample rate must be 44100 or 48000 Hz.");

        const std::int32_t fps = composition->fps;
        // The composition decides the frame rate and the sound, so whatever rate or music file the
        // caller put in the options is replaced.
        options.fps = fps;
        options.musicFile.clear();
        const QImage logo = options.logoFile.isEmpty() ? QImage() : readAnimationExportLogo(options.logoFile);
        const std::vector<VideoAudioClip> clips = animationSoundClips(*authoring, *composition);

        const std::unique_ptr<CompositionRenderer> renderer = openCompositionRenderer(document, compositionId, 0);
        const AnimationExportTiming timing = animationExportTiming(*composition);

        // Removed with its WAVE file when the export ends, however it ends.
        std::unique_ptr<QTemporaryDir> mixFolder;
        if (!clips.empty()) {
            mixFolder = std::make_unique<QTemporaryDir>();
            if (!mixFolder->isValid())
                fail("Cannot create audio mixing directory.");
            const QString mixed = mixFolder->filePath(QStringLiteral("mixed.wav"));
            // The mix lasts for the full frame count, not the composition's duration, so that the
            // sound does not end before the last picture.
            mixAnimationAudio(clips, timing.mixSeconds, mixed, cancel, options.audioSampleRate);
            options.musicFile = mixed;
            // Start times and gains are already in the mix; a delay, another volume or looping
            // would apply on top of them.
            options.musicDelaySeconds = 0.0;
            options.musicVolume = 1.0;
            options.loopMusic = false;
        }

        GenerationControl control;
        const QSize outputSize(options.width, options.height);
        const VideoFrameSource frameAt = [&](quint64 index) {
            // The renderer watches its own flag, so the caller's cancel is copied over at the
            // start of each frame.
            control.cancelled.store(cancel.load());
            // Computed from the index each time, so rounding does not add up: at 30 fps frame 1 is
            // at 33,333 µs and frame 30 at exactly 1,000,000.
            const auto timeUs = static_cast<std::int64_t>(index) * 1'000'000 / fps;
            QImage frame = renderCompositionFrame(*renderer, timeUs, control);
            if (frame.size() != outputSize)
                frame = letterboxAnimationFrame(frame, outputSize);
            // Drawn after the letterboxing, so the logo is placed relative to the output picture
            // and not to the canvas.
            drawVideoLogo(frame, logo, options);
            return frame;
        };
        return VideoExporter::encodeMp4(static_cast<quint64>(timing.frames), options, frameAt, &cancel, progress, error);
    } catch (const std::exception& exception) {
        if (error)
            *error = QString::fromUtf8(exception.what());
        return false;
    }
}

} // namespace orvane
