/*
 * Gathers what a screen recording needs, hands it to the recording service and shows what comes
 * back. A region is kept together with its screen until that screen changes or another is picked.
 * requestStart checks region, canvas overlap, microphone and permission; startRecording checks all
 * but the permission once more, as its answer can come later, and passes the options on. The
 * service's states return through applyRecordingState, which locks the controls and updates the
 * frame around the region. An event filter on the window holds back its closing until a running
 * recording is saved.
 */
#include "output/ScreenRecordingPanel.h"

#include "output/Microphone.h"
#include "output/RecordingRegionIndicator.h"
#include "output/RecordingRegionSelector.h"
#include "output/ScreenRecordingService.h"
#include "sound/SoundDevices.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

namespace orvane {
namespace {

// The names the choices are stored under; under another name the values already saved would no
// longer be found.
const QString kOutputDirectoryKey = QStringLiteral("recording/outputDirectory");
const QString kSampleRateKey = QStringLiteral("recording/audioSampleRate");
const QString kFirstHint = QStringLiteral("录制时在动画画布预览；停止后自动加入素材库。声音不在预览中回放。");
const QString kNoMicrophone = QStringLiteral("未检测到麦克风，请连接录音输入设备。");
const QString kMicrophoneAway =
    QStringLiteral("所选麦克风当前不可用，重新连接后录制会自动使用它；要现在录制，请取消勾选“麦克风”。");
const QString kMicrophoneAwayRefused =
    QStringLiteral("所选麦克风当前不可用，未开始录制。请重新连接它，或取消勾选“麦克风”后再录制。");

// The service's failures that ask for another region.
bool isRegionFailure(const QString& message)
{
    // Compared as whole texts, so a message reworded in the service must be reworded here too. One
    // that no longer matches still shows, but as a plain hint that choosing a new region doesn't
    // clear.
    return message == QStringLiteral("请选择同一显示器内至少16×16的录制区域。")
        || message == QStringLiteral("录制区域尺寸发生变化，请重新框选。")
        || message == QStringLiteral("录制显示器已断开或分辨率发生变化，请重新选择录制区域。")
        || message == QStringLiteral("录制显示器已断开。") || message == QStringLiteral("请将录制区域控制在4K像素以内。");
}

QString defaultOutputDirectory()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation))
        .filePath(QStringLiteral("Orvane/Recordings"));
}

QPushButton* namedButton(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    return button;
}

} // namespace

