/*
 * Builds the dialog that exports one effect of a project as an MP4, with a still preview of a
 * chosen frame, plus the path row and logo controls it is made of. The widgets hold the settings,
 * and readVideoExportOptions turns them into one options value that feeds both the preview and the
 * export. Changes that affect the picture restart a short timer, so a burst of them ends in one
 * render. An export first passes a chain of checks and questions, then runs on a copy of the
 * project behind a progress box. The entry function at the end probes the encoder and looks for
 * effects before it opens the dialog.
 */
#include "output/VideoExportDialog.h"

#include "animation/CaptureStatus.h"
#include "model/ProjectLimits.h"
#include "model/Prompter.h"
#include "model/UserFiles.h"
#include "output/EffectVideo.h"
#include "output/ExportTask.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>

namespace orvane {

namespace {

// Read when the dialog opens and written after a successful export, so a failed or cancelled one
// leaves the remembered path alone.
constexpr const char* kLastOutputKey = "paths/lastVideoOutput";
constexpr const char* kProgramLogoText = "Orvane 软件 Logo";
constexpr const char* kInvalidParameters = "视频参数无效";

// The captions are UTF-8 literals with Chinese text, where one character takes several bytes;
// fromLatin1 would turn each byte into a character of its own. Object names are plain ASCII, so
// fromLatin1 is enough for them.
QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Range and decimals go in before the value because setValue clamps to the current range and
// rounds to the current decimals. A new spin box ends at 99.99, so a larger value set first would
// be cut down.
QDoubleSpinBox* makeDoubleSpinBox(QWidget* parent, const char* objectName, double minimum, double maximum,
                                  int decimals, double value, const QString& suffix = QString())
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(objectName));
    box->setRange(minimum, maximum);
    box->setDecimals(decimals);
    box->setValue(value);
    box->setSuffix(suffix);
    return box;
}

QCheckBox* makeCheckBox(QWidget* parent, const char* objectName, const char* caption, bool checked)
{
    auto* box = new QCheckBox(text(caption), parent);
    box->setObjectName(QString::fromLatin1(objectName));
    box->setChecked(checked);
    return box;
}

// One visible reference image is enough; hidden ones do not count, and a project without layer
// data has none. The result decides whether the base image switch can be used.
bool hasVisibleReferenceLayer(const ProjectDocument& document)
{
    if (!document.layers)
        return false;
    return std::any_of(document.layers->layers.begin(), document.layers->layers.end(), [](const DesignLayer& layer) {
        return layer.kind == DesignLayer::ReferenceImage && layer.visible;
    });
}

} // namespace

// The row becomes the parent of `edit`, so the caller may pass a line edit without a parent and
// must not delete it. The click handler keeps a reference to `prompter`, which therefore has to
// outlive the row; the handler itself is disconnected when the row goes.
QWidget* makeFilePathRow(QWidget* parent, QLineEdit* edit, const QString& caption, const QString& filter, bool save,
                         Prompter& prompter)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    edit->setParent(row);
    layout->addWidget(edit, 1);
    auto* browse = new QPushButton(text("浏览…"), row);
    layout->addWidget(browse);
    QObject::connect(browse, &QPushButton::clicked, row, [row, edit, caption, filter, save, &prompter] {
        const QString chosen = save ? prompter.saveFileName(row, caption, edit->text(), filter)
                                    : prompter.openFileName(row, caption, edit->text(), filter);
        // An empty answer keeps the path already in the field.
        if (!chosen.isEmpty())
            edit->setText(chosen);
    });
    return row;
}

// Cheap checks come first: the kind of file and its size in bytes, then the picture size, and the
// full decode last, so an oversized picture is refused before memory is spent on its pixels.
bool isUsableCustomLogo(const QString& path)
{
    // The image reader would wait on a kernel or device file.
    if (userFileRefusal(path) || QFileInfo(path).size() > kMaxCustomLogoBytes)
        return false;
    QImageReader reader(path);
    // Asks the format for the dimensions without decoding the picture. A file whose format cannot
    // tell them is refused too. The product is taken in 64 bits, since two large int sides could
    // overflow: 4000 × 4000 gives 16,000,000 and passes, 4001 × 4000 gives 16,004,000 and does
    // not.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || std::int64_t{size.width()} * size.height() > kMaxCustomLogoPixels)
        return false;
    // A readable header does not prove that the pixel data is intact, so the picture is decoded
    // once and thrown away.
    return !reader.read().isNull();
}

