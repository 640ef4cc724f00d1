#pragma once

#include "generation/GeneratedFrames.h"
#include "generation/LampSamplingMap.h"
#include "generation/TextEffect.h"
#include "model/Color.h"

#include <QDialog>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QSpinBox;
class QTemporaryDir;
class QTextEdit;
class QTimer;

namespace orvane {

class Prompter;

class NodePreviewView;
class ProjectDocument;
class SamplingOverlay;
class SamplingPreview;

// The dialog behind "文字花样…" and "视频取帧…": a text effect shown on the lamps while the user
// types, or a video sampled at the lamps' positions, one lamp frame per source frame. It never
// edits the project: a successful generation keeps its record and ends the dialog accepted, and
// the opener appends the frames.
class FrameGenerationDialog : public QDialog {
    Q_OBJECT

public:
    enum Kind { Text = 0, Media = 1 };

    // `document` and `prompter` (its boxes and choosers) must outlive the dialog. `chooseCloudVideo` picks a cloud video into the given
    // cache folder and returns its local path (empty: nothing picked); without it the cloud
    // button is disabled.
    FrameGenerationDialog(Kind kind, const ProjectDocument& document, Prompter& prompter, QWidget* parent,
                          int effectIndex, std::function<QString(const QString&)> chooseCloudVideo = {});
    ~FrameGenerationDialog() override;

    // Receives the sampled lamp colours of every preview.
    void setLampPreview(std::function<void(const std::vector<Color>&)> sink);
    // The record of a successful generation; null until then.
    std::shared_ptr<GeneratedFrames> result() const { return result_; }
    // The name of a new effect made from the frames.
    QString frameLabelText() const;
    // The text settings the controls describe.
    TextEffectSettings textSettings(int frameCount) const;

    const std::optional<TextEffectRender>& textRender() const { return render_; }
    const LampSamplingMap& samplingMap() const { return map_; }
    bool textAnimationRunning() const;
    int shownTextFrame() const { return textFrame_; }

public Q_SLOTS:
    // Reads the chosen video's properties and sets the frame range to them.
    void inspectMedia();
    void chooseNetworkVideo();
    // A one-frame preview, or the whole generation (which ends the dialog on success).
    void generate(bool previewOnly);
    void refreshTextPreview();
    void showTextFrame();

private:
    void buildTextControls(std::uint64_t capacity);
    void buildMediaControls(std::uint64_t capacity);
    void chooseLocalVideo();
    void chooseCloudVideo();
    void resetFrameRange(int maximum);
    void updateFrameRangeLabel();
    void chooseTextFont();
    void chooseTextColour();
    void setPreviewPaused(bool paused);
    void showFullCycle();
    void resumeTextAnimation();
    void generateMedia(bool previewOnly);
    void generateText();
    // Shows a finished job's outcome; true when it succeeded.
    bool acceptOutcome(const std::shared_ptr<GeneratedFrames>& outcome);
    void guarded(const std::function<void()>& reaction);

    Kind kind_;
    const ProjectDocument& document_;
    int effectIndex_ = -1;
    std::unique_ptr<QTemporaryDir> cache_;
    std::function<QString(const QString&)> chooseCloudVideo_;
    std::function<void(const std::vector<Color>&)> lampPreview_;
    Prompter& prompter_;
    std::shared_ptr<GeneratedFrames> result_;
    LampSamplingMap map_;
    std::optional<TextEffectRender> render_;

    QLineEdit* frameLabel_ = nullptr;
    QLabel* info_ = nullptr; // the media kind's info line, the text kind's status line
    QPushButton* generateButton_ = nullptr;

    // Media kind.
    QLineEdit* mediaPath_ = nullptr;
    SamplingPreview* mediaView_ = nullptr;
    QSlider* currentFrame_ = nullptr;
    QSlider* startFrame_ = nullptr;
    QSlider* endFrame_ = nullptr;
    QLabel* frameRange_ = nullptr;

    // Text kind.
    QComboBox* motion_ = nullptr;
    QLineEdit* background_ = nullptr;
    QPushButton* colourButton_ = nullptr;
    QSpinBox* characterGap_ = nullptr;
    QSpinBox* frameCount_ = nullptr;
    QComboBox* orientation_ = nullptr;
    QComboBox* mapping_ = nullptr;
    QSpinBox* horizontalOffset_ = nullptr;
    QSpinBox* verticalOffset_ = nullptr;
    QSpinBox* lineGap_ = nullptr;
    QSpinBox* inkThreshold_ = nullptr;
    QSpinBox* pixelsPerFrame_ = nullptr;
    QTextEdit* editor_ = nullptr;
    QPushButton* pauseButton_ = nullptr;
    NodePreviewView* nodeView_ = nullptr;
    QSpinBox* rasterWidth_ = nullptr;
    QSpinBox* rasterHeight_ = nullptr;
    QSpinBox* frameDuration_ = nullptr;
    QCheckBox* vertical_ = nullptr;
    SamplingOverlay* overlay_ = nullptr; // owned by the node preview's scene
    int textFrame_ = 0;
    QTimer* animationTimer_ = nullptr;
    QTimer* changeTimer_ = nullptr;
};

} // namespace orvane