ScreenRecordingPanel::ScreenRecordingPanel(QWidget* parent) : QWidget(parent)
{
    // Made before the layout and the connections, since isIdle() and updateIndicator() use these
    // two without a check.
    service_ = new ScreenRecordingService(this);
    indicator_ = new RecordingRegionIndicator(this);
    setObjectName(QStringLiteral("ScreenRecordingPanel"));
    setStyleSheet(QStringLiteral(
        "QPushButton { background:#455b6c; color:#eef5fa; border:1px solid #718c9e; border-radius:4px; "
        "padding:5px 10px; } QPushButton:hover { background:#526e82; } QPushButton:disabled { color:#8295a4; "
        "border-color:#475564; background:#344351; } QPushButton#RecordingStart { background:#167fc3; } "
        "QPushButton#RecordingStop:enabled { background:#af4343; }"));
    buildLayout();

    // Matters to the sample rate, which is open only while some sound is to be recorded.
    connect(systemAudioBox_, &QCheckBox::toggled, this, &ScreenRecordingPanel::updateAudioControls);
    // The default last followed is offered while nothing is listed only to a ticked box.
    connect(microphoneBox_, &QCheckBox::toggled, this, [this] {
        refreshMicrophones();
        updateAudioControls();
    });
    // activated comes only from the user's hand. currentIndexChanged would also fire while
    // refreshMicrophones rebuilds the list, and would turn the default being followed into a fixed
    // choice.
    connect(microphoneCombo_, &QComboBox::activated, this, &ScreenRecordingPanel::microphoneChosen);
    // The sound connection lists the inputs, and again at each change; until it first answers,
    // none is known.
    auto* devices = new SoundDevices(this); // the server's inputs, followed live
    connect(devices, &SoundDevices::audioInputsChanged, this, &ScreenRecordingPanel::refreshMicrophones);
    refreshMicrophones();
    connect(service_, &ScreenRecordingService::stateChanged, this, [this](int state) {
        // Changes during a recording wait for its end.
        if (state == ScreenRecordingService::Idle)
            refreshMicrophones();
        applyRecordingState(state);
    });
    connect(chooseRegionButton_, &QPushButton::clicked, this, &ScreenRecordingPanel::chooseRegion);
    connect(startButton_, &QPushButton::clicked, this, &ScreenRecordingPanel::requestStart);
    connect(stopButton_, &QPushButton::clicked, service_, &ScreenRecordingService::stop);
    connect(closeButton_, &QPushButton::clicked, this, [this] {
        // A recording has to be stopped and saved before the panel goes.
        if (!isIdle())
            return;
        indicator_->hide();
        Q_EMIT closeRequested();
    });
    connect(outputButton_, &QPushButton::clicked, this, &ScreenRecordingPanel::chooseOutputFolder);
    // A typed folder is checked once typed, not only at the start.
    connect(outputEdit_, &QLineEdit::editingFinished, this, [this] { refuseOutputFolder(typedOutputFolder()); });
    // Connected after buildLayout has filled the combo, so the filling resets nothing. A region is
    // in the coordinates of one screen and means nothing on another.
    connect(screenCombo_, &QComboBox::currentIndexChanged, this,
            [this] { resetRegion(QStringLiteral("请重新框选区域")); });
    connect(service_, &ScreenRecordingService::previewReady, this, &ScreenRecordingPanel::previewReady);
    connect(service_, &ScreenRecordingService::progress, this, &ScreenRecordingPanel::showProgress);
    connect(service_, &ScreenRecordingService::saved, this, [this](const QString& path, const QString& interruption) {
        // A recording that a sound source ended is kept, and the hint says why it ended.
        const QString where = QStringLiteral("已保存：") + path;
        showHint(interruption.isEmpty() ? where : interruption + QLatin1Char('\n') + where);
        Q_EMIT saved(path);
        // Sent after saved(), so whoever listens has been told of the file before the window goes.
        // The flag is cleared as it is read: one close held back is resumed once.
        if (std::exchange(closeWhenSaved_, false))
            Q_EMIT windowCloseResumed();
    });
    connect(service_, &ScreenRecordingService::failed, this, [this](const QString& message) {
        // The user sees why before anything closes; the next close goes through, nothing records.
        closeWhenSaved_ = false;
        if (isRegionFailure(message))
            showRegionHint(message);
        else
            showHint(message);
    });

    // Brings the controls to their idle state. The recordingChanged sent here reaches nobody, as
    // nothing outside can be connected during construction.
    applyRecordingState(ScreenRecordingService::Idle);
    // The window is known once the editor has placed the panel.
    QTimer::singleShot(0, this, [this] {
        // Installed late, because window() during construction could still be the panel itself or
        // a passing parent. With the panel as context, the call is dropped if the panel is deleted
        // first.
        filteredWindow_ = window();
        filteredWindow_->installEventFilter(this);
    });
}

ScreenRecordingPanel::~ScreenRecordingPanel()
{
    // The window can live on after the panel.
    if (filteredWindow_)
        filteredWindow_->removeEventFilter(this);
}

