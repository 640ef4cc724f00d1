/*
 * Builds the dialog's window and carries the video kind from choosing a source to sampled lamp
 * frames. A path that is typed, picked from disk, fetched through the cloud callback or captured
 * from the network ends up in the path field, and inspectMedia reads it and resets the frame
 * sliders. Preview and capture share generateMedia, which gives a frame job its own copy of the
 * project data. A preview is drawn here and sent to the lamp sink; a successful capture becomes
 * the result and closes the dialog. Only one kind's controls are built, so the other kind's widget
 * pointers stay null.
 */
#include "generation/FrameGenerationDialog.h"

#include "generation/FfmpegFrameDecoder.h"
#include "generation/FfmpegTools.h"
#include "generation/FrameJob.h"
#include "generation/SamplingPreview.h"
#include "generation/VideoProbe.h"
#include "model/ProjectDocument.h"
#include "model/Prompter.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFormLayout>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QUuid>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace orvane {

namespace {

// Highest frame index the sliders offer. It is the range while the frame count is unknown and the
// cap for longer videos; an end value of -1 still means the video's end.
constexpr int kMaxSliderFrame = 99'999;
constexpr int kMaxNetworkUrlLength = 8192;
constexpr int kMaxNetworkCaptureSeconds = 600;
constexpr int kDefaultNetworkCaptureSeconds = 30;
// Zooming in uses this factor and zooming out its reciprocal, so the two buttons' factors cancel
// out.
constexpr double kZoomStep = 1.5;

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Forces plain text because QLabel would otherwise guess the format, and a tool's error message
// containing angle brackets could be taken for markup.
QLabel* plainLabel(const QString& content, QWidget* parent)
{
    auto* label = new QLabel(content, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QSlider* frameSlider(int minimum, int value, const char* name, QWidget* parent)
{
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(QString::fromLatin1(name));
    // The range must be set before the value: QSlider clamps a value to its current range, so the
    // end slider's -1 would become 0 under the default range.
    slider->setRange(minimum, kMaxSliderFrame);
    slider->setValue(value);
    return slider;
}

// How the video is placed under the lamps, by the project's sampling profile.
QString mappingSentence(const ProjectDocument& document)
{
    // The template mapping is tested first, so its sentence is shown even when the profile is
    // enabled as well.
    if (document.samplingProfile.templateMapping)
        return text("以底图边框左上角为基准，按灯点位置取色；视频须保持底图比例与留白。");
    if (document.samplingProfile.enabled)
        return text("以已保存的映射边框左上角为基准，按灯点位置取色。");
    return text("以全部灯点外框左上角为基准，映射到视频画面；已有底图时请先载入配套映射配置。");
}

} // namespace

// Sets up the window and builds the controls of the chosen kind. The cache folder is created here
// for both kinds, but its validity is checked only when a cloud or network video needs it.
// QTemporaryDir removes the folder with the dialog, so a cached video's path must not be used
// after that.
FrameGenerationDialog::FrameGenerationDialog(Kind kind, const ProjectDocument& document, Prompter& prompter,
                                             QWidget* parent, int effectIndex,
                                             std::function<QString(const QString&)> chooseCloudVideo)
    : QDialog(parent), kind_(kind), document_(document), effectIndex_(effectIndex),
      cache_(std::make_unique<QTemporaryDir>()), chooseCloudVideo_(std::move(chooseCloudVideo)),
      prompter_(prompter)
{
    setObjectName(QStringLiteral("frameGenerationDialog"));
    if (kind_ == Text) {
        setWindowTitle(text("文字动画"));
        resize(840, 655);
    } else {
        setWindowTitle(text("视频采集"));
        resize(840, 760);
    }
    // Both builders fetch this layout through layout() and cast it to QVBoxLayout, so it must be
    // installed before they run and keep this type.
    auto* layout = new QVBoxLayout(this);
    frameLabel_ = new QLineEdit(kind_ == Media ? text("媒体片段") : text("文字花样"), this);
    frameLabel_->setObjectName(QStringLiteral("frameLabel"));
    frameLabel_->setMaxLength(256);
    // The field is never shown; it only holds the default name that frameLabelText returns.
    frameLabel_->setVisible(false);
    layout->addWidget(frameLabel_);
    // With a capacity of 0 either builder leaves the generate button disabled.
    const std::uint64_t capacity = effectFrameCapacity(document_, effectIndex_);
    if (kind_ == Text)
        buildTextControls(capacity);
    else
        buildMediaControls(capacity);
}

// Defined here because the header only forward-declares QTemporaryDir, and the unique_ptr needs
// the complete type to delete it.
FrameGenerationDialog::~FrameGenerationDialog() = default;


void FrameGenerationDialog::setLampPreview(std::function<void(const std::vector<Color>&)> sink)
{
    // Both kinds test the sink before calling it, so an empty function simply turns lamp output
    // off.
    lampPreview_ = std::move(sink);
}

QString FrameGenerationDialog::frameLabelText() const { return frameLabel_->text(); }

// Runs a slot's work and turns a std::exception into a warning box, since an exception must not
// escape into Qt's event loop. The message is read as UTF-8, which is how raiseRuntimeError
// encodes it. Exceptions of other types pass through.
void FrameGenerationDialog::guarded(const std::function<void()>& reaction)
{
    try {
        reaction();
    } catch (const std::exception& failure) {
        prompter_.warning(this, windowTitle(), QString::fromUtf8(failure.what()));
    }
}

// Builds the video controls from top to bottom and connects them once the widgets their handlers
// touch exist. The path field's change handler, for example, uses both the preview scene and the
// info line.
void FrameGenerationDialog::buildMediaControls(std::uint64_t capacity)
{
    auto* layout = static_cast<QVBoxLayout*>(this->layout());
    auto* form = new QFormLayout;
    layout->addLayout(form);

    auto* sourceRow = new QHBoxLayout;
    mediaPath_ = new QLineEdit(this);
    mediaPath_->setObjectName(QStringLiteral("mediaInputPath"));
    mediaPath_->setPlaceholderText(text("选择本地、云端或网络视频"));
    sourceRow->addWidget(mediaPath_, 1);
    auto* browse = new QPushButton(text("本地视频…"), this);
    browse->setObjectName(QStringLiteral("browseVideoButton"));
    auto* cloud = new QPushButton(text("云端视频…"), this);
    cloud->setObjectName(QStringLiteral("cloudVideoButton"));
    cloud->setEnabled(static_cast<bool>(chooseCloudVideo_));
    auto* network = new QPushButton(text("网络采集…"), this);
    network->setObjectName(QStringLiteral("networkVideoButton"));
    for (QPushButton* button : {browse, cloud, network}) {
        button->setAutoDefault(false);
        sourceRow->addWidget(button);
    }
    form->addRow(text("视频文件"), sourceRow);

    // The result only picks the status sentence. It is not kept, because generateMedia looks the
    // tools up again for each run.
    const bool toolsFound = !resolveFfmpegTool(QStringLiteral("ffmpeg")).isEmpty()
                            && !resolveFfmpegTool(QStringLiteral("ffprobe")).isEmpty();
    QLabel* engine = plainLabel(toolsFound ? text("内置视频引擎已就绪，无需另行安装或设置。")
                                           : text("内置视频组件缺失，请重新安装完整的 Orvane 软件包。"),
                                this);
    engine->setObjectName(QStringLiteral("bundledVideoEngineStatus"));
    form->addRow(engine);
    QLabel* guide = plainLabel(text("按原视频逐帧采集到结束，不重复、不丢帧。\n") + mappingSentence(document_)
                                   + text("\n预览白圈为真实灯点；滚轮缩放、拖动平移仅改变视图，不改变取色。"),
                               this);
    guide->setObjectName(QStringLiteral("videoSamplingGuide"));
    form->addRow(guide);

    info_ = plainLabel(text("选择视频后，点击“预览首帧”检查视频与DXF灯点是否对应。"), this);
    info_->setObjectName(QStringLiteral("videoSourceDescription"));
    layout->addWidget(info_);

    mediaView_ = new SamplingPreview(this);
    mediaView_->setObjectName(QStringLiteral("mediaSamplingView"));
    // setScene does not take ownership, so the view is made the scene's parent to have it deleted
    // with the view.
    mediaView_->setScene(new QGraphicsScene(mediaView_));
    mediaView_->setBackgroundBrush(QColor(20, 24, 30));
    mediaView_->setDragMode(QGraphicsView::ScrollHandDrag);
    mediaView_->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    mediaView_->setResizeAnchor(QGraphicsView::AnchorViewCenter);
    mediaView_->setMinimumHeight(240);
    layout->addWidget(mediaView_, 1);

    auto* zoomRow = new QHBoxLayout;
    const struct {
        const char* caption;
        const char* name;
        double factor; // 0: fit
    } zooms[] = {{"放大", "mediaZoomIn", kZoomStep}, {"缩小", "mediaZoomOut", 1.0 / kZoomStep}, {"适合窗口", "mediaZoomFit", 0.0}};
    for (const auto& zoom : zooms) {
        auto* button = new QPushButton(text(zoom.caption), this);
        button->setObjectName(QString::fromLatin1(zoom.name));
        button->setAutoDefault(false);
        // Copied out of the table entry because the click handler runs long after this loop and
        // its local table are gone.
        const double factor = zoom.factor;
        connect(button, &QPushButton::clicked, this, [this, factor] {
            // A positive factor scales the view, 1.5 to enlarge and about 0.667 to shrink. The
            // table's 0 falls through to fitting, which is skipped while the scene holds no
            // picture.
            if (factor > 0.0)
                zoomPreview(mediaView_, factor);
            else if (!mediaView_->scene()->items().isEmpty())
                mediaView_->fitInView(mediaView_->scene()->sceneRect(), Qt::KeepAspectRatio);
        });
        zoomRow->addWidget(button);
    }
    zoomRow->addStretch(1);
    layout->addLayout(zoomRow);

    auto* sliders = new QFormLayout;
    currentFrame_ = frameSlider(0, 0, "videoCurrentFrame", this);
    startFrame_ = frameSlider(0, 0, "videoStartFrame", this);
    // The end slider starts one step below the others: -1 stands for the end of the video, while 0
    // is a real frame.
    endFrame_ = frameSlider(-1, -1, "videoEndFrame", this);
    auto* startButton = new QPushButton(text("开始"), this);
    startButton->setObjectName(QStringLiteral("videoSetStartFrame"));
    auto* endButton = new QPushButton(text("结束"), this);
    endButton->setObjectName(QStringLiteral("videoSetEndFrame"));
    for (QPushButton* button : {startButton, endButton})
        button->setAutoDefault(false);
    sliders->addRow(text("当前帧"), currentFrame_);
    sliders->addRow(startButton, startFrame_);
    sliders->addRow(endButton, endFrame_);
    layout->addLayout(sliders);
    frameRange_ = plainLabel(QString(), this);
    frameRange_->setObjectName(QStringLiteral("videoFrameRange"));
    layout->addWidget(frameRange_);
    // Any change of value refreshes the label, whether it comes from dragging, the keyboard, the
    // two buttons or resetFrameRange.
    for (QSlider* slider : {currentFrame_, startFrame_, endFrame_})
        connect(slider, &QSlider::valueChanged, this, [this] { updateFrameRangeLabel(); });
    updateFrameRangeLabel();
    connect(startButton, &QPushButton::clicked, this, [this] { startFrame_->setValue(currentFrame_->value()); });
    connect(endButton, &QPushButton::clicked, this, [this] { endFrame_->setValue(currentFrame_->value()); });
    // Previews on release rather than on each value change, because a preview starts a whole
    // decoding job. Moving the slider with the keyboard updates the label but emits no release, so
    // it does not preview.
    connect(currentFrame_, &QSlider::sliderReleased, this, [this] { generate(true); });

    // Covers typed paths, on Enter or when the field loses focus. setText does not emit this
    // signal, which is why the choosers call inspectMedia themselves.
    connect(mediaPath_, &QLineEdit::editingFinished, this, [this] { inspectMedia(); });
    // This signal also fires when a chooser sets a different path, so a preview of the former
    // video never stays beside the new path.
    connect(mediaPath_, &QLineEdit::textChanged, this, [this] {
        mediaView_->scene()->clear();
        info_->setText(text("视频已更改，请重新预览。"));
    });
    connect(browse, &QPushButton::clicked, this, [this] { guarded([&] { chooseLocalVideo(); }); });
    connect(cloud, &QPushButton::clicked, this, [this] { guarded([&] { chooseCloudVideo(); }); });
    connect(network, &QPushButton::clicked, this, [this] { chooseNetworkVideo(); });

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    // ActionRole buttons neither accept nor reject the dialog; a capture closes it only from
    // generateMedia, after success.
    QPushButton* preview = buttons->addButton(text("预览当前帧"), QDialogButtonBox::ActionRole);
    preview->setObjectName(QStringLiteral("previewGeneratedFrameButton"));
    generateButton_ = buttons->addButton(text("采集动画"), QDialogButtonBox::ActionRole);
    generateButton_->setObjectName(QStringLiteral("generateEffectButton"));
    generateButton_->setEnabled(capacity > 0);
    // No default button: Enter in the path field takes the typed video and keeps the dialog open.
    for (QPushButton* button : {buttons->button(QDialogButtonBox::Cancel), preview, generateButton_})
        button->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(preview, &QPushButton::clicked, this, [this] { generate(true); });
    connect(generateButton_, &QPushButton::clicked, this, [this] { generate(false); });
    layout->addWidget(buttons);
}

void FrameGenerationDialog::updateFrameRangeLabel()
{
    // The label exists only in the video kind and only once its controls are built.
    if (!frameRange_)
        return;
    // A negative end is written as the words for the video's end instead of a number, so the
    // initial state reads 0, 0 and that wording.
    const int end = endFrame_->value();
    frameRange_->setText(text("当前帧：%1　开始帧：%2　结束帧：%3（从0编号，包含两端）")
                             .arg(currentFrame_->value())
                             .arg(startFrame_->value())
                             .arg(end < 0 ? text("视频结束") : QString::number(end)));
}

// Drops the former video's selection: current and start return to 0 and end to -1, meaning up to
// the video's end. The maximum is the last frame's index, not the frame count. Each range is set
// before its value so the value is not clamped to the old range.
void FrameGenerationDialog::resetFrameRange(int maximum)
{
    currentFrame_->setRange(0, maximum);
    currentFrame_->setValue(0);
    startFrame_->setRange(0, maximum);
    startFrame_->setValue(0);
    endFrame_->setRange(-1, maximum);
    endFrame_->setValue(-1);
    updateFrameRangeLabel();
}

void FrameGenerationDialog::chooseLocalVideo()
{
    const QString path = prompter_.openFileName(
        this, text("选择视频文件"), QString(),
        text("视频文件 (*.mp4 *.mov *.mkv *.avi *.webm *.m4v *.mpeg *.mpg *.ts *.mts *.m2ts *.wmv *.flv);;所有文件 (*)"));
    // An empty path means the chooser was cancelled, and the current video is kept.
    if (path.isEmpty())
        return;
    mediaPath_->setText(path);
    inspectMedia();
}

void FrameGenerationDialog::chooseCloudVideo()
{
    if (!chooseCloudVideo_)
        return;
    // QTemporaryDir does not throw when it cannot create its folder; it reports that only through
    // isValid.
    if (!cache_->isValid()) {
        prompter_.warning(this, text("云端视频"), text("无法建立视频缓存目录。"));
        return;
    }
    // The callback stores the video inside the dialog's cache folder. An exception from it reaches
    // the warning box of the guarded click handler.
    const QString path = chooseCloudVideo_(cache_->path());
    if (path.isEmpty())
        return;
    mediaPath_->setText(path);
    inspectMedia();
}

// Reads the video's properties in a frame job and sets the sliders to match. The GeneratedFrames
// record carries only the error and the cancel flag here; the properties travel through the shared
// info object.
void FrameGenerationDialog::inspectMedia()
{
    const QString path = mediaPath_->text().trimmed();
    if (path.isEmpty())
        return;
    // The job captures the pointer by value, so it fills the same object that is read below once
    // runFrameJob returns.
    const auto info = std::make_shared<MediaSourceInfo>();
    const std::shared_ptr<GeneratedFrames> outcome =
        runFrameJob(this, text("读取视频"), 0, [info, path](GenerationControl& control) {
            *info = readMediaSourceInfo(path, control);
            GeneratedFrames record;
            record.error = info->error;
            // Taken after the reading so that a cancel which arrived during it is recorded too.
            record.cancelled = control.cancelled.load();
            return record;
        });
    // Cancelling comes before the error check: the sliders and the info line stay as they were,
    // even if the interrupted read left an error.
    if (outcome->cancelled)
        return;
    if (!info->error.isEmpty()) {
        info_->setText(info->error);
        return;
    }
    // Turns a count into the last index. 250 frames give 249, 150,000 frames are capped at 99,999,
    // and an unknown count, below 1, gives the full slider range.
    resetFrameRange(info->frameCount >= 1 ? std::min(info->frameCount - 1, kMaxSliderFrame) : kMaxSliderFrame);
    // An estimated count is marked as approximate, and an unknown one is said to be settled during
    // capture.
    const QString frames = info->frameCount < 1
                               ? text("帧数待采集时核实")
                               : text("%1%2帧").arg(info->frameCountEstimated ? text("约") : QString()).arg(info->frameCount);
    info_->setText(text("%1×%2；%3 FPS；%4。\n采集时会逐帧核实总数，默认从第0帧直到视频结束。")
                       .arg(info->size.width())
                       .arg(info->size.height())
                       .arg(info->frameRate, 0, 'f', 3)
                       .arg(frames));
}

// Asks for an address, downloads or records the video into the cache folder, and from there treats
// it like a local file. The path field changes only after success, so a cancelled or failed
// capture keeps the former video.
void FrameGenerationDialog::chooseNetworkVideo()
{
    QDialog source(this);
    source.setObjectName(QStringLiteral("networkVideoSourceDialog"));
    source.setWindowTitle(text("网络视频采集"));
    source.setMinimumWidth(520);
    auto* layout = new QVBoxLayout(&source);
    auto* form = new QFormLayout;
    auto* mode = new QComboBox(&source);
    mode->setObjectName(QStringLiteral("networkVideoMode"));
    // The item data says whether the source is live. Later code reads that flag and not the index,
    // so the entries can be reordered, provided the initial state of the seconds box still fits
    // the first one.
    mode->addItem(text("网络视频文件（HTTP / HTTPS）"), false);
    mode->addItem(text("摄像头 / 直播流（RTSP / HLS）"), true);
    form->addRow(text("来源类型"), mode);
    auto* url = new QLineEdit(&source);
    url->setObjectName(QStringLiteral("networkVideoUrl"));
    url->setPlaceholderText(text("输入视频直链或摄像头地址"));
    url->setMaxLength(kMaxNetworkUrlLength);
    form->addRow(text("视频地址"), url);
    auto* seconds = new QSpinBox(&source);
    seconds->setObjectName(QStringLiteral("networkCaptureSeconds"));
    seconds->setRange(1, kMaxNetworkCaptureSeconds);
    seconds->setValue(kDefaultNetworkCaptureSeconds);
    seconds->setSuffix(text(" 秒"));
    // Matches the file mode selected at the start; the mode signal is connected later and reports
    // only changes.
    seconds->setEnabled(false);
    form->addRow(text("录制时长"), seconds);
    layout->addLayout(form);
    layout->addWidget(plainLabel(text("文件下载完成或直播录制完成后，可预览并按灯点取帧。\nRTSP 摄像头按接收时间记录；"
                                      "需提供视频源地址，普通网页地址不适用。"),
                                 &source));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &source);
    buttons->button(QDialogButtonBox::Ok)->setText(text("读取视频"));
    layout->addWidget(buttons);
    connect(mode, &QComboBox::currentIndexChanged, &source,
            [mode, seconds] { seconds->setEnabled(mode->currentData().toBool()); });
    connect(buttons, &QDialogButtonBox::accepted, &source, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &source, &QDialog::reject);
    if (source.exec() != QDialog::Accepted)
        return;

    const QString failure = text("无法建立视频缓存目录。");
    if (!cache_->isValid()) {
        prompter_.warning(this, text("网络采集"), failure);
        return;
    }
    // Each capture gets its own folder because the file names below are fixed. Without it a second
    // capture would write over the video the path field may still name.
    const QString folder = QDir(cache_->path()).filePath(QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!QDir().mkpath(folder)) {
        prompter_.warning(this, text("网络采集"), failure);
        return;
    }
    // The input dialog lives on this function's stack, so its widgets can still be read after exec
    // has closed it.
    const bool live = mode->currentData().toBool();
    const QString target = QDir(folder).filePath(live ? text("直播片段.mkv") : text("网络视频"));
    const QString address = url->text().trimmed();
    // The chosen length, 1 to 600 seconds, counts only for a live source; a file download passes 0
    // whatever the disabled box shows.
    const int duration = live ? seconds->value() : 0;
    const std::shared_ptr<GeneratedFrames> outcome =
        runFrameJob(this, live ? text("录制网络视频") : text("下载网络视频"), 0,
                    [address, target, duration](GenerationControl& control) {
                        // cacheNetworkVideo returns its error as text, empty on success, and the
                        // record carries it back.
                        GeneratedFrames record;
                        record.error = FfmpegFrameDecoder::cacheNetworkVideo(address, target, duration, control);
                        record.cancelled = control.cancelled.load();
                        return record;
                    });
    if (outcome->cancelled)
        return;
    if (!outcome->error.isEmpty()) {
        prompter_.warning(this, text("网络采集失败"), outcome->error);
        return;
    }
    mediaPath_->setText(target);
    inspectMedia();
}

// Entry point for both kinds. A preview request does nothing in the text kind, whose preview is
// refreshed as the controls change.
void FrameGenerationDialog::generate(bool previewOnly)
{
    guarded([&] {
        if (kind_ == Media)
            generateMedia(previewOnly);
        else if (!previewOnly)
            generateText();
    });
}

// Decodes and samples the video through one path for preview and capture; the options set the
// difference. Both tools are resolved anew here, so the outcome does not depend on what was found
// when the dialog opened.
void FrameGenerationDialog::generateMedia(bool previewOnly)
{
    MediaDecodeOptions options;
    options.sourcePath = mediaPath_->text();
    options.ffmpegPath = resolveFfmpegTool(QStringLiteral("ffmpeg"));
    options.ffprobePath = resolveFfmpegTool(QStringLiteral("ffprobe"));
    options.previewOnly = previewOnly;
    if (previewOnly) {
        // A preview asks for one frame from the current position: at 120 it passes first 120, no
        // last frame and a maximum of 1. A capture with start 10 and end 19 passes those two, both
        // included, with the effect's capacity as the limit.
        options.firstFrame = currentFrame_->value();
        options.lastFrame = -1;
        options.maxFrames = 1;
    } else {
        options.firstFrame = startFrame_->value();
        options.lastFrame = endFrame_->value();
        options.maxFrames = effectFrameCapacity(document_, effectIndex_);
    }
    // The job's own document: the lamps, the canvas and the sampling profile as they are now.
    auto jobDocument = std::make_shared<ProjectDocument>();
    // Only the fields listed here reach the job, and the effects are not among them. A project
    // setting that the decoder starts to read must be added, or the job sees its default.
    jobDocument->frameCache = document_.frameCache;
    // Assigns the graphs themselves and not the pointer that holds them.
    jobDocument->editableGraphs() = *document_.graphs;
    jobDocument->width = document_.width;
    jobDocument->height = document_.height;
    jobDocument->pointDiameter = document_.pointDiameter;
    jobDocument->spacing = document_.spacing;
    jobDocument->gridSpacing = document_.gridSpacing;
    jobDocument->showGrid = document_.showGrid;
    jobDocument->snapToGrid = document_.snapToGrid;
    jobDocument->orthogonal = document_.orthogonal;
    jobDocument->samplingProfile = document_.samplingProfile;
    const std::shared_ptr<GeneratedFrames> outcome =
        runFrameJob(this, text("采集完整视"), 0, [options, jobDocument](GenerationControl& control) {
            return FfmpegFrameDecoder().decode(options, *jobDocument, control);
        });
    if (!acceptOutcome(outcome))
        return;
    if (!previewOnly) {
        // Stored before accept() so that the opener finds the record as soon as the dialog ends. A
        // preview never sets it.
        result_ = outcome;
        accept();
        return;
    }
    // Caught here and not left to guarded, so the box is titled as a preview failure, and the info
    // line and the lamps keep their state.
    try {
        showSampledVideoFrame(mediaView_, document_, outcome->preview);
    } catch (const std::exception& failure) {
        prompter_.warning(this, text("预览失败"), QString::fromUtf8(failure.what()));
        return;
    }
    info_->setText(outcome->summary);
    // The lamps are updated only when a sink is set and the first frame has a colour list.
    if (lampPreview_)
        if (const SharedColors colors = outcome->frames.front().payload.colors())
            lampPreview_(*colors);
}

// Common check for both kinds' jobs. A cancel is the user's own choice and returns false without a
// box, so it is tested before the failure that would show one.
bool FrameGenerationDialog::acceptOutcome(const std::shared_ptr<GeneratedFrames>& outcome)
{
    if (outcome->cancelled)
        return false;
    if (!outcome->succeeded()) {
        prompter_.warning(this, text("生成失败"), outcome->error);
        return false;
    }
    return true;
}

} // namespace orvane
