// The text kind of the frame generation dialog: its controls, the live preview on a miniature of
// the lamps, and the text generation job.

#include "generation/FrameGenerationDialog.h"

#include "generation/FrameJob.h"
#include "generation/SamplingPreview.h"
#include "model/ProjectDocument.h"
#include "model/ProjectLimits.h"
#include "model/Prompter.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGraphicsScene>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace orvane {

namespace {

// Caps the frame count box. Applied while the capacity is still 64 bits wide, it also makes the
// conversion to int lossless.
constexpr int kMaxTextFrames = 30'000;
constexpr int kDefaultTextFrames = 90;
// Pause after the last edit before the preview is rebuilt; a burst of keystrokes closer together
// than this causes one rebuild.
constexpr int kTextChangeDelayMs = 80;
// Floor for the preview timer only. A frame duration of 1 ms ticks every 8 ms on screen, while the
// generated frames still get 1 ms.
constexpr int kMinAnimationIntervalMs = 8;
constexpr int kMaxTextRasterSide = 4096;
// Index of the motionless entry in the motion list; it must follow that list's order.
constexpr int kMotionStatic = 0;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Sets the range before the value, since QSpinBox clamps to its current range: a duration of 250
// would be cut to 99 under the default one.
QSpinBox* spinBox(int minimum, int maximum, int value, const char* name, QWidget* parent)
{
    auto* box = new QSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    box->setRange(minimum, maximum);
    box->setValue(value);
    return box;
}

QPushButton* button(const char* caption, const char* name, QWidget* parent)
{
    auto* made = new QPushButton(text(caption), parent);
    made->setObjectName(QString::fromLatin1(name));
    // Keeps Enter in the background colour field from pressing a button of the dialog.
    made->setAutoDefault(false);
    return made;
}

// Selects the whole text when nothing is selected, so a font or colour applies to all of it.
void selectAllWhenNothingSelected(QTextEdit* editor)
{
    if (!editor->textCursor().hasSelection())
        editor->selectAll();
}

} // namespace