void ScreenRecordingPanel::buildLayout()
{
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(8, 4, 8, 6);

    auto* first = new QHBoxLayout;
    screenCombo_ = new QComboBox(this);
    screenCombo_->setObjectName(QStringLiteral("RecordingScreen"));
    // Each entry carries its QScreen pointer, which stays in the list when the screen is
    // disconnected; chooseRegion looks it up among the present screens before using it.
    for (QScreen* screen : QGuiApplication::screens()) {
        screenCombo_->addItem(QStringLiteral("%1 · %2×%3")
                                  .arg(screen->name())
                                  .arg(screen->size().width())
                                  .arg(screen->size().height()),
                              QVariant::fromValue(screen));
    }
    chooseRegionButton_ = namedButton(QStringLiteral("框选区域"), QStringLiteral("RecordingChooseRegion"), this);
    regionLabel_ = new QLabel(QStringLiteral("尚未选择区域"), this);
    regionLabel_->setObjectName(QStringLiteral("RecordingRegion"));
    regionLabel_->setTextFormat(Qt::PlainText);
    frameRateCombo_ = new QComboBox(this);
    frameRateCombo_->setObjectName(QStringLiteral("RecordingFrameRate"));
    for (int fps : {15, 25, 30, 60})
        frameRateCombo_->addItem(QStringLiteral("%1 FPS").arg(fps), fps);
    // The second entry, 25 FPS.
    frameRateCombo_->setCurrentIndex(1);
    startButton_ = namedButton(QStringLiteral("● 开始录制"), QStringLiteral("RecordingStart"), this);
    stopButton_ = namedButton(QStringLiteral("■ 停止并保存"), QStringLiteral("RecordingStop"), this);
    closeButton_ = namedButton(QStringLiteral("关闭"), QStringLiteral("RecordingClose"), this);
    first->addWidget(screenCombo_);
    first->addWidget(chooseRegionButton_);
    first->addWidget(regionLabel_);
    first->addStretch();
    first->addWidget(frameRateCombo_);
    first->addWidget(startButton_);
    first->addWidget(stopButton_);
    first->addWidget(closeButton_);
    rows->addLayout(first);

    auto* second = new QHBoxLayout;
    systemAudioBox_ = new QCheckBox(QStringLiteral("系统声音"), this);
    systemAudioBox_->setObjectName(QStringLiteral("RecordingSystemAudio"));
    systemAudioBox_->setChecked(true);
    microphoneBox_ = new QCheckBox(QStringLiteral("麦克风"), this);
    microphoneBox_->setObjectName(QStringLiteral("RecordingMicrophone"));
    microphoneCombo_ = new QComboBox(this);
    microphoneCombo_->setObjectName(QStringLiteral("RecordingMicrophoneDevice"));
    microphoneCombo_->setPlaceholderText(QStringLiteral("未检测到麦克风"));
    // Its entries change with the server; each input's name shows in full.
    microphoneCombo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    sampleRateCombo_ = new QComboBox(this);
    sampleRateCombo_->setObjectName(QStringLiteral("RecordingAudioSampleRate"));
    sampleRateCombo_->addItem(QStringLiteral("44.1 kHz · 44,100 Hz"), 44100);
    sampleRateCombo_->addItem(QStringLiteral("48 kHz · 48,000 Hz"), 48000);
    const QSettings settings;
    // Only a stored 44100 picks the first entry. Any other value, or one that is no number, ends
    // at 48 kHz.
    sampleRateCombo_->setCurrentIndex(settings.value(kSampleRateKey, 48000).toInt() == 44100 ? 0 : 1);
    sampleRateCombo_->setToolTip(QStringLiteral("系统声音和麦克风按此采样率混音保存，与视频帧率独立。"));
    outputEdit_ = new QLineEdit(settings.value(kOutputDirectoryKey, defaultOutputDirectory()).toString(), this);
    outputEdit_->setObjectName(QStringLiteral("RecordingOutputDirectory"));
    outputEdit_->setMinimumWidth(140);
    outputButton_ = namedButton(QStringLiteral("保存位置…"), QStringLiteral("RecordingChooseOutput"), this);
    second->addWidget(systemAudioBox_);
    second->addWidget(microphoneBox_);
    second->addWidget(microphoneCombo_);
    second->addWidget(new QLabel(QStringLiteral("采样率"), this));
    second->addWidget(sampleRateCombo_);
    second->addWidget(outputEdit_, 1);
    second->addWidget(outputButton_);
    rows->addLayout(second);

    hintLabel_ = new QLabel(this);
    hintLabel_->setObjectName(QStringLiteral("RecordingHint"));
    hintLabel_->setTextFormat(Qt::PlainText); // failures carry paths and tool output
    hintLabel_->setWordWrap(true);
    hintLabel_->setText(kFirstHint);
    rows->addWidget(hintLabel_);

    microphoneNote_ = new QLabel(kMicrophoneAway, this);
    microphoneNote_->setObjectName(QStringLiteral("RecordingMicrophoneNote"));
    microphoneNote_->setTextFormat(Qt::PlainText);
    microphoneNote_->setWordWrap(true);
    microphoneNote_->setStyleSheet(QStringLiteral("color:#f2b661;"));
    // updateAudioControls shows it while a ticked microphone is away and nothing records.
    microphoneNote_->hide();
    rows->addWidget(microphoneNote_);
}

