#pragma once

#include "model/ProjectDocument.h"
#include "output/VideoExporter.h"

#include <QDialog>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace orvane {

class Prompter;

struct VideoLogoControls;

// Renders one composition with its sound into an MP4 file; true when the file was written.
using AnimationVideoExporter =
    std::function<bool(ProjectDocument document, std::string compositionId, VideoExportOptions options,
                       std::atomic<bool>& cancel, const VideoProgress& progress, QString* error)>;

// The animation editor's video export: exportAnimationVideo unless replaced (tests put a scripted
// one here). Emptied, the dialog answers its export button with the fallback text.
AnimationVideoExporter& animationVideoExporter();

// Each side made even: odd sides grow by 1, sides below 3 become 2.
QSize evenVideoSize(QSize size);
// The frames of a composition: ⌈fps × duration⌉, in integers.
qint64 animationExportFrameCount(std::int32_t fps, std::int64_t durationUs);

// Exports one composition as MP4, with every text in Chinese or English.
class AnimationExportDialog : public QDialog {
    Q_OBJECT

public:
    AnimationExportDialog(const ProjectDocument& document, const std::string& compositionId, QSize canvasSize,
                          bool english, Prompter& prompter, QWidget* parent = nullptr);
    ~AnimationExportDialog() override;

    VideoExportOptions readOptions() const;
    void browse();
    void pickLogo();
    void startExport();
    bool exported() const { return exported_; }

private:
    QString pick(const char* chinese, const char* english) const;

    ProjectDocument document_;
    std::string compositionId_;
    std::int32_t fps_ = 25;
    std::int64_t durationUs_ = 0;
    bool english_;
    Prompter& prompter_; // outlives the dialog
    QLineEdit* path_ = nullptr;
    QComboBox* resolution_ = nullptr;
    QComboBox* sampleRate_ = nullptr;
    QCheckBox* highQuality_ = nullptr;
    std::unique_ptr<VideoLogoControls> logo_;
    QPushButton* start_ = nullptr;
    QPushButton* close_ = nullptr;
    bool exported_ = false;
};

// Checks the composition, the encoder and the canvas, then shows the dialog modally; true when a
// video was exported.
bool showAnimationExportDialog(QWidget* parent, const ProjectDocument& document, const QString& compositionId,
                               bool english, Prompter& prompter);

} // namespace orvane
