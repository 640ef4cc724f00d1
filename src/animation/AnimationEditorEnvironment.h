#pragma once

#include "animation/AnimationAudioController.h"
#include "animation/AnimationMediaResult.h"
#include "animation/AnimationMediaStore.h"
#include "generation/FrameJob.h"
#include "generation/PaletteVideo.h"

#include <QColor>
#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace orvane {

class ProjectDocument;
class Prompter;
struct GenerationControl;

// What the screen recording panel tells the editor that hosts it.
struct AnimationRecordingEvents {
    std::function<void(const QImage& picture)> previewReady;
    std::function<void(const QString& path)> saved;
    std::function<void(bool active)> recordingChanged;
    std::function<void()> closeRequested;
    // Right after saved: a close of the window that waited for the recording may go on.
    std::function<void()> windowCloseResumed;
};

// The parts of the editor that the subsystems beside it provide; the workbench fills them. An empty
// entry leaves that part out: the editor answers its button with the fallback text.
struct AnimationEditorEnvironment {
    // The prompter in use when a box, chooser or one of the editor's own dialogs is shown; the
    // editor cannot do without it.
    std::function<Prompter&()> prompter;
    // Runs a frame job behind its modal progress window (the capture).
    std::function<std::shared_ptr<GeneratedFrames>(QWidget* parent, const QString& title, int total,
                                                   const FrameJob& job)>
        runFrameJob = orvane::runFrameJob;
    // The screen recording panel, made with the editor as parent and feeding `events`.
    std::function<QWidget*(QWidget* parent, AnimationRecordingEvents events)> makeRecordingPanel;
    // The modal MP4 export of one composition; it may store a new audio sample rate.
    std::function<void(QWidget* parent, const ProjectDocument& document, const std::string& compositionId,
                       bool english)>
        exportAnimation;
    // The media store: library entries for picked files (a file already in `library` answers with
    // its entry), and copies of the library's files in a folder with the assets at their new paths.
    // Both run on a worker thread and report failures in the result.
    std::function<AnimationMediaResult(const QStringList& paths, const std::vector<AnimationMediaAsset>& library,
                                       GenerationControl& control)>
        inspectMedia = inspectAnimationMedia;
    std::function<AnimationMediaResult(const std::vector<AnimationMediaAsset>& assets, const QString& folder,
                                       GenerationControl& control)>
        collectMedia = collectAnimationMedia;
    // A new lasting folder for generated media; throws std::exception texts.
    std::function<QString()> createMediaFolder = createPersistentMediaFolder;
    // The players of the sound preview; empty for the program's media player.
    AnimationAudioPlayerFactory makeAudioPlayer;
    // A palette-video recipe for the design's lamp grid; throws std::exception texts.
    std::function<PaletteVideoRecipe(const ProjectDocument& document)> createPaletteVideoRecipe;
    // Renders a palette video into the folder and registers it; runs on a worker thread.
    std::function<AnimationMediaResult(const PaletteVideoRecipe& recipe, const QString& folder,
                                       GenerationControl& control)>
        generatePaletteVideo;
};

// The text shown for a part that is not in the program.
inline constexpr const char* kAnimationNotAvailableText = "此功能尚未完成迁移。";

} // namespace orvane