// Creates the widgets but leaves their placing to the dialog that uses them. Members are
// initialised in the order the struct declares them, so `row` has to stay declared ahead of the
// source field and the two buttons, which take it as their parent. The widgets belong to their Qt
// parents; this struct just points at them.
VideoLogoControls::VideoLogoControls(QWidget* parent, bool inEnglish)
    : english(inEnglish), enabled(new QCheckBox(parent)), row(new QWidget(parent)), source(new QLineEdit(row)),
      picker(new QPushButton(row)), restore(new QPushButton(row)),
      width(makeDoubleSpinBox(parent, "VideoExportLogoWidth", kMinVideoLogoWidthPercent, kMaxVideoLogoWidthPercent, 1,
                              14.0, QStringLiteral(" %"))),
      opacity(makeDoubleSpinBox(parent, "VideoExportLogoOpacity", 0.0, 1.0, 2, 0.8)), corner(new QComboBox(parent))
{
    const auto pick = [this](const char* chinese, const char* translation) {
        return english ? QString::fromUtf8(translation) : QString::fromUtf8(chinese);
    };
    enabled->setObjectName(QStringLiteral("VideoExportLogoEnabled"));
    enabled->setText(pick("视频叠加 Logo", "Overlay Logo"));
    enabled->setChecked(true);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    source->setObjectName(QStringLiteral("VideoExportLogoSource"));
    source->setReadOnly(true);
    layout->addWidget(source, 1);
    picker->setObjectName(QStringLiteral("VideoExportLogoPicker"));
    picker->setText(pick("选择图片…", "Choose image…"));
    layout->addWidget(picker);
    restore->setObjectName(QStringLiteral("VideoExportDefaultLogo"));
    restore->setText(pick("恢复软件 Logo", "Restore software Logo"));
    layout->addWidget(restore);
    corner->setObjectName(QStringLiteral("VideoExportLogoCorner"));
    // The order of the entries is part of the export options: fill passes the index on as the
    // corner, 0 for top left up to 3 for bottom right. Reordering them would change which corner a
    // choice means.
    corner->addItems({pick("左上", "Top left"), pick("右上", "Top right"), pick("左下", "Bottom left"),
                      pick("右下", "Bottom right")});
    corner->setCurrentIndex(3);
    restoreProgramLogo();
}

// An empty customLogo is the mark for the program's logo, and fill tests that, never the text
// shown in the field, which differs by language.
void VideoLogoControls::restoreProgramLogo()
{
    customLogo.clear();
    source->setText(english ? QStringLiteral("Orvane software Logo") : text(kProgramLogoText));
}

// Takes the path as it is; the caller checks it with isUsableCustomLogo first.
void VideoLogoControls::useCustomLogo(const QString& path)
{
    customLogo = path;
    source->setText(path);
}

void VideoLogoControls::fill(VideoExportOptions& options) const
{
    if (!enabled->isChecked())
        return;
    // The width goes out in percent as shown, 14.0 for "14.0 %", while the opacity is a fraction
    // from 0 to 1.
    options.logoFile = customLogo.isEmpty() ? QString::fromLatin1(kProgramLogoResource) : customLogo;
    options.logoWidthPercent = width->value();
    options.logoOpacity = opacity->value();
    options.logoCorner = corner->currentIndex();
}

