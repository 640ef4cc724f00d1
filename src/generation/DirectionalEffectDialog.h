#pragma once

#include "generation/EffectGeneration.h"
#include "generation/PaletteVideo.h"
#include "model/Color.h"
#include "model/TimelineEffect.h"

#include <QColor>
#include <QDialog>
#include <QIcon>

#include <cstdint>
#include <functional>
#include <vector>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QHBoxLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSpinBox;
class QSlider;
class QTabWidget;
class QTimer;
class QWidget;

namespace orvane {

class Prompter;

class ProjectDocument;

// The effect dialog: the user builds a palette of colour beats and turns it into frames of an
// effect by pressing action buttons. Presses accumulate; closing the dialog after at least one
// press ends it accepted, so the opener commits every gathered frame as one edit. The document
// is read, never written, and each press generates from its own copy of it.
//
// In the palette-video material mode the same controls edit a palette-video recipe instead: an
// action button only picks the direction, a preview shows any frame of the video, and
// "生成视频到动画素材库" ends the dialog accepted so the opener renders the video from
// paletteVideoRecipe().
class DirectionalEffectDialog : public QDialog {
    Q_OBJECT

public:
    // `document` and `prompter` (its boxes and choosers) must outlive the dialog. `effectIndex` is
    // the effect that will receive the frames (-1 for a new one).
    DirectionalEffectDialog(const ProjectDocument& document, int effectIndex, Prompter& prompter,
                            QWidget* parent = nullptr, bool paletteVideoMode = false);
    ~DirectionalEffectDialog() override;

    // Makes a design's own palette-video recipe. It needs the animation canvas mapping, a floor
    // above this one, so the program installs it; without one the mode starts from the default
    // recipe until its opener loads one.
    using PaletteVideoRecipeMaker = std::function<PaletteVideoRecipe(const ProjectDocument&)>;
    static void setPaletteVideoRecipeMaker(PaletteVideoRecipeMaker maker);

    // Receives the colours of the last gathered frame after every press.
    void setPreviewCallback(std::function<void(const std::vector<Color>&)> callback);
    std::vector<AnimationFrame> takeGeneratedFrames();

    // One press: generates frames for `direction` from the palette and appends them.
    void generate(EffectDirection direction);
    // Inserts beats at the position the insert mode picks (at the end when `forceAppend`); a
    // batch that breaks a rule is refused as a whole with a warning.
    void addPaletteColor(const std::vector<Color>& colors, bool forceAppend);
    // The beats in list order.
    std::vector<Color> paletteColors() const;
    void refreshControls();
    void updatePresetAvailability();
    // Ends the run: accepted when frames were gathered (so the opener writes them), else rejected.
    void reject() override;
    void openPaletteFile();
    void savePaletteFile();

    // Palette-video material mode. The recipe the controls describe; throws std::logic_error
    // outside that mode.
    PaletteVideoRecipe paletteVideoRecipe() const;
    // Shows a recipe (its frame size and bounds are kept as they are).
    void loadPaletteVideoRecipe(const PaletteVideoRecipe& recipe);
    // Renders the preview frame and its caption; nothing outside that mode.
    void updatePaletteVideoPreview();

    // What the dialog has gathered so far.
    std::size_t generatedFrameCount() const { return frames_.size(); }
    const std::vector<EffectPress>& pressHistory() const { return history_; }
    std::uint64_t frameCapacity() const { return capacity_; }
    const EffectGrid& effectGrid() const { return grid_; }

private:
    QGroupBox* buildSelectedGroup();
    QWidget* buildPresetTabs();
    QWidget* buildCustomColourPage();
    QWidget* buildSideColumn();
    QGroupBox* buildGradientGroup();
    void connectControls();
    QFormLayout* buildPaletteVideoNameForm();
    QLayout* buildPaletteVideoPreview();
    QLayout* buildPaletteVideoFooter();
    void connectPaletteVideoControls();
    void refreshPaletteVideoControls();
    void togglePaletteVideoPlayback();
    void advancePaletteVideoPlayback();
    void showNextPaletteVideoFrame();
    void acceptPaletteVideoRecipe();