bool ScreenRecordingPanel::isIdle() const
{
    return service_->state() == ScreenRecordingService::Idle;
}

void ScreenRecordingPanel::showHint(const QString& text)
{
    // A plain hint replaces whatever special one stood there, so at most one of the three flags is
    // set. They tell which hint may be cleared once its cause is gone.
    regionHintShown_ = false;
    microphoneHintShown_ = false;
    folderHintShown_ = false;
    hintLabel_->setText(text);
}

void ScreenRecordingPanel::showRegionHint(const QString& text)
{
    showHint(text);
    // Set after showHint, which has just cleared it. chooseRegion clears the hint again when a
    // region is accepted.
    regionHintShown_ = true;
}

void ScreenRecordingPanel::updateAudioControls()
{
    const bool idle = isIdle();
    const bool ticked = microphoneBox_->isChecked();
    // A ticked box stays open while its input is away, so that the user can untick it.
    microphoneBox_->setEnabled(idle && (listedMicrophones_ > 0 || ticked));
    microphoneBox_->setToolTip(listedMicrophones_ > 0 || ticked ? QString() : kNoMicrophone);
    // An empty combo shows only its placeholder and has nothing to open.
    microphoneCombo_->setEnabled(idle && ticked && microphoneCombo_->count() > 0);
    sampleRateCombo_->setEnabled(idle && (systemAudioBox_->isChecked() || ticked));
    // Null for the entry of an input that is away and for an empty combo alike.
    const bool away = ticked && microphoneToRecord().isNull();
    microphoneNote_->setVisible(idle && away);
    // A refusal for want of the microphone goes once it is back or unticked.
    if (microphoneHintShown_ && !away)
        showHint(kFirstHint);
}

void ScreenRecordingPanel::refreshMicrophones()
{
    // During a recording the list stays as it was at the start; the return to Idle calls this
    // again and catches up on the changes.
    if (!isIdle())
        return;
    const SoundDeviceList devices = SoundDevices::current();
    listedMicrophones_ = static_cast<int>(devices.inputs.size());
    // No chosen id means that the user has picked nothing and the list follows the system's
    // default.
    const bool following = chosenMicrophone_.isEmpty();
    // The last known default is remembered with its name, so it can still be named once the server
    // offers none.
    if (following && !devices.defaultInput.isNull()) {
        followedMicrophone_ = devices.defaultInput.id;
        followedMicrophoneName_ = devices.defaultInput.description;
    }
    const QByteArray wanted = following ? followedMicrophone_ : chosenMicrophone_;
    microphoneCombo_->clear();
    int current = -1;
    for (const SoundDevice& device : devices.inputs) {
        microphoneCombo_->addItem(device.description, QVariant::fromValue(device));
        if (device.id == wanted) {
            current = microphoneCombo_->count() - 1;
            // An input can come back under another description; the away entry then shows the
            // latest one.
            if (!following)
                chosenMicrophoneName_ = device.description;
        }
    }
    // Kept as the choice, and recording nothing, until it is back: another input in its place
    // would record the wrong sound unnoticed. The default the list followed is kept so only while
    // the server offers no input at all and the box is ticked.
    const bool keepAway = following ? listedMicrophones_ == 0 && microphoneBox_->isChecked() && !wanted.isEmpty()
                                    : current < 0;
    // Say the chosen input is unplugged while two others are listed: none matches, current is -1,
    // and a third entry with a null device is added and made current, index 2. Had the user chosen
    // nothing, the new default, or failing that the first entry, would be current instead.
    if (keepAway) {
        microphoneCombo_->addItem(
            QStringLiteral("%1（不可用）").arg(following ? followedMicrophoneName_ : chosenMicrophoneName_),
            QVariant::fromValue(SoundDevice()));
        current = microphoneCombo_->count() - 1;
    }
    // A combo with placeholder text stays at no entry as items arrive, which would read as "no
    // microphone": the input a recording takes is always the current entry while there is any.
    microphoneCombo_->setCurrentIndex(current < 0 && microphoneCombo_->count() > 0 ? 0 : current);
    // Last, as it reads the count and the current entry just set.
    updateAudioControls();
}

