/*
 * Asks how to write one composition as an MP4, then runs the export behind a progress dialog.
 * showAnimationExportDialog looks up the composition, probes the encoders and works out the canvas
 * before it opens the dialog modally. The dialog keeps its own copy of the document, and its
 * widgets hold the choices until readOptions gathers them. startExport hands those options, a
 * snapshot and a cancel flag to the exporter through runExportTask. The exporter is one
 * replaceable function shared by the whole program, and the chosen audio sample rate is kept in
 * QSettings between dialogs.
 */
#include "output/AnimationExportDialog.h"

#include "animation/AnimationCanvasMapping.h"
#include "model/AnimationModel.h"
#include "model/ProjectLimits.h"
#include "model/Prompter.h"
#include "output/AnimationVideoExport.h"
#include "output/ExportTask.h"
#include "output/VideoExportDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QVBoxLayout>

#include <exception>

namespace orvane {

namespace {

constexpr const char* kSampleRateKey = "animation/audioSampleRate";
constexpr const char* kNotMigrated = "此功能尚未完成迁移。";

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// Null both when the document has no animation authoring and when the id is not found. The result
// points into the document, so it must not outlive it.
const AnimationComposition* compositionIn(const ProjectDocument& document, const std::string& id)
{
    return document.animationAuthoring ? findAnimationComposition(*document.animationAuthoring, id) : nullptr;
}

} // namespace

AnimationVideoExporter& animationVideoExporter()
{
    // Handed out by reference, so an assignment stays in force for later exports until the next
    // one.
    static AnimationVideoExporter exporter = exportAnimationVideo;
    return exporter;
}

QSize evenVideoSize(QSize size)
{
    // 1081 becomes 1082 and 1080 stays. Zero and negative sides also become 2, so the result is
    // never an empty size.
    const auto even = [](int side) { return side < 3 ? 2 : side + side % 2; };
    return QSize(even(size.width()), even(size.height()));
}

qint64 animationExportFrameCount(std::int32_t fps, std::int64_t durationUs)
{
    // Multiplies in 64 bits and rounds up: 30 fps over 1,033,333 µs gives 30,999,990, and adding
    // 999,999 before the division makes 31 frames. animationExportTiming uses the same formula; if
    // the two differ, the progress maximum no longer matches the frames encoded.
    return (std::int64_t{fps} * durationUs + 999'999) / 1'000'000;
}

QString AnimationExportDialog::pick(const char* chinese, const char* english) const
{
    return english_ ? QString::fromUtf8(english) : QString::fromUtf8(chinese);
}

AnimationExportDialog::AnimationExportDialog(const ProjectDocument& document, const std::string& compositionId,
                                             QSize canvasSize, bool english, Prompter& prompter, QWidget* parent)
    : QDialog(parent), document_(document), compositionId_(compositionId), english_(english), prompter_(prompter)
{
    QString name;
    // Copied once, which is enough because document_ does not change afterwards. Without the
    // composition the name stays blank and the header's defaults of 25 fps and zero duration
    // remain.
    if (const AnimationComposition* composition = compositionIn(document_, compositionId_)) {
        name = QString::fromStdString(composition->name);
        fps_ = composition->fps;
        durationUs_ = composition->durationUs;
    }
    setObjectName(QStringLiteral("AnimationVideoExportDialog"));
    setWindowTitle(pick("导出动画 MP4", "Export animation MP4"));
    setMinimumWidth(480);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    auto* nameLabel = new QLabel(name, this);
    // Keeps a name that contains markup from being rendered as rich text.
    nameLabel->setTextFormat(Qt::PlainText);
    form->addRow(pick("动画", "Animation"), nameLabel);

    auto* pathRow = new QWidget(this);
    auto* pathLayout = new QHBoxLayout(pathRow);
    pathLayout->setContentsMargins(0, 0, 0, 0);
    path_ = new QLineEdit(pathRow);
    path_->setObjectName(QStringLiteral("AnimationExportPath"));
    pathLayout->addWidget(path_, 1);
    auto* browseButton = new QPushButton(pick("浏览…", "Browse…"), pathRow);
    pathLayout->addWidget(browseButton);
    form->addRow(pick("输出文件", "Output file"), pathRow);

    resolution_ = new QComboBox(this);
    resolution_->setObjectName(QStringLiteral("AnimationExportResolution"));
    // The even size is stored as the item's data, and readOptions takes it from there; the label
    // is only for show. A 1001 × 1000 canvas fitted into 1080p is 1081 × 1080 and is offered as
    // 1082 × 1080.
    const auto addSize = [this](const QString& label, QSize size) {
        const QSize even = evenVideoSize(size);
        resolution_->addItem(label + QStringLiteral(" · %1 × %2").arg(even.width()).arg(even.height()), even);
    };
    addSize(pick("原画布", "Canvas size"), canvasSize);
    addSize(QStringLiteral("1080p"), canvasSize.scaled(1920, 1080, Qt::KeepAspectRatio));
    addSize(QStringLiteral("720p"), canvasSize.scaled(1280, 720, Qt::KeepAspectRatio));
    form->addRow(pick("尺寸", "Size"), resolution_);

    auto* timing = new QLabel(QStringLiteral("%1 FPS · %2 s").arg(fps_).arg(QString::number(static_cast<double>(durationUs_) / 1e6, 'g', 6)),
                              this);
    form->addRow(pick("帧率 / 时长", "FPS / duration"), timing);

    sampleRate_ = new QComboBox(this);
    sampleRate_->setObjectName(QStringLiteral("AnimationExportAudioSampleRate"));
    sampleRate_->addItem(QStringLiteral("44.1 kHz · 44,100 Hz"), 44100);
    sampleRate_->addItem(QStringLiteral("48 kHz · 48,000 Hz"), 48000);
    // Any stored value other than 44100 selects 48 kHz, so a missing or odd setting still yields
    // one of the two rates the export accepts.
    sampleRate_->setCurrentIndex(QSettings().value(QString::fromLatin1(kSampleRateKey), 48000).toInt() == 44100 ? 0 : 1);
    sampleRate_->setToolTip(pick("素材音频按所选采样率混音，与视频帧率独立。",
                                 "Sources are mixed at the selected audio sample rate, independent of video FPS."));
    form->addRow(pick("音频采样率", "Audio sample rate"), sampleRate_);

    highQuality_ = new QCheckBox(pick("高画质", "High quality"), this);
    highQuality_->setChecked(true);
    form->addRow(highQuality_);
    logo_ = std::make_unique<VideoLogoControls>(this, english_);
    form->addRow(logo_->enabled);
    form->addRow(pick("Logo 图片", "Logo image"), logo_->row);
    form->addRow(pick("Logo 宽度", "Logo width"), logo_->width);
    form->addRow(pick("Logo 不透明度", "Logo opacity"), logo_->opacity);
    form->addRow(pick("Logo 位置", "Logo corner"), logo_->corner);

    auto* note = new QLabel(pick("画面和声音取自当前动画图层。灯点参照与编辑框不导出。",
                                 "Picture and sound come from the animation layers. Reference marks and editing "
                                 "handles are excluded."),
                            this);
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    start_ = new QPushButton(pick("导出", "Export"), this);
    start_->setObjectName(QStringLiteral("AnimationExportStart"));
    // Enter in a field exports; otherwise the first button after the focus, a browse button, took it.
    start_->setDefault(true);
    buttons->addWidget(start_);
    close_ = new QPushButton(pick("关闭", "Close"), this);
    buttons->addWidget(close_);
    layout->addLayout(buttons);

    connect(browseButton, &QPushButton::clicked, this, &AnimationExportDialog::browse);
    // activated fires only when the user picks an entry, so selecting the stored rate above does
    // not write the setting back.
    connect(sampleRate_, &QComboBox::activated, this,
            [this] { QSettings().setValue(QString::fromLatin1(kSampleRateKey), sampleRate_->currentData().toInt()); });
    // The tick box itself is left out, since it must stay usable to turn the logo on again.
    connect(logo_->enabled, &QCheckBox::toggled, this, [this](bool on) {
        for (QWidget* control : std::initializer_list<QWidget*>{logo_->row, logo_->width, logo_->opacity, logo_->corner})
            control->setEnabled(on);
    });
    connect(logo_->restore, &QPushButton::clicked, this, [this] { logo_->restoreProgramLogo(); });
    connect(logo_->picker, &QPushButton::clicked, this, &AnimationExportDialog::pickLogo);
    connect(start_, &QPushButton::clicked, this, &AnimationExportDialog::startExport);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
}

// Defined here because destroying logo_ needs the complete VideoLogoControls, which the header
// only declares.
AnimationExportDialog::~AnimationExportDialog() = default;

VideoExportOptions AnimationExportDialog::readOptions() const
{
    VideoExportOptions options;
    // Trimmed so that a path of nothing but spaces counts as empty in startExport.
    options.outputPath = path_->text().trimmed();
    const QSize size = resolution_->currentData().toSize();
    options.width = size.width();
    options.height = size.height();
    options.fps = fps_;
    options.highQuality = highQuality_->isChecked();
    options.audioSampleRate = sampleRate_->currentData().toInt();
    logo_->fill(options);
    return options;
}

void AnimationExportDialog::browse()
{
    const QString chosen =
        prompter_.saveFileName(this, pick("保存动画", "Save animation"), path_->text(), QStringLiteral("MP4 (*.mp4)"));
    // An empty answer means the chooser was cancelled, and the path already typed is kept.
    if (!chosen.isEmpty())
        path_->setText(chosen);
}

void AnimationExportDialog::pickLogo()
{
    const QString chosen = prompter_.openFileName(this, pick("选择自定义视频 Logo", "Choose custom video Logo"),
                                                  QString(), QStringLiteral("Logo (*.png *.jpg *.jpeg *.webp)"));
    if (chosen.isEmpty())
        return;
    // A refused image leaves the logo chosen before in place.
    if (!isUsableCustomLogo(chosen)) {
        prompter_.warning(this, QStringLiteral("Orvane"),
                          pick("Logo 图片无效，限制 16 MiB / 1600 万像素。",
                               "Invalid Logo image. Limit: 16 MiB / 16 million pixels."));
        return;
    }
    logo_->useCustomLogo(chosen);
}

void AnimationExportDialog::startExport()
{
    // A copy, so that replacing the shared exporter while this export runs cannot affect it.
    const AnimationVideoExporter exporter = animationVideoExporter();
    if (!exporter) {
        prompter_.warning(this, QStringLiteral("Orvane"), text(kNotMigrated));
        return;
    }
    const VideoExportOptions options = readOptions();
    // Without a path the click only opens the file chooser; the export needs a second click once a
    // path is set.
    if (options.outputPath.isEmpty()) {
        browse();
        return;
    }
    if (QFileInfo::exists(options.outputPath)
        && !prompter_.confirm(this, QStringLiteral("Orvane"), pick("替换已有视频？", "Replace the existing video?")))
        return;

    const qint64 frames = animationExportFrameCount(fps_, durationUs_);
    // The dialog counts in int, so a larger frame count is capped to fit. With a zero minimum
    // duration it appears at once instead of after Qt's usual delay.
    QProgressDialog progress(pick("正在导出动画…", "Exporting animation…"), pick("取消", "Cancel"), 0,
                             static_cast<int>(std::min<qint64>(frames, std::numeric_limits<int>::max())), this);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(0);
    // Left on, these two would reset and hide the dialog as soon as the value reached the maximum,
    // possibly before the task had returned.
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.show();
    // Prevents a second export, or closing the dialog, while the task is running.
    start_->setEnabled(false);
    close_->setEnabled(false);
    std::atomic<bool> cancel{false};
    const ProjectDocument snapshot = document_;
    const std::string compositionId = compositionId_;
    QString error;
    // The document, id and options are captured by value, but exporter and cancel are references
    // to locals of this method. The task must therefore be over before runExportTask returns.
    const bool saved = runExportTask(
        progress, cancel,
        [&exporter, snapshot, compositionId, options, &cancel](const VideoProgress& report, QString* failure) {
            return exporter(snapshot, compositionId, options, cancel, report, failure);
        },
        &error);
    // Taken down before any message box opens, so that the message is not shown behind a finished
    // progress dialog.
    progress.hide();
    start_->setEnabled(true);
    close_->setEnabled(true);
    // Success closes the dialog. A cancelled export ends without a message and a failed one shows
    // its error; both leave the dialog open with its settings for another try.
    if (saved) {
        exported_ = true;
        prompter_.information(this, QStringLiteral("Orvane"), pick("动画已导出。", "Animation exported."));
        accept();
    } else if (!cancel.load()) {
        prompter_.warning(this, QStringLiteral("Orvane"), error);
    }
}

bool showAnimationExportDialog(QWidget* parent, const ProjectDocument& document, const QString& compositionId,
                               bool english, Prompter& prompter)
{
    const std::string id = compositionId.toStdString();
    // A missing composition is refused silently, while the later checks each tell the user why.
    if (!compositionIn(document, id))
        return false;
    const auto warn = [&](const QString& title, const QString& message) { prompter.warning(parent, title, message); };
    // The probe answers with the text of the problem, and an empty text means that encoding can go
    // ahead.
    if (const QString problem = probeVideoEncoders(false); !problem.isEmpty()) {
        warn(english ? QStringLiteral("Export animation") : text("导出动画"), problem);
        return false;
    }
    QSize canvas;
    // Building the mapping can throw; its message becomes a warning here instead of escaping into
    // the caller's event handling.
    try {
        canvas = buildAnimationCanvasMapping(document).canvasSize;
    } catch (const std::exception& exception) {
        warn(QStringLiteral("Orvane"), QString::fromUtf8(exception.what()));
        return false;
    }
    AnimationExportDialog dialog(document, id, canvas, english, prompter, parent);
    dialog.exec();
    // Reports whether a video was written during this dialog, not how the dialog was closed.
    return dialog.exported();
}

} // namespace orvane