// Builds the text controls, then the hidden state, then the two timers, and connects the signals
// last, so that filling in the starting values does not schedule a preview. It expects the
// constructor's layout to be in place.
void FrameGenerationDialog::buildTextControls(std::uint64_t capacity)
{
    auto* row = new QHBoxLayout;
    static_cast<QVBoxLayout*>(layout())->addLayout(row, 1);

    auto* panel = new QWidget(this);
    panel->setObjectName(QStringLiteral("textEffectPanel"));
    auto* left = new QVBoxLayout(panel);
    left->setContentsMargins(16, 12, 16, 12);
    left->setSpacing(10);

    auto* top = new QGridLayout;
    top->setHorizontalSpacing(10);
    top->addWidget(new QLabel(text("移动方向"), panel), 0, 0);
    top->addWidget(new QLabel(text("背景颜色"), panel), 0, 1);
    top->addWidget(new QLabel(text("文字颜色"), panel), 0, 2);
    motion_ = new QComboBox(panel);
    motion_->setObjectName(QStringLiteral("textMotion"));
    // textSettings passes the index on as the motion, so the order of these entries is part of
    // their meaning.
    motion_->addItems({text("静止"), text("向左移动"), text("向右移动"), text("向上移动"), text("向下移动")});
    motion_->setCurrentIndex(1);
    top->addWidget(motion_, 1, 0);
    background_ = new QLineEdit(QStringLiteral("#000000"), panel);
    background_->setObjectName(QStringLiteral("textBackgroundColor"));
    top->addWidget(background_, 1, 1);
    colourButton_ = button("红色 ▾", "textColorButton", panel);
    top->addWidget(colourButton_, 1, 2);
    left->addLayout(top);

    auto* form = new QFormLayout;
    form->setVerticalSpacing(12);
    characterGap_ = spinBox(0, kMaxTextGap, 0, "textCharacterGap", panel);
    form->addRow(text("字间距"), characterGap_);
    // Keeps the limit between 1 and 30,000. A capacity of 50 gives a maximum and a start value of
    // 50, and 100,000 gives 30,000 with a start value of 90. A capacity of 0 gives 1, but the
    // generate button is then disabled.
    const int frames = static_cast<int>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(capacity, kMaxTextFrames)));
    frameCount_ = spinBox(1, frames, std::min(frames, kDefaultTextFrames), "generatedFrameCount", panel);
    form->addRow(text("采集帧数"), frameCount_);
    orientation_ = new QComboBox(panel);
    orientation_->setObjectName(QStringLiteral("textOrientation"));
    // Index 1 is the vertical layout; a handler below copies it to the hidden check box that
    // textSettings reads.
    orientation_->addItems({text("横排：左→右，上→下"), text("竖排：上→下，左→右")});
    form->addRow(text("文字排版"), orientation_);
    mapping_ = new QComboBox(panel);
    mapping_->setObjectName(QStringLiteral("textMapping"));
    // Index 1 makes refreshTextPreview build the sampling grid from the project's sampling area
    // instead of the lamps on the canvas.
    mapping_->addItems({text("画布灯节点（自动适配）"), text("工程采样区域")});
    form->addRow(text("映射范围"), mapping_);
    horizontalOffset_ = spinBox(-128, 128, 0, "textHorizontalOffset", panel);
    verticalOffset_ = spinBox(-128, 128, 0, "textVerticalOffset", panel);
    lineGap_ = spinBox(0, kMaxTextGap, 2, "textLineGap", panel);
    inkThreshold_ = spinBox(1, 255, 80, "textInkThreshold", panel);
    pixelsPerFrame_ = spinBox(1, kMaxTextPixelsPerFrame, 1, "textPixelsPerFrame", panel);
    for (QSpinBox* box : {horizontalOffset_, verticalOffset_, lineGap_, pixelsPerFrame_})
        box->setMaximumWidth(286);
    form->addRow(text("水平偏移"), horizontalOffset_);
    form->addRow(text("垂直偏移"), verticalOffset_);
    form->addRow(text("行 / 列距"), lineGap_);
    form->addRow(text("笔画阈值"), inkThreshold_);
    form->addRow(text("像素 / 帧"), pixelsPerFrame_);
    left->addLayout(form);

    editor_ = new QTextEdit(panel);
    editor_->setObjectName(QStringLiteral("textPatternEditor"));
    editor_->setAcceptRichText(true);
    QFont font(QStringLiteral("Microsoft YaHei"));
    font.setPointSize(9);
    editor_->setFont(font);
    editor_->setPlainText(text("文字"));
    // Colours the sample text through a selection, then moves to the end, which drops the
    // selection, and sets the colour again for text typed next. The result matches the colour
    // button's first caption.
    editor_->selectAll();
    editor_->setTextColor(Qt::red);
    editor_->moveCursor(QTextCursor::End);
    editor_->setTextColor(Qt::red);
    editor_->setMinimumHeight(100);
    left->addWidget(editor_, 1);

    auto* actions = new QHBoxLayout;
    QPushButton* fontButton = button("字体设置", "textFontButton", panel);
    QPushButton* cycle = button("完整循环", "textOneCycleButton", panel);
    generateButton_ = button("采集动画", "generateEffectButton", panel);
    generateButton_->setEnabled(capacity > 0);
    pauseButton_ = button("暂停预览", "textPausePreviewButton", panel);
    // The checked state is itself the paused flag; resumeTextAnimation reads it.
    pauseButton_->setCheckable(true);
    for (QPushButton* made : {fontButton, cycle, generateButton_, pauseButton_})
        actions->addWidget(made);
    left->addLayout(actions);

    info_ = new QLabel(panel);
    info_->setObjectName(QStringLiteral("textEffectStatus"));
    info_->setTextFormat(Qt::PlainText);
    info_->setWordWrap(true);
    info_->setMinimumHeight(36);
    left->addWidget(info_);
    auto* hintRow = new QHBoxLayout;
    auto* hint = new QLabel(text("输入即预览；采集追加到当前花样。\n选中文字可设字体和颜色。"), panel);
    hint->setWordWrap(true);
    hintRow->addWidget(hint, 1);
    QPushButton* close = button("关闭", "textCloseButton", panel);
    hintRow->addWidget(close);
    left->addLayout(hintRow);
    row->addWidget(panel);

    auto* right = new QVBoxLayout;
    right->addWidget(new QLabel(text("画布灯节点预览"), this));
    nodeView_ = new NodePreviewView(this);
    nodeView_->setObjectName(QStringLiteral("textNodeCanvasPreview"));
    nodeView_->setScene(new QGraphicsScene(nodeView_));
    nodeView_->setBackgroundBrush(Qt::black);
    nodeView_->setMinimumSize(320, 220);
    nodeView_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    nodeView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    right->addWidget(nodeView_, 1);
    auto* mappingNote = new QLabel(text("按实际灯节点坐标取色；预览与采集使用同一映射。"), this);
    mappingNote->setWordWrap(true);
    right->addWidget(mappingNote);
    row->addLayout(right, 1);

    // Hidden state: the raster of the last preview, the frame duration and the layout choice.
    rasterWidth_ = spinBox(1, kMaxTextRasterSide, 1, "frameRasterWidth", this);
    rasterHeight_ = spinBox(1, kMaxTextRasterSide, 1, "frameRasterHeight", this);
    // Frames for an existing effect take over the duration of its first frame, clamped to the
    // allowed range. With no such effect, or one without frames, the duration is 40 ms.
    int duration = 40;
    if (effectIndex_ >= 0 && static_cast<std::size_t>(effectIndex_) < document_.effects.size()) {
        const TimelineEffect& effect = document_.effects[static_cast<std::size_t>(effectIndex_)];
        if (!effect.frames.empty())
            duration = std::clamp(effect.frames.front().durationMs, 1, kMaxFrameDurationMs);
    }
    frameDuration_ = spinBox(1, kMaxFrameDurationMs, duration, "frameDurationMs", this);
    vertical_ = new QCheckBox(this);
    vertical_->setObjectName(QStringLiteral("textVertical"));
    // These widgets belong to no layout, so if visible they would lie over the dialog's top left
    // corner.
    for (QWidget* hidden : std::initializer_list<QWidget*>{rasterWidth_, rasterHeight_, frameDuration_, vertical_})
        hidden->setVisible(false);

    // Only set up here. It starts once a preview has been rendered, and its interval is fixed from
    // the duration chosen above.
    animationTimer_ = new QTimer(this);
    animationTimer_->setInterval(std::max(kMinAnimationIntervalMs, frameDuration_->value()));
    connect(animationTimer_, &QTimer::timeout, this, [this] {
        if (!render_)
            return;
        // Wraps at the cycle's length: with 30 frames, 29 is followed by 0. The lower bound of 1
        // prevents a division by zero.
        textFrame_ = (textFrame_ + 1) % std::max(1, textCycleFrameCount(*render_));
        showTextFrame();
    });
    changeTimer_ = new QTimer(this);
    changeTimer_->setSingleShot(true);
    changeTimer_->setInterval(kTextChangeDelayMs);
    connect(changeTimer_, &QTimer::timeout, this, [this] { refreshTextPreview(); });

    // Starting a running single-shot timer begins its delay again, which is what merges quick
    // edits into one refresh.
    const auto restart = [this] { changeTimer_->start(); };
    connect(editor_, &QTextEdit::textChanged, this, restart);
    connect(background_, &QLineEdit::textChanged, this, restart);
    // The frame count box is left out: changing it alone does not rebuild the preview, and its
    // value is read at the next refresh or generation.
    for (QSpinBox* box : {characterGap_, horizontalOffset_, verticalOffset_, lineGap_, inkThreshold_, pixelsPerFrame_})
        connect(box, &QSpinBox::valueChanged, this, restart);
    for (QComboBox* box : {motion_, mapping_, orientation_})
        connect(box, &QComboBox::currentIndexChanged, this, restart);
    // Runs at once, while the refresh waits for the timer, so the check box is already right when
    // textSettings reads it.
    connect(orientation_, &QComboBox::currentIndexChanged, this,
            [this](int index) { vertical_->setChecked(index == 1); });
    connect(fontButton, &QPushButton::clicked, this, [this] { guarded([&] { chooseTextFont(); }); });
    connect(colourButton_, &QPushButton::clicked, this, [this] { guarded([&] { chooseTextColour(); }); });
    connect(pauseButton_, &QPushButton::toggled, this, [this](bool paused) { setPreviewPaused(paused); });
    connect(cycle, &QPushButton::clicked, this, [this] { showFullCycle(); });
    connect(generateButton_, &QPushButton::clicked, this, [this] { generate(false); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    // The first preview waits for the event loop, which lets the opener install a lamp sink after
    // construction and still receive that first frame.
    QTimer::singleShot(0, this, [this] { refreshTextPreview(); });
}

// Collects the controls into one value that preview and generation share, so both render from the
// same settings. Antialiasing, looping and centring are fixed, and the frame count comes from the
// caller.
TextEffectSettings FrameGenerationDialog::textSettings(int frameCount) const
{
    TextEffectSettings settings;
    // The HTML carries the fonts and colours of single characters; the editor's own font is passed
    // separately.
    settings.html = editor_->toHtml();
    settings.font = editor_->font();
    // Text that QColor cannot read as a colour name yields an invalid colour here, not an
    // exception.
    settings.background = QColor(background_->text());
    settings.vertical = vertical_->isChecked();
    settings.antialias = true;
    settings.motion = motion_->currentIndex();
    settings.horizontalOffset = horizontalOffset_->value();
    settings.verticalOffset = verticalOffset_->value();
    settings.pixelsPerFrame = pixelsPerFrame_->value();
    settings.frameDurationMs = frameDuration_->value();
    settings.frameCount = frameCount;
    settings.loop = true;
    settings.centre = true;
    settings.characterGap = characterGap_->value();
    settings.lineGap = lineGap_->value();
    settings.inkThreshold = inkThreshold_->value();
    // Asked for again on each call instead of reusing the value the controls were built with.
    settings.frameCapacity = effectFrameCapacity(document_, effectIndex_);
    return settings;
}

// The video kind never creates the timer, so the null check makes it report false.
bool FrameGenerationDialog::textAnimationRunning() const { return animationTimer_ && animationTimer_->isActive(); }

// Starts the timer only with something rendered, the pause button up and a motion chosen.
// Refreshing and generating both end through here, so neither overrides a pause.
void FrameGenerationDialog::resumeTextAnimation()
{
    if (render_ && !pauseButton_->isChecked() && motion_->currentIndex() != kMotionStatic)
        animationTimer_->start();
}

// Rebuilds the preview from nothing: the sampling grid, the lamp map made from it, the rendered
// text, and the overlay that shows the lamps. Any step that reports an error leaves render_ empty,
// and other methods take that as having nothing to show or generate.
void FrameGenerationDialog::refreshTextPreview()
{
    if (kind_ != Text)
        return;
    animationTimer_->stop();
    render_.reset();
    // Clearing the scene deletes the overlay it owns, so the pointer is dropped first and cannot
    // be left dangling.
    overlay_ = nullptr;
    nodeView_->scene()->clear();
    try {
        const TextSamplingSource source = buildTextSamplingGrid(document_, mapping_->currentIndex() == 1);
        // The steps share one error text, and each runs only while it is empty, so the status line
        // shows the first failure. If the grid or the map fails, the text is never rendered.
        QString error = source.error;
        if (error.isEmpty()) {
            map_ = buildLampSamplingMap(source.document, source.raster, &error);
            if (error.isEmpty())
                render_ = renderTextEffect(textSettings(frameCount_->value()), source.raster, &error);
        }
        // map_ may still hold an earlier map at this point, which is why showTextFrame checks
        // render_ as well.
        if (!render_) {
            info_->setText(error);
            return;
        }
        rasterWidth_->setValue(render_->raster.width());
        rasterHeight_->setValue(render_->raster.height());
        // Created with frame 0 and handed to the scene, which then owns it; overlay_ only lets
        // showTextFrame reach the lamps.
        overlay_ = new SamplingOverlay(document_, map_, renderTextFrame(*render_, 0), true);
        nodeView_->scene()->addItem(overlay_);
        nodeView_->scene()->setSceneRect(overlay_->boundingRect());
        nodeView_->fitInView(overlay_->boundingRect(), Qt::KeepAspectRatio);
        textFrame_ = 0;
        showTextFrame();
        info_->setText(text("%1 个灯节点；采样：%2×%3；循环：%4帧。\n偏移和间距单位为采样像素。")
                           .arg(map_.lampPixels.size())
                           .arg(render_->raster.width())
                           .arg(render_->raster.height())
                           .arg(textCycleFrameCount(*render_)));
        // Comes last so that the timer starts only after the overlay and the first frame are in
        // place. A paused preview shows the new frame 0 and stays still.
        resumeTextAnimation();
    } catch (const std::exception& failure) {
        // Reported in the status line and not in a box, because this also runs while the user is
        // typing.
        animationTimer_->stop();
        info_->setText(QString::fromUtf8(failure.what()));
    }
}

// Samples the current frame through the lamp map and passes the colours to the overlay and the
// lamp sink. The refresh and the animation timer both use it; the caller sets textFrame_
// beforehand.
void FrameGenerationDialog::showTextFrame()
{
    if (!render_ || map_.lampPixels.empty())
        return;
    try {
        const AnimationFrame frame = map_.sampleImage(renderTextFrame(*render_, textFrame_),
                                                      static_cast<std::uint32_t>(frameDuration_->value()));
        const SharedColors colors = frame.payload.colors();
        if (overlay_) {
            std::vector<OverlayLamp>& lamps = overlay_->lamps();
            // The loop below pairs lamps and colours by index, so a shorter colour list would be
            // read past its end. The exception is caught in this method.
            if (!colors || lamps.size() != colors->size())
                throw std::invalid_argument("Node preview color count does not match the sampled geometry");
            for (std::size_t i = 0; i < lamps.size(); ++i) {
                const Color& sampled = (*colors)[i];
                // The screen has no white channel, so white is added to red, green and blue, each
                // capped at 255. Red 200, green 50, blue 0 with white 100 shows as 255, 150, 100.
                // The lamp sink gets the sampled colours unmixed.
                lamps[i].colour = QColor(std::min(sampled.r + sampled.w, 255), std::min(sampled.g + sampled.w, 255),
                                         std::min(sampled.b + sampled.w, 255));
            }
            overlay_->update();
        }
        if (lampPreview_ && colors)
            lampPreview_(*colors);
    } catch (const std::exception& failure) {
        // Stopping the timer keeps the same failure from coming back at each tick.
        animationTimer_->stop();
        info_->setText(QString::fromUtf8(failure.what()));
    }
}

void FrameGenerationDialog::chooseTextFont()
{
    const std::optional<QFont> font = prompter_.chooseFont(this, editor_->currentFont());
    if (!font)
        return;
    // Done only after the chooser returned a font, so cancelling leaves the cursor and selection
    // alone.
    selectAllWhenNothingSelected(editor_);
    // Applying a format counts as a change of the document, so the editor's textChanged signal
    // schedules the refresh.
    editor_->setCurrentFont(*font);
}

void FrameGenerationDialog::chooseTextColour()
{
    const std::optional<QColor> colour = prompter_.chooseColor(this, editor_->textColor(), text("文字颜色"), false);
    if (!colour || !colour->isValid())
        return;
    selectAllWhenNothingSelected(editor_);
    editor_->setTextColor(*colour);
    // The caption switches to the colour's hexadecimal name, such as #00ff00.
    colourButton_->setText(colour->name() + text(" ▾"));
}

// The caption names what the next click will do. Pausing keeps textFrame_, so the animation goes
// on from the same frame unless a refresh has reset it to 0.
void FrameGenerationDialog::setPreviewPaused(bool paused)
{
    if (paused) {
        pauseButton_->setText(text("继续预览"));
        animationTimer_->stop();
    } else {
        pauseButton_->setText(text("暂停预览"));
        if (render_)
            animationTimer_->start();
    }
}

void FrameGenerationDialog::showFullCycle()
{
    // Refreshes first because edits may still be waiting for the delay timer, and the cycle length
    // must belong to the current controls.
    refreshTextPreview();
    // The box clamps the value: a cycle of 120 frames becomes 100 when the effect has room for
    // 100.
    if (render_)
        frameCount_->setValue(textCycleFrameCount(*render_));
}

// Renders the text frames in a job. The refresh at the start brings the render and the map up to
// date with the controls; if it fails, the status line already gives the reason and no job starts.
void FrameGenerationDialog::generateText()
{
    refreshTextPreview();
    if (!render_ || map_.lampPixels.empty())
        return;
    animationTimer_->stop();
    const TextEffectSettings settings = textSettings(frameCount_->value());
    // The job works on copies of the settings, the render and the map, so a later refresh that
    // resets render_ cannot affect it.
    const std::shared_ptr<GeneratedFrames> outcome =
        runFrameJob(this, text("生成文字花样"), settings.frameCount,
                    [settings, render = *render_, map = map_](GenerationControl& control) {
                        return renderTextFrames(render, map, settings.frameCount, settings.frameDurationMs,
                                                settings.frameCapacity, control);
                    });
    // Restarted before the outcome is checked, so that the preview also goes on after a cancelled
    // or failed job.
    resumeTextAnimation();
    if (!acceptOutcome(outcome))
        return;
    // The record must be in place before accept() returns control to the opener.
    result_ = outcome;
    accept();
}

} // namespace orvane