    void addPreset(int tab, int row, int column);
    void setCustomColour(const QColor& colour);
    void addCustomColour();
    void chooseGradientColour(bool start);
    void addGradient();
    void editBeat(QListWidgetItem* item);
    void removeSelectedBeats();
    void clearBeats();
    void changeChannelMode(int mode);
    void changeActionMode(int mode);
    void toggleFurtherSettings();
    void pressAction(EffectDirection direction);
    bool whiteOnly() const;
    bool wholeScreen() const;
    void setBeat(QListWidgetItem* item, const Color& beat);
    // Runs a reaction; an exception shows its text instead of reaching the event loop.
    void guarded(const std::function<void()>& reaction);

    const ProjectDocument& document_;
    int effectIndex_ = -1;
    bool paletteVideoMode_ = false;
    EffectGrid grid_;
    std::uint64_t capacity_ = 0;
    std::vector<AnimationFrame> frames_;
    std::vector<EffectPress> history_;
    Color gradientStart_{255, 0, 0, 255, 0};
    Color gradientEnd_{255, 0, 0, 255, 0};
    std::function<void(const std::vector<Color>&)> preview_;
    Prompter& prompter_;
    std::vector<QPushButton*> colourOnlyPresets_; // disabled in the white-only channel mode
    std::vector<QPushButton*> actionButtons_;     // left, right, up, down

    QListWidget* palette_ = nullptr;
    QLineEdit* colorCount_ = nullptr;
    QComboBox* insertMode_ = nullptr;
    QTabWidget* presetTabs_ = nullptr;
    QTabWidget* customTabs_ = nullptr;
    QSpinBox* customRed_ = nullptr;
    QSpinBox* customGreen_ = nullptr;
    QSpinBox* customBlue_ = nullptr;
    QLineEdit* customHex_ = nullptr;
    QPushButton* customColorButton_ = nullptr;
    QSpinBox* customWhite_ = nullptr;
    QSpinBox* customRepeat_ = nullptr;
    QSpinBox* steps_ = nullptr;
    QSpinBox* stride_ = nullptr;
    QSpinBox* frameCount_ = nullptr;
    QComboBox* actionMode_ = nullptr;
    QPushButton* moreSettings_ = nullptr;
    QWidget* furtherSettings_ = nullptr;
    QComboBox* channelMode_ = nullptr;
    QSpinBox* columns_ = nullptr;
    QSpinBox* rows_ = nullptr;
    QSpinBox* duration_ = nullptr;
    QPushButton* gradientStartButton_ = nullptr;
    QPushButton* gradientEndButton_ = nullptr;
    QGroupBox* gradientGroup_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* close_ = nullptr;

    // Palette-video material mode.
    PaletteVideoRecipe recipe_; // its direction, frame size and bounds; the rest comes from the controls
    QLineEdit* videoName_ = nullptr;
    QSpinBox* bandWidth_ = nullptr;
    QSpinBox* fps_ = nullptr;
    QLabel* videoPreview_ = nullptr;
    QSlider* videoFrame_ = nullptr;
    QPushButton* videoPlay_ = nullptr;
    QPushButton* videoNext_ = nullptr;
    QTimer* videoTimer_ = nullptr;
    QCheckBox* keepParameters_ = nullptr;
    QPushButton* videoGenerate_ = nullptr;
};

// A 28 x 22 swatch of `colour`.
QIcon colorSwatchIcon(const QColor& colour);
// A 112 x 17 strip of the beats' display colours, left to right; `beats` is not empty.
QIcon paletteStripIcon(const std::vector<Color>& beats);
// The beat an item of the palette list holds; throws std::invalid_argument
// ("invalid effect palette item") when its data is not five bytes.
Color paletteItemColor(const QListWidgetItem& item);
// "#RRGGBB", "W:n" for a white-only beat, or "#RRGGBB + W:n".
QString paletteColorText(const Color& beat);
// The colour a beat shows on screen: each channel plus white, capped at 255.
QColor paletteDisplayColor(const Color& beat);

} // namespace orvane
