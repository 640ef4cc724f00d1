// The palette-video material mode of the effect dialog: the palette and action controls edit a
// palette-video recipe, previewed frame by frame.

#include "generation/DirectionalEffectDialog.h"

#include "model/ProjectLimits.h"
#include "model/Prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace orvane {

namespace {

// The preview picture fits inside this box with its aspect ratio kept: a 1920 x 1080 frame is
// limited by the height and is rendered at 284 x 160.
constexpr int kPreviewWidth = 420;
constexpr int kPreviewHeight = 160;
// The preview opens on this frame, or on the last one when the video is shorter.
constexpr int kFirstPreviewFrame = 48;
constexpr int kCustomTab = 2;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The table is indexed by the direction's numeric value, so its order has to match the direction
// values. A number outside 0 to 4 gives an empty caption instead of reading past the table.
QString directionCaption(std::int32_t direction)
{
    static const char* const captions[] = {"左移", "右移", "上移", "下移", "整体换色"};
    return direction >= 0 && direction <= 4 ? text(captions[direction]) : QString();
}

// Push buttons in a QDialog are auto-default, so without switching that off Enter in the name
// field could press one of them.
QPushButton* namedButton(const char* caption, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(text(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
}

} // namespace

QFormLayout* DirectionalEffectDialog::buildPaletteVideoNameForm()
{
    auto* form = new QFormLayout;
    videoName_ = new QLineEdit(recipe_.name);
    videoName_->setObjectName(QStringLiteral("PaletteVideoName"));
    // The line edit cuts longer text, whether typed or set by loading a recipe.
    videoName_->setMaxLength(static_cast<int>(kMaxPaletteVideoNameLength));
    form->addRow(text("素材名称"), videoName_);
    return form;
}

QLayout* DirectionalEffectDialog::buildPaletteVideoPreview()
{
    auto* layout = new QVBoxLayout;
    videoPreview_ = new QLabel;
    videoPreview_->setObjectName(QStringLiteral("PaletteVideoPreview"));
    videoPreview_->setAlignment(Qt::AlignCenter);
    videoPreview_->setMinimumHeight(kPreviewHeight);
    videoPreview_->setStyleSheet(QStringLiteral("background:#000000;"));
    // The picture is centred in whatever width the column has; it never widens the dialog.
    videoPreview_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(videoPreview_);
    videoFrame_ = new QSlider(Qt::Horizontal);
    videoFrame_->setObjectName(QStringLiteral("PaletteVideoPreviewFrame"));
    // Slider values are frame numbers counted from 1; the renderer takes an index from 0, so the
    // preview subtracts one.
    videoFrame_->setRange(1, frameCount_ ? frameCount_->value() : kMaxPaletteVideoFrames);
    layout->addWidget(videoFrame_);
    auto* row = new QHBoxLayout;
    videoPlay_ = namedButton("播放", "PaletteVideoPlay", nullptr);
    videoNext_ = namedButton("下一帧", "PaletteVideoNextFrame", nullptr);
    row->addWidget(videoPlay_);
    row->addWidget(videoNext_);
    row->addStretch(1);
    layout->addLayout(row);
    videoTimer_ = new QTimer(this);
    videoTimer_->setObjectName(QStringLiteral("PaletteVideoPlayTimer"));
    return layout;
}

QLayout* DirectionalEffectDialog::buildPaletteVideoFooter()
{
    auto* row = new QHBoxLayout;
    keepParameters_ = new QCheckBox(text("保留生成参数，方便重新编辑"), this);
    keepParameters_->setObjectName(QStringLiteral("PaletteVideoKeepParameters"));
    keepParameters_->setChecked(true);
    row->addWidget(keepParameters_);
    row->addStretch(1);
    videoGenerate_ = namedButton("生成视频到动画素材库", "PaletteVideoGenerate", this);
    row->addWidget(videoGenerate_);
    return row;
}

// Needs the slider, spin boxes, tabs, palette list and buttons to exist already, since it
// dereferences them all. The slider gets its range and first value before its signal is connected,
// so that setup draws nothing.
void DirectionalEffectDialog::connectPaletteVideoControls()
{
    // The frame count spin box is made after the slider; the slider follows it from here on.
    videoFrame_->setRange(1, frameCount_->value());
    videoFrame_->setValue(std::min(frameCount_->value(), kFirstPreviewFrame));
    // currentChanged reports only later switches, so the visibility for the tab already open is
    // set by hand.
    gradientGroup_->setVisible(presetTabs_->currentIndex() == kCustomTab);
    connect(presetTabs_, &QTabWidget::currentChanged, this,
            [this](int tab) { gradientGroup_->setVisible(tab == kCustomTab); });
    connect(videoFrame_, &QSlider::valueChanged, this, [this] { updatePaletteVideoPreview(); });
    for (QSpinBox* box : {stride_, bandWidth_, fps_, frameCount_, rows_, columns_})
        connect(box, &QSpinBox::valueChanged, this, [this] { refreshControls(); });
    connect(videoName_, &QLineEdit::textChanged, this, [this] { refreshControls(); });
    // Moving rows reorders the beats, and with them the recipe's palette, without changing the
    // value of any spin box.
    connect(palette_->model(), &QAbstractItemModel::rowsMoved, this, [this] { refreshControls(); });
    connect(videoPlay_, &QPushButton::clicked, this, [this] { togglePaletteVideoPlayback(); });
    connect(videoTimer_, &QTimer::timeout, this, [this] { advancePaletteVideoPlayback(); });
    connect(videoNext_, &QPushButton::clicked, this, [this] { showNextPaletteVideoFrame(); });
    connect(videoGenerate_, &QPushButton::clicked, this, [this] { acceptPaletteVideoRecipe(); });
}

// The direction and generate buttons need at least one beat and a name that is not just spaces.
// The stride is disabled for the whole-screen action because the recipe then uses a step of 1
// whatever the box holds.
void DirectionalEffectDialog::refreshPaletteVideoControls()
{
    stride_->setEnabled(!wholeScreen());
    const bool ready = palette_->count() > 0 && !videoName_->text().trimmed().isEmpty();
    for (QPushButton* button : actionButtons_)
        button->setEnabled(ready);
    videoGenerate_->setEnabled(ready);
    updatePaletteVideoPreview();
}

PaletteVideoRecipe DirectionalEffectDialog::paletteVideoRecipe() const
{
    if (!paletteVideoMode_)
        throw std::logic_error("This dialog is not in video material mode.");
    // Starting from the stored recipe carries over what no control shows here, such as the frame
    // size; the fields below are then overwritten from the controls.
    PaletteVideoRecipe recipe = recipe_;
    recipe.name = videoName_->text().trimmed();
    recipe.palette = paletteColors();
    recipe.rows = rows_->value();
    recipe.columns = columns_->value();
    recipe.frameCount = frameCount_->value();
    recipe.step = wholeScreen() ? 1 : stride_->value();
    recipe.bandWidth = bandWidth_->value();
    recipe.fps = fps_->value();
    recipe.keepParameters = keepParameters_->isChecked();
    // The action mode outranks the stored direction, and only the copy is changed. With a stored
    // direction of right, whole-screen mode yields whole screen, and leaving that mode yields
    // right again. If the stored direction is itself whole screen, a directional mode falls back
    // to left.
    if (wholeScreen())
        recipe.direction = EffectWholeScreen;
    else if (recipe_.direction == EffectWholeScreen)
        recipe.direction = EffectLeft;
    return recipe;
}

void DirectionalEffectDialog::loadPaletteVideoRecipe(const PaletteVideoRecipe& recipe)
{
    // Stored before any control is touched, because setting the controls can emit signals whose
    // handlers build a recipe from this member.
    recipe_ = recipe;
    videoName_->setText(recipe.name);
    rows_->setValue(recipe.rows);
    columns_->setValue(recipe.columns);
    frameCount_->setValue(recipe.frameCount);
    stride_->setValue(recipe.step);
    bandWidth_->setValue(recipe.bandWidth);
    fps_->setValue(recipe.fps);
    keepParameters_->setChecked(recipe.keepParameters);
    actionMode_->setCurrentIndex(recipe.direction == EffectWholeScreen ? 1 : 0);
    // The beats are appended below, so the old ones have to go first or the palette would hold
    // both.
    palette_->clear();
    addPaletteColor(recipe.palette, true);
    // Setters emit no change signal when the value stays the same, so the preview is redrawn
    // explicitly.
    updatePaletteVideoPreview();
}

void DirectionalEffectDialog::updatePaletteVideoPreview()
{
    if (!paletteVideoMode_ || !videoFrame_)
        return;
    // Lowering the maximum can pull the slider back, for example from 48 to 30 when the count
    // drops to 30. Unblocked, that would emit valueChanged and enter this method again.
    const QSignalBlocker block(videoFrame_);
    videoFrame_->setMaximum(frameCount_->value());
    try {
        const PaletteVideoRecipe recipe = paletteVideoRecipe();
        const QSize size = recipe.frameSize.scaled(kPreviewWidth, kPreviewHeight, Qt::KeepAspectRatio);
        const QImage image =
            renderPaletteVideoFrame(recipe, static_cast<std::uint64_t>(videoFrame_->value() - 1), size);
        videoPreview_->setPixmap(QPixmap::fromImage(image));
        // The length is divided as floating point: 36 frames at 24 fps read 1.50 seconds.
        status_->setText(text("%1 · 预览帧 %2/%3 · %4 秒 · %5 × %6 px\n生成后加入动画区左下方素材库。")
                             .arg(directionCaption(recipe.direction))
                             .arg(videoFrame_->value())
                             .arg(recipe.frameCount)
                             .arg(static_cast<double>(recipe.frameCount) / recipe.fps, 0, 'f', 2)
                             .arg(recipe.frameSize.width())
                             .arg(recipe.frameSize.height()));
    } catch (const std::exception&) {
        // A recipe that cannot be built or rendered clears the picture and shows a hint, so no
        // stale frame stays beside changed controls.
        videoPreview_->clear();
        status_->setText(text("选择颜色后可预览，完成后生成到动画素材库。"));
    }
}

void DirectionalEffectDialog::togglePaletteVideoPlayback()
{
    if (videoTimer_->isActive()) {
        videoTimer_->stop();
        videoPlay_->setText(text("播放"));
        return;
    }
    // Starting on the last frame rewinds to 1; otherwise the first tick would find nothing to
    // advance to and stop.
    if (videoFrame_->value() >= videoFrame_->maximum())
        videoFrame_->setValue(1);
    // The interval is in whole milliseconds, so 30 fps gives 33 ms. Above 1000 fps the division
    // yields 0, which would fire on every pass of the event loop, hence the minimum of 1. It is
    // computed here, at the start of playback.
    videoTimer_->start(std::max(1, 1000 / fps_->value()));
    videoPlay_->setText(text("暂停"));
}

// Each tick moves the slider, whose valueChanged signal draws the frame. The tick after the last
// frame stops the timer, so playback does not loop.
void DirectionalEffectDialog::advancePaletteVideoPlayback()
{
    if (videoFrame_->value() < videoFrame_->maximum()) {
        videoFrame_->setValue(videoFrame_->value() + 1);
        return;
    }
    videoTimer_->stop();
    videoPlay_->setText(text("播放"));
}

// Stepping by hand ends playback first, so the timer cannot move the slider on. At the last frame
// the slider stays put.
void DirectionalEffectDialog::showNextPaletteVideoFrame()
{
    videoTimer_->stop();
    videoPlay_->setText(text("播放"));
    videoFrame_->setValue(std::min(videoFrame_->value() + 1, videoFrame_->maximum()));
}

void DirectionalEffectDialog::acceptPaletteVideoRecipe()
{
    try {
        // An invalid recipe shows the reason and leaves the dialog open with its controls
        // untouched.
        paletteVideoRecipe().validate();
    } catch (const std::exception& failure) {
        prompter_.warning(this, text("生成参数无效"), QString::fromUtf8(failure.what()));
        return;
    }
    // The validated recipe was a temporary; the controls still hold its values, so the opener can
    // build it again after the dialog closes.
    accept();
}

} // namespace orvane