void ScreenRecordingPanel::microphoneChosen(int index)
{
    // Only the user's own pick ends following the default; the away entry stands for the input
    // it names.
    if (const SoundDevice device = microphoneCombo_->itemData(index).value<SoundDevice>(); !device.isNull()) {
        // From here on the default is no longer followed: refreshMicrophones looks for this id
        // alone.
        chosenMicrophone_ = device.id;
        chosenMicrophoneName_ = device.description;
    } else if (chosenMicrophone_.isEmpty() && !followedMicrophone_.isEmpty()) {
        // The away entry holds a null device, so the id comes from the default followed last. If
        // an input was already chosen, the entry stands for that one and nothing changes.
        chosenMicrophone_ = followedMicrophone_;
        chosenMicrophoneName_ = followedMicrophoneName_;
    }
    updateAudioControls();
}

SoundDevice ScreenRecordingPanel::microphoneToRecord() const
{
    return microphoneCombo_->currentData().value<SoundDevice>();
}

bool ScreenRecordingPanel::refuseAwayMicrophone()
{
    // An unticked box needs no input and is never a reason to refuse.
    if (!microphoneBox_->isChecked() || !microphoneToRecord().isNull())
        return false;
    showHint(kMicrophoneAwayRefused);
    // Lets updateAudioControls take the refusal away once the input is back or the box unticked.
    microphoneHintShown_ = true;
    return true;
}

void ScreenRecordingPanel::cutScreenConnections()
{
    // Otherwise a change of a screen used earlier would drop the region chosen on another.
    QObject::disconnect(screenGeometryConnection_);
    QObject::disconnect(screenDestroyedConnection_);
}

void ScreenRecordingPanel::resetRegion(const QString& label)
{
    // Region and screen are cleared together; the checks before a start and the frame rely on
    // both.
    region_ = QRect();
    regionScreen_ = nullptr;
    indicator_->hide();
    cutScreenConnections();
    regionLabel_->setText(label);
}

void ScreenRecordingPanel::regionScreenChanged()
{
    // The recording ends as it does by the stop button, before the region it was made from is
    // cleared.
    if (!isIdle())
        service_->stop();
    resetRegion(QStringLiteral("显示器发生变化，请重新框选区域"));
}

void ScreenRecordingPanel::chooseRegion()
{
    QScreen* screen = screenCombo_->currentData().value<QScreen*>();
    if (screen == nullptr || !QGuiApplication::screens().contains(screen))
        return;
    // The frame stays on top of other windows and would lie over the selector.
    indicator_->hide();
    // On the heap: the window that owns it may go away while it runs.
    QPointer<ScreenRecordingPanel> self(this);
    // On the same screen the selector opens with the present region, ready to adjust; on another
    // it opens empty.
    QPointer<RecordingRegionSelector> selector =
        new RecordingRegionSelector(screen, regionScreen_ == screen ? region_ : QRect(), window());
    const int result = selector->exec();
    // exec() runs its own event loop, in which the panel can be deleted. No member may be touched
    // before this test.
    if (!self)
        return;
    if (selector) {
        // The screen can have gone while the selector was open, and its pointer would then be
        // stale.
        if (result == QDialog::Accepted && QGuiApplication::screens().contains(screen)) {
            region_ = selector->region();
            regionScreen_ = screen;
            regionLabel_->setText(
                QStringLiteral("%1 × %2 · 可重新调整").arg(region_.width()).arg(region_.height()));
            if (regionHintShown_)
                showHint(kFirstHint);
            // Cut first: choosing twice on one screen would otherwise connect twice, and one
            // change would run regionScreenChanged twice.
            cutScreenConnections();
            screenGeometryConnection_ =
                connect(screen, &QScreen::geometryChanged, this, &ScreenRecordingPanel::regionScreenChanged);
            screenDestroyedConnection_ =
                connect(screen, &QObject::destroyed, this, &ScreenRecordingPanel::regionScreenChanged);
        }
        // Reached only while the selector still exists; if its parent window deleted it, the
        // QPointer is null.
        delete selector;
    }
    // After a cancel the earlier region still holds, and its frame, hidden above, comes back.
    updateIndicator();
}

