#pragma once

#include "model/FramePayload.h"
#include "model/ProjectDocument.h"
#include "model/TimelineEffect.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QWidget;

namespace orvane {

class Prompter;

// The generators of the "生成/输出" menu.
enum class FrameGeneratorKind { Text = 0, Media = 1, Directional = 2 };

// What an accepted generator hands back.
struct GeneratedEffectFrames {
    std::vector<AnimationFrame> frames;
    QString effectName; // the text and media generators' name field; unused by the directional one
};

// One modal run of a generator dialog over its own copy of the project.
class FrameGeneratorDialog {
public:
    virtual ~FrameGeneratorDialog() = default;
    // Shows the dialog modally; the frames when it was accepted with a result, else none.
    virtual std::optional<GeneratedEffectFrames> run() = 0;
};

struct FrameGeneratorRequest {
    FrameGeneratorKind kind = FrameGeneratorKind::Text;
    ProjectDocument document; // the dialog's own copy
    QWidget* parent = nullptr;
    int effectIndex = -1;
    // Shows colours on the lamp canvas while the user previews.
    std::function<void(SharedColors)> preview;
    // Picks a cloud video into the given cache folder: the picked video's local path, or empty.
    std::function<QString(const QString&)> pickCloudVideo;
    // The window's prompter; the dialog's boxes go through it. Real dialogs when null.
    Prompter* prompter = nullptr;
};

// Makes the dialog of a generator; an empty factory means the generators are not part of the
// program yet.
using FrameGeneratorFactory = std::function<std::unique_ptr<FrameGeneratorDialog>(FrameGeneratorRequest)>;
// Runs the controller export dialog over the project and the current effect; its boxes go
// through the window's prompter.
using ControllerExporter =
    std::function<void(QWidget* parent, const ProjectDocument& document, int effectIndex, Prompter& prompter)>;
// Picks a cloud video into `folder` (an absolute path) over `parent`: the local path of the
// downloaded video, or empty when nothing was picked.
using CloudVideoPicker = std::function<QString(QWidget* parent, const QString& folder)>;

} // namespace orvane