VideoExportDialog::VideoExportDialog(const ProjectDocument& document, int effectIndex, Prompter& prompter,
                                     QWidget* parent)
    : QDialog(parent), document_(document), prompter_(prompter),
      previewRenderer_(std::make_unique<VideoPreviewRenderer>())
{
    setObjectName(QStringLiteral("LightVideoExportDialog"));
    setWindowTitle(text("导出 MP4 视频"));
    setMinimumWidth(680);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    layout->addLayout(form);

    effect_ = new QComboBox(this);
    effect_->setObjectName(QStringLiteral("VideoExportEffect"));
    for (const TimelineEffect& effect : document_.effects)
        effect_->addItem(text("%1（%2 帧）").arg(QString::fromStdString(effect.name)).arg(effect.frames.size()));
    // Brings an index from outside into the list: with three effects, 7 becomes 2 and -1 becomes
    // 0. The inner max keeps the upper bound at 0 for an empty list, because clamp is undefined
    // when its upper bound lies below the lower one.
    effect_->setCurrentIndex(std::clamp(effectIndex, 0, std::max(0, effect_->count() - 1)));
    form->addRow(text("花样"), effect_);

    // Created without a parent, since makeFilePathRow puts it into its row; the music path below
    // works the same way.
    path_ = new QLineEdit(QSettings().value(QString::fromLatin1(kLastOutputKey)).toString());
    path_->setObjectName(QStringLiteral("VideoExportPath"));
    form->addRow(text("输出文件"), makeFilePathRow(this, path_, text("保存 MP4"), text("MP4 视频 (*.mp4)"), true, prompter_));

    resolution_ = new QComboBox(this);
    resolution_->setObjectName(QStringLiteral("VideoExportResolution"));
    resolution_->addItems({text("1280 × 720"), text("1920 × 1080")});
    form->addRow(text("分辨率"), resolution_);
    fps_ = makeDoubleSpinBox(this, "VideoExportFps", kMinVideoFps, kMaxVideoFps, 2, 25.0, QStringLiteral(" FPS"));
    form->addRow(text("播放速度"), fps_);
    highQuality_ = makeCheckBox(this, "VideoExportHighQuality", "高画质", true);
    form->addRow(highQuality_);
    // The switch is read even while it is disabled, so it must also start unchecked when no
    // reference image is visible. With one visible, it starts from the project's own setting.
    const bool referenceVisible = hasVisibleReferenceLayer(document_);
    baseImages_ = makeCheckBox(this, "VideoExportBaseImages", "视频包含可见底图",
                               referenceVisible && document_.layers && document_.layers->includeImagesInVideo);
    baseImages_->setEnabled(referenceVisible);
    form->addRow(baseImages_);

    musicEnabled_ = makeCheckBox(this, "VideoExportMusicEnabled", "加入背景音乐", false);
    form->addRow(musicEnabled_);
    musicPath_ = new QLineEdit;
    musicPath_->setObjectName(QStringLiteral("VideoExportMusicPath"));
    form->addRow(text("音乐文件"),
                 makeFilePathRow(this, musicPath_, text("选择背景音乐"),
                                 text("音频文件 (*.mp3 *.wav *.m4a *.aac *.flac);;所有文件 (*.*)"), false, prompter_));
    loopMusic_ = makeCheckBox(this, "VideoExportMusicLoop", "循环音乐至视频结束", false);
    form->addRow(loopMusic_);
    musicVolume_ = makeDoubleSpinBox(this, "VideoExportMusicVolume", 0.0, kMaxMusicVolume, 2, 1.0);
    form->addRow(text("音乐音量"), musicVolume_);
    musicDelay_ = makeDoubleSpinBox(this, "VideoExportMusicDelay", 0.0, kMaxMusicDelaySeconds, 2, 0.0, text(" 秒"));
    form->addRow(text("音乐延迟"), musicDelay_);

    // The struct is no QObject, so the dialog holds it through a pointer of its own, while the
    // widgets in it are deleted by Qt together with the dialog.
    logo_ = std::make_unique<VideoLogoControls>(this, false);
    form->addRow(logo_->enabled);
    form->addRow(text("Logo 图片"), logo_->row);
    logoStatus_ = new QLabel(this);
    logoStatus_->setObjectName(QStringLiteral("VideoExportLogoStatus"));
    logoStatus_->setWordWrap(true);
    logoStatus_->setTextFormat(Qt::PlainText);
    form->addRow(logoStatus_);
    form->addRow(text("Logo 宽度"), logo_->width);
    form->addRow(text("Logo 不透明度"), logo_->opacity);
    form->addRow(text("Logo 位置"), logo_->corner);

    preview_ = new QLabel(this);
    preview_->setObjectName(QStringLiteral("VideoExportPreview"));
    preview_->setFixedSize(480, 270);
    preview_->setAlignment(Qt::AlignCenter);
    preview_->setStyleSheet(QStringLiteral("background:#111;"));
    // Error messages appear in this label as well; plain text keeps anything in them that looks
    // like markup from being interpreted.
    preview_->setTextFormat(Qt::PlainText);
    layout->addWidget(preview_, 0, Qt::AlignHCenter);
    frame_ = new QSlider(Qt::Horizontal, this);
    frame_->setObjectName(QStringLiteral("VideoExportFrame"));
    layout->addWidget(frame_);

    auto* buttons = new QWidget(this);
    auto* buttonLayout = new QHBoxLayout(buttons);
    buttonLayout->setContentsMargins(0, 0, 0, 0);
    buttonLayout->addStretch();
    start_ = new QPushButton(text("导出视频"), buttons);
    start_->setObjectName(QStringLiteral("VideoExportStart"));
    // Enter in a field exports; otherwise the first button after the focus, a browse button, took it.
    start_->setDefault(true);
    buttonLayout->addWidget(start_);
    auto* close = new QPushButton(text("关闭"), buttons);
    close->setObjectName(QStringLiteral("VideoExportClose"));
    buttonLayout->addWidget(close);
    layout->addWidget(buttons);

    previewTimer_ = new QTimer(this);
    previewTimer_->setSingleShot(true);
    previewTimer_->setInterval(80);

    // The music switch starts unchecked and its toggled signal has not fired, so the dependent
    // fields are disabled by hand here to match it.
    for (QWidget* music : std::initializer_list<QWidget*>{musicPath_, loopMusic_, musicVolume_, musicDelay_})
        music->setEnabled(false);
    connect(musicEnabled_, &QCheckBox::toggled, this, [this](bool on) {
        for (QWidget* music : std::initializer_list<QWidget*>{musicPath_, loopMusic_, musicVolume_, musicDelay_})
            music->setEnabled(on);
    });
    connect(logo_->enabled, &QCheckBox::toggled, this, [this](bool on) {
        for (QWidget* control : std::initializer_list<QWidget*>{logo_->width, logo_->opacity, logo_->corner})
            control->setEnabled(on);
        restartPreview();
    });
    // The range is adjusted before the preview is scheduled, so the slider cannot point past the
    // end of the new effect. The explicit restart is needed because the slider reports nothing
    // when its value still fits the new range.
    connect(effect_, &QComboBox::currentIndexChanged, this, [this] {
        refreshFrameRange();
        restartPreview();
    });
    connect(frame_, &QSlider::valueChanged, this, &VideoExportDialog::restartPreview);
    connect(resolution_, &QComboBox::currentIndexChanged, this, &VideoExportDialog::restartPreview);
    connect(baseImages_, &QCheckBox::toggled, this, &VideoExportDialog::restartPreview);
    connect(logo_->width, &QDoubleSpinBox::valueChanged, this, &VideoExportDialog::restartPreview);
    connect(logo_->opacity, &QDoubleSpinBox::valueChanged, this, &VideoExportDialog::restartPreview);
    connect(logo_->corner, &QComboBox::currentIndexChanged, this, &VideoExportDialog::restartPreview);
    connect(logo_->picker, &QPushButton::clicked, this, &VideoExportDialog::pickCustomVideoLogo);
    // Both ways of changing the logo file, this one and pickCustomVideoLogo, tell the renderer to
    // forget and then schedule a render. Width, opacity and corner changes just schedule one.
    connect(logo_->restore, &QPushButton::clicked, this, [this] {
        logo_->restoreProgramLogo();
        previewRenderer_->forget();
        restartPreview();
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(start_, &QPushButton::clicked, this, &VideoExportDialog::startVideoExport);
    connect(previewTimer_, &QTimer::timeout, this, &VideoExportDialog::renderPreview);

    // The effect was selected before its signal was connected, so the first frame range and the
    // first preview are requested here.
    refreshFrameRange();
    restartPreview();
}

// Defined here rather than in the header, where VideoPreviewRenderer is just forward declared:
// destroying the unique_ptr needs the complete type.
VideoExportDialog::~VideoExportDialog() = default;

// Frame numbers start at 0, so an effect of 120 frames gives 0 to 119. With no effect selected, no
// frames or a single one, the slider is pinned to 0.
void VideoExportDialog::refreshFrameRange()
{
    const int index = effect_->currentIndex();
    const std::size_t frames = index >= 0 && static_cast<std::size_t>(index) < document_.effects.size()
                                   ? document_.effects[static_cast<std::size_t>(index)].frames.size()
                                   : 0;
    frame_->setRange(0, frames > 1 ? static_cast<int>(frames - 1) : 0);
}

// Starting a running timer begins its 80 ms anew. Changes at 0, 50 and 100 ms therefore give one
// render at about 180 ms, with the values the widgets hold by then.
void VideoExportDialog::restartPreview()
{
    previewTimer_->start();
}

// Fields that do not apply keep the defaults of VideoExportOptions: the size for the first
// resolution entry, the music values while music is off, and the logo values while the logo is
// off. A new resolution entry needs its own branch here, since every index other than 1 leaves the
// default size.
VideoExportOptions VideoExportDialog::readVideoExportOptions() const
{
    VideoExportOptions options;
    options.outputPath = path_->text().trimmed();
    if (resolution_->currentIndex() == 1) {
        options.width = 1920;
        options.height = 1080;
    }
    options.fps = fps_->value();
    options.highQuality = highQuality_->isChecked();
    options.includeBaseImages = baseImages_->isChecked();
    if (musicEnabled_->isChecked()) {
        options.musicFile = musicPath_->text().trimmed();
        options.loopMusic = loopMusic_->isChecked();
        options.musicVolume = musicVolume_->value();
        options.musicDelaySeconds = musicDelay_->value();
    }
    logo_->fill(options);
    return options;
}

void VideoExportDialog::renderPreview()
{
    QString error;
    // With nothing selected the index is -1, which would become a huge number as quint64, so it is
    // raised to 0 first.
    const QImage image = previewRenderer_->frame(document_, static_cast<quint64>(std::max(0, effect_->currentIndex())),
                                                 static_cast<quint64>(frame_->value()), readVideoExportOptions(),
                                                 &error);
    if (image.isNull()) {
        // A label shows either a picture or a text, and setting one replaces the other. So a
        // failed render takes the old picture away, and the next good one removes the message.
        preview_->setPixmap(QPixmap());
        preview_->setText(error);
        return;
    }
    // Scaled to fit inside the fixed 480 × 270 label with its proportions kept; a 1280 × 720
    // picture fills it exactly.
    preview_->setPixmap(QPixmap::fromImage(image).scaled(preview_->size(), Qt::KeepAspectRatio,
                                                         Qt::SmoothTransformation));
}

void VideoExportDialog::pickCustomVideoLogo()
{
    const QString chosen =
        prompter_.openFileName(this, text("选择自定义视频 Logo"), QString(), text("Logo 图片 (*.png *.jpg *.jpeg *.webp)"));
    if (chosen.isEmpty())
        return;
    // A refused file changes nothing but the status text: the logo chosen before stays in use.
    if (!isUsableCustomLogo(chosen)) {
        logoStatus_->setText(text("Logo 图片无效，限制 16 MiB / 1600 万像素。"));
        return;
    }
    logo_->useCustomLogo(chosen);
    previewRenderer_->forget();
    restartPreview();
}

// The options are read once at the top, so the checks, the overwrite question and the export all
// work on the same values. Each return before the progress box leaves the dialog open with its
// entries intact.
void VideoExportDialog::startVideoExport()
{
    const VideoExportOptions options = readVideoExportOptions();
    const int effectIndex = effect_->currentIndex();
    if (effectIndex < 0)
        return;
    // An empty musicFile also means that music is off, so the switch itself has to be asked to
    // tell a forgotten file from no music.
    if (musicEnabled_->isChecked() && options.musicFile.isEmpty()) {
        prompter_.warning(this, text(kInvalidParameters), text("已启用背景音乐，请选择音乐文件。"));
        return;
    }
    const StaleCapturePrompts staleCapturePrompts{
        [this](const QString& title, const QString& message) { prompter_.warning(this, title, message); },
        [this](const QString& title, const QString& message) { return prompter_.confirmOrCancel(this, title, message); }};
    if (!confirmExportWithStaleCaptures(document_, effectIndex, false, staleCapturePrompts))
        return;
    // The index was checked to be non-negative above, so the cast keeps its value. An empty text
    // means that the options may be used.
    if (const QString problem = validateVideoExport(document_, static_cast<quint64>(effectIndex), options);
        !problem.isEmpty()) {
        prompter_.warning(this, text(kInvalidParameters), problem);
        return;
    }
    // Asked after validation, so nobody has to agree to replace a file for an export that would
    // then be refused.
    if (QFileInfo::exists(options.outputPath)
        && !prompter_.confirm(this, text("覆盖视频"), text("目标 MP4 已存在。导出成功后替换它？")))
        return;

    const auto frameCount = static_cast<int>(document_.effects[static_cast<std::size_t>(effectIndex)].frames.size());
    QProgressDialog progress(text("正在编码视频…"), text("取消"), 0, frameCount, this);
    progress.setWindowTitle(text("导出视频"));
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    // By default a progress dialog resets and hides itself once its value reaches the maximum,
    // here the frame count. With both switched off it stays up until the task has returned and
    // hide is called below.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.show();
    // Shared by reference with the task, so it has to live until the task has ended. It is read
    // again at the end to tell a cancelled export from a failed one.
    std::atomic<bool> cancel{false};
    // The worker gets a copy of its own: nothing the GUI thread does meanwhile can reach it.
    const ProjectDocument snapshot = document_;
    QString error;
    const bool saved = runExportTask(
        progress, cancel,
        [snapshot, effectIndex, options, &cancel](const VideoProgress& report, QString* failure) {
            return VideoExporter::exportMp4(snapshot, static_cast<quint64>(effectIndex), options, &cancel, report,
                                            failure);
        },
        &error);
    progress.hide();

    // The path is remembered and `exported_` set before the message box and the close, so
    // showVideoExportDialog can report the video once exec returns.
    if (saved) {
        QSettings().setValue(QString::fromLatin1(kLastOutputKey), options.outputPath);
        exported_ = true;
        prompter_.information(this, text("导出完成"), text("MP4 已保存：%1").arg(options.outputPath));
        accept();
        return;
    }
    // A cancelled export ends without a message. After a failure or a cancel the dialog stays
    // open, so the user can change something and start again.
    if (!cancel.load())
        prompter_.critical(this, text("视频导出失败"), error);
}

// The result comes from exported() and not from how the dialog was closed. Both early refusals
// show a message and return false without creating the dialog.
bool showVideoExportDialog(QWidget* parent, const ProjectDocument& document, int effectIndex,
                           Prompter& prompter)
{
    // A non-empty `detail` replaces `message`, which is why the encoder probe can pass an empty
    // message along with its own text.
    const auto notify = [&](const char* title, const char* message, const QString& detail = QString()) {
        prompter.information(parent, text(title), detail.isEmpty() ? text(message) : detail);
    };
    if (const QString problem = probeVideoEncoders(false); !problem.isEmpty()) {
        notify("视频导出不可用", "", problem);
        return false;
    }
    if (document.effects.empty()) {
        notify("导出视频", "工程没有花样，请先采集或生成动画帧。");
        return false;
    }
    VideoExportDialog dialog(document, effectIndex, prompter, parent);
    dialog.exec();
    return dialog.exported();
}

} // namespace orvane