bool ScreenRecordingPanel::overlapsCanvas() const
{
    if (!regionScreen_)
        return false;
    // Found by its object name within the same window. Without a canvas, or with a hidden one,
    // nothing can overlap.
    const QWidget* canvas = window()->findChild<QWidget*>(QStringLiteral("AnimationCanvas"));
    if (canvas == nullptr || !canvas->isVisible())
        return false;
    // From the screen's coordinates to global ones: x 100 on a screen that begins at 1920 is 2020.
    // The canvas is mapped to global as well, and a single shared pixel counts as overlap.
    const QRect recorded = region_.translated(regionScreen_->geometry().topLeft());
    return recorded.intersects(QRect(canvas->mapToGlobal(QPoint(0, 0)), canvas->size()));
}

void ScreenRecordingPanel::requestStart()
{
    if (!regionScreen_ || region_.isEmpty()) {
        showRegionHint(QStringLiteral("请先框选录制区域。"));
        return;
    }
    if (overlapsCanvas()) {
        showRegionHint(QStringLiteral("录制区域包含动画预览，会产生画面递归。请移动Orvane窗口，或选择另一个屏幕上的区域。"));
        return;
    }
    if (refuseAwayMicrophone())
        return;
    // Without the microphone the permission is never asked for.
    if (!microphoneBox_->isChecked()) {
        startRecording();
        return;
    }
    const QString refused = QStringLiteral("麦克风权限未允许，可在系统设置中开启。");
    switch (microphonePermission()) {
    case MicrophonePermission::Granted:
        startRecording();
        break;
    case MicrophonePermission::Undetermined:
        // The answer comes through a callback, possibly much later, so the start goes on from
        // there and not after this switch.
        requestMicrophonePermission(this, [this, refused](MicrophonePermission answer) {
            if (answer == MicrophonePermission::Granted)
                startRecording();
            else
                showHint(refused);
        });
        break;
    case MicrophonePermission::Denied:
        showHint(refused);
        break;
    }
}

void ScreenRecordingPanel::startRecording()
{
    // Checked again because time can pass while the permission is asked: the screen may have
    // changed, the window may have been moved over the region, the microphone may have been
    // unplugged.
    if (!regionScreen_ || region_.isEmpty()) {
        showRegionHint(QStringLiteral("请重新框选录制区域。"));
        return;
    }
    if (overlapsCanvas()) {
        showRegionHint(QStringLiteral("录制区域包含动画预览，请重新框选。"));
        return;
    }
    if (refuseAwayMicrophone())
        return;
    ScreenRecordingOptions options;
    options.screen = regionScreen_;
    options.region = region_;
    options.fps = frameRateCombo_->currentData().toInt();
    options.audioSampleRate = sampleRateCombo_->currentData().toInt();
    options.systemAudio = systemAudioBox_->isChecked();
    // Says whether the microphone is wanted at all; the device below is filled in from the combo
    // even with the box unticked.
    options.microphone = microphoneBox_->isChecked();
    options.microphoneDevice = microphoneToRecord();
    options.outputDirectory = typedOutputFolder();

    QSettings settings;
    // Kept whether or not the start succeeds, unlike the folder below.
    settings.setValue(kSampleRateKey, options.audioSampleRate);
    service_->start(options);
    // Only a folder a recording could start in is offered again: a refused one may be any place
    // typed, even one the folder chooser cannot list without hanging.
    if (service_->state() != ScreenRecordingService::Idle)
        settings.setValue(kOutputDirectoryKey, options.outputDirectory);
}

void ScreenRecordingPanel::applyRecordingState(int state)
{
    const bool idle = state == ScreenRecordingService::Idle;
    for (QWidget* control : std::initializer_list<QWidget*>{screenCombo_, chooseRegionButton_, frameRateCombo_,
                                                            systemAudioBox_, microphoneBox_, outputEdit_,
                                                            outputButton_, startButton_, closeButton_})
        control->setEnabled(idle);
    // Has to follow the loop, which enables the microphone box whenever idle: with no input listed
    // and the box unticked, this closes it again.
    updateAudioControls();
    // Open while starting too, so a start that waits for the system's prompts can be called off.
    stopButton_->setEnabled(state == ScreenRecordingService::Starting || state == ScreenRecordingService::Recording);
    // Idle and Recording set no hint: at Idle the text about the saved file or the failure has to
    // stay, and while recording showProgress writes its own.
    if (state == ScreenRecordingService::Starting)
        showHint(QStringLiteral("正在启动录屏，请允许系统的屏幕与录音权限提示…"));
    else if (state == ScreenRecordingService::Stopping)
        showHint(QStringLiteral("正在保存录制文件，请稍候…"));
    updateIndicator();
    Q_EMIT recordingChanged(!idle);
}

void ScreenRecordingPanel::updateIndicator()
{
    const int state = service_->state();
    // With the panel hidden, the frame shows only while a recording starts or runs. While the file
    // is being saved nothing is recorded any more, so it goes at once.
    if (!regionScreen_ || region_.isEmpty() || state == ScreenRecordingService::Stopping
        || (!isVisible() && state == ScreenRecordingService::Idle)) {
        indicator_->hide();
        return;
    }
    // showAround wants global coordinates, while region_ counts from the screen's corner.
    indicator_->showAround(region_.translated(regionScreen_->geometry().topLeft()),
                           state == ScreenRecordingService::Starting || state == ScreenRecordingService::Recording);
}

void ScreenRecordingPanel::showProgress(qint64 durationMs, qint64 skippedFrames)
{
    // 125000 ms are 125 s and show as 02:05. Minutes run on past the hour: 3725 s show as 62:05.
    const qint64 seconds = durationMs / 1000;
    showHint(QStringLiteral("● 录制中 %1:%2 · 补帧 %3 · 停止后保存到素材库")
                 .arg(seconds / 60, 2, 10, QLatin1Char('0'))
                 .arg(seconds % 60, 2, 10, QLatin1Char('0'))
                 .arg(skippedFrames));
}

void ScreenRecordingPanel::chooseOutputFolder()
{
    // Without a chooser set, the button does nothing.
    if (!folderChooser_)
        return;
    const QString current = outputEdit_->text().trimmed();
    // The program's own folder opens as itself even before the first recording made it.
    if (!current.isEmpty() && QDir::cleanPath(current) == QDir::cleanPath(defaultOutputDirectory()))
        QDir().mkpath(current);
    const QString chosen = folderChooser_(this, QStringLiteral("录屏保存位置"), current);
    // Empty means that the user cancelled. A refused folder leaves the line as it was, with the
    // reason in the hint.
    if (chosen.isEmpty() || refuseOutputFolder(chosen))
        return;
    // setText sends no editingFinished, which is why the folder was checked above.
    outputEdit_->setText(chosen);
}

QString ScreenRecordingPanel::typedOutputFolder() const
{
    const QString typed = outputEdit_->text().trimmed();
    // Brings different spellings of a folder to one: /a//b/../c becomes /a/c.
    return typed.isEmpty() ? typed : QDir::cleanPath(typed);
}

bool ScreenRecordingPanel::refuseOutputFolder(const QString& folder)
{
    // No value means that the folder will do; otherwise the value is the text to show.
    if (const std::optional<QString> refusal = recordingFolderRefusal(folder)) {
        showHint(*refusal);
        folderHintShown_ = true;
        return true;
    }
    // Only a refusal of a folder is cleared by a good one; any other message stays.
    if (folderHintShown_)
        showHint(kFirstHint);
    return false;
}

bool ScreenRecordingPanel::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == filteredWindow_) {
        // Covers starting and saving as well as recording. If the recording fails, the wish to
        // close is dropped and the window stays open with the reason showing.
        if (event->type() == QEvent::Close && !isIdle()) {
            // The recording is saved first; the close goes on from there (windowCloseResumed).
            closeWhenSaved_ = true;
            service_->stop();
            // Both are needed: ignore() tells the window system that the close was declined, and
            // returning true keeps the window from handling the event itself.
            event->ignore();
            return true;
        }
        // The canvas shows the preview, so over the recorded region the picture would contain
        // itself. The event goes on to the window, which moves as usual while the recording is
        // stopped and saved.
        if ((event->type() == QEvent::Move || event->type() == QEvent::Resize)
            && service_->state() == ScreenRecordingService::Recording && overlapsCanvas())
            service_->stop();
    }
    return QWidget::eventFilter(watched, event);
}

void ScreenRecordingPanel::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Brings back the frame of a region kept while the panel was hidden.
    updateIndicator();
}

void ScreenRecordingPanel::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A running recording keeps its frame, so the user still sees what is being recorded.
    if (isIdle())
        indicator_->hide();
}

} // namespace orvane
