/*
 * Runs one screen recording at a time as a state machine: Idle, Starting, Recording, Stopping, and
 * back to Idle. A start checks its options, waits for system sound if wanted, then opens the
 * microphone and the screen; the first picture creates the encoder, whose ready signal sets the
 * common time origin. From then on a clock tick feeds it pictures by elapsed time and sound from
 * the shared mix. Stopping halts the sources, hands over the frames still due and lets the encoder
 * finish. Success and failure both end in finalize, queued on the event loop, which frees
 * everything and reports the result.
 */
#include "output/ScreenRecordingService.h"

#include "model/InterfaceLanguage.h"
#include "model/ProjectLimits.h"
#include "model/SystemErrorText.h"
#include "model/UserFiles.h"
#include "output/Microphone.h"
#include "output/QtRecordingScreen.h"
#include "output/RecordingAudioMix.h"
#include "output/RecordingClock.h"
#include "output/RecordingEncoder.h"
#include "output/SystemAudioCapture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace orvane {
namespace {

// Finer than the shortest frame interval, about 16.7 ms at the 60 fps limit, so no frame has to
// wait long for its tick.
constexpr int kTickMs = 10;
// Spans everything from start until the encoder is ready, the wait for system sound included, not
// just the first picture.
constexpr int kFirstFrameTimeoutMs = 45'000;
constexpr std::int64_t kMaxFramePixels = 3840LL * 2160LL;
// Bounds the work of one tick while still catching up: four frames every 10 ms is 400 a second,
// against 60 at most falling due.
constexpr int kMaxFramesPerTick = 4;
constexpr std::int64_t kStartFreeBytes = 256LL * 1024 * 1024;
// Lower than the start limit, so that a recording that only just passed that check is not ended by
// the first check while it runs.
constexpr std::int64_t kRunningFreeBytes = 64LL * 1024 * 1024;
// Sound trails the clock, so that blocks a busy machine delivers up to a second late still land in
// place; the mix's two seconds leave as much for a busy GUI thread reading it late.
constexpr std::int64_t kAudioDelayUs = 1'000'000;
// Side of the square the preview is fitted into with its proportions kept: 1920×1080 becomes
// 960×540, and a smaller picture is enlarged.
constexpr int kPreviewSide = 960;
// A backlog of more than two seconds of frames that lasts this long is an encoder that cannot
// keep up; a shorter one is an encoder that started late or a tick that came late on a busy
// machine, which the encoder then catches up.
constexpr std::int64_t kBacklogLimitNs = 5'000'000'000;
// A stop whose last frames the encoder has not taken for this long fails as overloaded.
constexpr std::int64_t kDrainStallNs = 15'000'000'000;

QString folderRefusalText(const QString& reason)
{
    return interfaceText("此文件夹不能保存录屏：%1", "Recordings cannot be saved in this folder: %1").arg(reason);
}

} // namespace

QString recordingFileName(const QDateTime& localTime, const QUuid& id)
{
    // The eight hex digits of the id keep apart two recordings begun in the same second.
    return QStringLiteral("录屏_%1_%2.mp4")
        .arg(localTime.toString(QStringLiteral("yyyyMMdd_HHmmss")), id.toString(QUuid::Id128).left(8));
}

std::optional<QString> recordingFolderRefusal(const QString& folder)
{
    // A folder not there yet is made at the start, inside the nearest one that is.
    QString nearest = folder;
    if (!nearest.isEmpty()) {
        QFileInfo info(nearest);
        // Climbs to the nearest existing parent: for a/b/c where only a exists, a is checked. A
        // dangling link does not exist either but stops the climb, so the link itself is judged
        // and not the folder that holds it.
        while (!info.exists() && !info.isSymLink() && !info.isRoot())
            info = QFileInfo(info.absolutePath());
        nearest = info.absoluteFilePath();
    }
    const std::optional<QString> reason = writableFolderRefusal(nearest);
    if (!reason)
        return std::nullopt;
    return folderRefusalText(*reason);
}

bool isTooLittleSpaceToStart(std::int64_t bytesAvailable)
{
    // A negative count is what QStorageInfo gives when it cannot tell, and it does not refuse the
    // start. Exactly 256 MiB is enough.
    return bytesAvailable >= 0 && bytesAvailable < kStartFreeBytes;
}

bool isTooLittleSpaceToGoOn(std::int64_t bytesAvailable)
{
    return bytesAvailable >= 0 && bytesAvailable < kRunningFreeBytes;
}

// Plans the frames one tick writes, true for the new picture and false for a repeat of the last
// one. With frame 10 written and 13 due it gives false, false, true, so the new picture lands on
// the current instant. With 20 due it gives four repeats, and the rest waits for later ticks. The
// very first frame is always a new one.
std::vector<bool> recordingFrameRounds(std::int64_t lastFrameIndex, std::int64_t due)
{
    std::vector<bool> rounds;
    for (std::int64_t last = lastFrameIndex; last < due && rounds.size() < kMaxFramesPerTick; ++last)
        rounds.push_back(last < 0 || last + 1 >= due);
    return rounds;
}

ScreenRecordingService::ScreenRecordingService(QObject* parent, std::unique_ptr<RecordingClock> clock)
    : QObject(parent), clock_(clock ? std::move(clock) : makeSteadyRecordingClock())
{
    firstFrameGuard_.setSingleShot(true);
    connect(&firstFrameGuard_, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("未收到屏幕画面。请检查屏幕录制权限和显示器连接。")); });
}

ScreenRecordingService::~ScreenRecordingService()
{
    // The capture thread calls back into this object: it ends before anything is freed. An
    // encoder still at work goes with its note kept, for a later start to finish its recording.
    haltCapture();
}

void ScreenRecordingService::setState(int state)
{
    // Emits even when the state stays the same: a failure during Stopping announces Stopping once
    // more.
    state_ = state;
    Q_EMIT stateChanged(state);
}

void ScreenRecordingService::start(const ScreenRecordingOptions& options)
{
    if (state_ != Idle)
        return;
    QScreen* screen = options.screen;
    // The region is relative to the screen's own top left corner, not to the desktop, hence the
    // rectangle from (0, 0).
    if (screen == nullptr || options.fps < 1 || options.fps > 60 || options.region.width() < kMinRecordingRegionSide
        || options.region.height() < kMinRecordingRegionSide
        || !QRect(QPoint(0, 0), screen->size()).contains(options.region)) {
        Q_EMIT failed(QStringLiteral("请选择同一显示器内至少16×16的录制区域。"));
        return;
    }
    if (options.audioSampleRate != 44100 && options.audioSampleRate != 48000) {
        Q_EMIT failed(QStringLiteral("音频采样率必须为44.1 kHz或48 kHz。"));
        return;
    }
    if (options.microphone && options.microphoneDevice.isNull()) {
        Q_EMIT failed(QStringLiteral("没有可用的麦克风。"));
        return;
    }
    // A folder typed by hand is checked here as a chosen one is, then made when it is not there.
    if (const std::optional<QString> refusal = recordingFolderRefusal(options.outputDirectory)) {
        Q_EMIT failed(*refusal);
        return;
    }
    std::error_code notMade;
    std::filesystem::create_directories(std::filesystem::path(QFile::encodeName(options.outputDirectory).toStdString()),
                                        notMade);
    if (notMade) {
        Q_EMIT failed(folderRefusalText(systemErrorText(notMade)));
        return;
    }
    // Asked only once the folder exists, since a path that does not exist has no volume to report
    // and would pass as unknown.
    if (isTooLittleSpaceToStart(QStorageInfo(options.outputDirectory).bytesAvailable())) {
        Q_EMIT failed(QStringLiteral("保存磁盘可用空间不足256MB。"));
        return;
    }

    options_ = options;
    screenSizeAtStart_ = screen->size();
    errorText_.clear();
    interruption_.clear();
    // Marks callbacks queued by an earlier recording as stale: they carry the number they were
    // made with and do nothing once it differs.
    ++generation_;
    lastFrameIndex_ = -1;
    lastDiskCheckSecond_ = -1;
    skippedFrames_ = 0;
    lastImage_ = QImage();
    originNs_ = -1;
    backlogSinceNs_ = -1;
    finalFrameIndex_ = -1;
    outputPath_ = QDir(options.outputDirectory)
                      .filePath(recordingFileName(QDateTime::currentDateTime(), QUuid::createUuid()));
    // The sound callbacks hold their own share of the mix, so a block arriving late goes into the
    // mix of its own recording and never into the next one's.
    mix_ = std::make_shared<RecordingAudioMix>(options.audioSampleRate);
    setState(Starting);
    firstFrameGuard_.start(kFirstFrameTimeoutMs);

    // With system sound, the microphone and screen wait until that capture reports that it runs;
    // without it they open at once.
    if (!options.systemAudio) {
        beginCapture();
        return;
    }
    systemAudio_ = makeSystemAudioCapture();
    const std::int64_t generation = generation_;
    systemAudio_->start(
        [mix = mix_](std::span<const float> samples, int rate, int channels) {
            mix->push(RecordingAudioMix::kSystemAudio, samples, rate, channels);
        },
        // On the capture thread, which ends before this object does.
        [this, generation](const QString& status) {
            QMetaObject::invokeMethod(
                this,
                [this, generation, status] {
                    if (state_ == Idle || state_ == Stopping || generation != generation_)
                        return;
                    // An empty status means the capture runs, any other text is its failure, which
                    // may also come in the middle of a recording.
                    if (!status.isEmpty())
                        soundSourceFailed(status);
                    else if (state_ == Starting)
                        beginCapture();
                },
                Qt::QueuedConnection);
        });
}

void ScreenRecordingService::beginCapture()
{
    // The check of screen_ keeps a repeated running report from opening the sources twice.
    if (state_ != Starting || screen_)
        return;
    // The screen may have gone while system sound was starting.
    if (options_.screen == nullptr) {
        fail(QStringLiteral("录制显示器已断开。"));
        return;
    }
    if (options_.microphone) {
        const SoundFormat format = options_.microphoneDevice.preferredFormat;
        if (!isUsableMicrophoneFormat(format)) {
            fail(QStringLiteral("麦克风音频格式无效，请更换输入设备。"));
            return;
        }
        // Opened and read on the sound thread, whose samples go straight into the mix; a device
        // that cannot open fails the start from there.
        microphone_ = std::make_unique<MicrophoneCapture>(
            options_.microphoneDevice, format, this,
            [mix = mix_](std::span<const float> samples, int rate, int channels) {
                mix->push(RecordingAudioMix::kMicrophone, samples, rate, channels);
            },
            [this](bool opened) {
                // The flag tells a microphone that had opened and then broke off from one that
                // never opened.
                if (state_ == Starting || state_ == Recording)
                    soundSourceFailed(opened ? QStringLiteral("麦克风采集中断，请检查输入设备。")
                                             : QStringLiteral("无法打开麦克风，请检查权限和设备。"));
            });
    }

    screen_ = std::make_unique<QtRecordingScreen>();
    const std::int64_t generation = generation_;
    screen_->start(options_.screen, options_.region, options_.fps, [this, generation](const QString& message) {
        QMetaObject::invokeMethod(
            this,
            [this, generation, message] {
                if ((state_ == Starting || state_ == Recording) && generation == generation_)
                    fail(message);
            },
            Qt::QueuedConnection);
    });
    // Kept so that haltCapture can cut it; otherwise a screen removed after the stop would fail a
    // recording that is still being finished.
    screenDestroyed_ = connect(options_.screen, &QObject::destroyed, this, [this] {
        if (state_ != Idle)
            fail(QStringLiteral("录制显示器已断开。"));
    });
    clock_->startTicks(kTickMs, [this] { captureTick(); });
}

void ScreenRecordingService::captureTick()
{
    if (state_ != Starting && state_ != Recording)
        return;
    QScreen* screen = options_.screen;
    // The region was checked against the size at start and may not fit any other.
    if (screen == nullptr || screen->size() != screenSizeAtStart_) {
        fail(QStringLiteral("录制显示器已断开或分辨率发生变化，请重新选择录制区域。"));
        return;
    }

    if (state_ == Starting) {
        // The encoder exists but has not reported ready; until then ticks write nothing, and
        // firstFrameGuard_ limits the wait.
        if (encoder_)
            return;
        const QImage image = screen_->latestFrame();
        if (image.isNull())
            return;
        // Measured on the delivered picture, not on the requested region: 3840×2160 passes,
        // 4096×2160 is refused.
        if (static_cast<std::int64_t>(image.width()) * image.height() > kMaxFramePixels) {
            fail(QStringLiteral("请将录制区域控制在4K像素以内。"));
            return;
        }
        frameSize_ = image.size();
        lastImage_ = image;
        encoder_ = std::make_unique<RecordingEncoder>();
        connect(encoder_.get(), &RecordingEncoder::ready, this, &ScreenRecordingService::onEncoderReady);
        connect(encoder_.get(), &RecordingEncoder::completed, this, [this](const QString& path) {
            outputPath_ = path;
            scheduleFinalize();
        });
        connect(encoder_.get(), &RecordingEncoder::failed, this, &ScreenRecordingService::fail);
        encoder_->start(outputPath_, frameSize_, options_.fps, options_.systemAudio || options_.microphone,
                        options_.audioSampleRate);
        return;
    }

    const qint64 us = elapsedMicroseconds();
    // Frame numbers come from elapsed time, not from counting ticks, so late ticks do not stretch
    // the video. At 30 fps, 100,000 µs makes frame 3 due.
    const qint64 due = us * options_.fps / 1'000'000;
    if (lastFrameIndex_ < due) {
        const QImage image = screen_->latestFrame();
        if (image.isNull())
            return;
        if (image.size() != frameSize_) {
            fail(QStringLiteral("录制区域尺寸发生变化，请重新框选。"));
            return;
        }
        int accepted = 0;
        // An encoder that takes no more ends the rounds early; lastFrameIndex_ counts only
        // accepted frames, so the remainder stays due for the next tick.
        for (const bool fresh : recordingFrameRounds(lastFrameIndex_, due)) {
            if (!encoder_->writeFrame(fresh ? image : lastImage_))
                break;
            ++lastFrameIndex_;
            ++accepted;
            if (!fresh)
                ++skippedFrames_;
        }
        if (state_ != Recording)
            return; // a write failure ended the recording
        // Later repeats use this picture even if all of this tick's rounds repeated the older one.
        if (accepted > 0) {
            lastImage_ = image;
            Q_EMIT previewReady(image.scaled(kPreviewSide, kPreviewSide, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
        if (isOverloaded(due)) {
            failOverloaded();
            return;
        }
    }

    // At 48,000 Hz and 2.5 s elapsed the target is 72,000 sample frames, 1.5 s of sound. In the
    // first second it is held at 0, so nothing is read.
    const std::int64_t audioTarget =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(options_.audioSampleRate) * (us - kAudioDelayUs) / 1'000'000);
    if (!writeAudioUntil(audioTarget) || state_ != Recording)
        return;
    // The disk check and the progress signal run once per elapsed second, not on each tick.
    const std::int64_t second = us / 1'000'000;
    if (second == lastDiskCheckSecond_)
        return;
    lastDiskCheckSecond_ = second;
    if (isTooLittleSpaceToGoOn(QStorageInfo(options_.outputDirectory).bytesAvailable())) {
        fail(QStringLiteral("磁盘空间不足，录制已停止。"));
        return;
    }
    Q_EMIT progress(us / 1000, skippedFrames_);
}

void ScreenRecordingService::onEncoderReady()
{
    if (state_ != Starting)
        return;
    // Time spent waiting for sources and encoder lies before this origin and so is not in the
    // recording.
    originNs_ = clock_->nanoseconds();
    mix_->restart(); // sound and pictures share this instant as their origin
    state_ = Recording;
    firstFrameGuard_.stop();
    Q_EMIT stateChanged(Recording);
    // Does not wait for the next tick: elapsed time is near zero, so frame 0 is due. A slot that
    // stopped the recording on the signal above is caught by the state check there.
    captureTick(); // frame 0
}

// Moves sound from the mix to the encoder up to an absolute position, in blocks of at most 20 ms
// (960 sample frames at 48,000 Hz). Returns false when the encoder refuses a block.
bool ScreenRecordingService::writeAudioUntil(std::int64_t targetFrames)
{
    if (!options_.systemAudio && !options_.microphone)
        return true;
    const std::int64_t blockFrames = options_.audioSampleRate / 50;
    while (mix_->readPosition() < targetFrames) {
        const auto frames = static_cast<int>(std::min(targetFrames - mix_->readPosition(), blockFrames));
        const std::vector<float> block = mix_->read(frames);
        // When the encoder records no sound the block is dropped, but reading it still moves the
        // position on, which ends the loop.
        if (encoder_ && encoder_->recordsAudio() && !encoder_->writeAudio(block))
            return false;
    }
    return true;
}

// Silences the sources but leaves mix_ alone, since stop still reads the delayed last second from
// it. The screen and system sound objects stay until finalize, as this may run within one of their
// callbacks. It can run twice, when a failure follows a stop.
void ScreenRecordingService::haltCapture()
{
    clock_->stopTicks();
    firstFrameGuard_.stop();
    QObject::disconnect(screenDestroyed_);
    if (screen_)
        screen_->stop();
    microphone_.reset();
    if (systemAudio_)
        systemAudio_->stop();
}

// Meaningful only once onEncoderReady has set the origin.
std::int64_t ScreenRecordingService::elapsedMicroseconds() const
{
    return (clock_->nanoseconds() - originNs_) / 1000;
}

bool ScreenRecordingService::isOverloaded(std::int64_t due)
{
    // At 30 fps up to 60 missing frames are tolerated, and falling back to that restarts the five
    // second count.
    if (due - lastFrameIndex_ <= 2 * static_cast<std::int64_t>(options_.fps)) {
        backlogSinceNs_ = -1;
        return false;
    }
    const std::int64_t now = clock_->nanoseconds();
    if (backlogSinceNs_ < 0)
        backlogSinceNs_ = now;
    return now - backlogSinceNs_ > kBacklogLimitNs;
}

void ScreenRecordingService::failOverloaded()
{
    fail(QStringLiteral("录制负载过高，视频编码无法跟上，请降低帧率或缩小区域。"));
}

void ScreenRecordingService::stop()
{
    if (state_ != Starting && state_ != Recording)
        return;
    const bool recording = state_ == Recording;
    // Taken before anything is halted, so the video lasts until the moment of the stop.
    const std::int64_t due = recording ? elapsedMicroseconds() * options_.fps / 1'000'000 : -1;
    if (recording && isOverloaded(due)) {
        failOverloaded();
        return;
    }
    // Set before halting, so that callbacks arriving during the halt find Stopping and are
    // ignored.
    setState(Stopping);
    haltCapture();

    if (recording && encoder_ && encoder_->framesWritten() > 0) {
        // With frame 89 as the last at 30 fps, the sound below runs to 90 × 48,000 / 30 = 144,000
        // sample frames, three seconds.
        finalFrameIndex_ = std::max(due, lastFrameIndex_);
        // The sound file lasts exactly as long as the frames will.
        const bool pumped = writeAudioUntil((finalFrameIndex_ + 1) * options_.audioSampleRate / options_.fps);
        if (!pumped && encoder_->stage() == RecordingEncoder::Idle)
            return; // the encoder's failure ends the recording
        lastDrainProgressNs_ = clock_->nanoseconds();
        // The encoder takes only a few frames at a time: the rest follow on later ticks, without
        // holding up the GUI thread.
        clock_->startTicks(kTickMs, [this] { drainFrames(); });
        // Called after startTicks because it may finish at once and stop the ticks. In the other
        // order they would go on, and the next one would find the encoder finishing and end in
        // endWithoutVideo.
        drainFrames();
        return;
    }
    endWithoutVideo();
}

void ScreenRecordingService::stopEncoder()
{
    if (!encoder_)
        return;
    if (encoder_->framesWritten() == 0)
        encoder_->discard();
    else
        encoder_->cancel();
}

// Ends a stop that has no video to finish. If a sound source caused the stop, its message becomes
// the error in place of the one about length.
void ScreenRecordingService::endWithoutVideo()
{
    stopEncoder();
    if (errorText_.isEmpty())
        errorText_ = interruption_.isEmpty() ? QStringLiteral("录制过短，未生成有效视频。") : interruption_;
    scheduleFinalize();
}

void ScreenRecordingService::drainFrames()
{
    if (state_ != Stopping || !errorText_.isEmpty() || !encoder_)
        return; // a failure ended the recording meanwhile
    bool wrote = false;
    // No new pictures come after the stop, so the last one fills the remaining frames, each
    // counted as skipped.
    while (lastFrameIndex_ < finalFrameIndex_ && encoder_->writeFrame(lastImage_)) {
        ++lastFrameIndex_;
        ++skippedFrames_;
        wrote = true;
    }
    if (!errorText_.isEmpty())
        return; // the write failed
    if (lastFrameIndex_ >= finalFrameIndex_) {
        clock_->stopTicks();
        if (encoder_->stage() == RecordingEncoder::Video && !encoder_->finishing())
            encoder_->finishInput(); // its completed or failed ends the recording
        else
            endWithoutVideo();
        return;
    }
    // The stall is counted from the last accepted frame, so a slow encoder may take longer in
    // total as long as it keeps taking some.
    const std::int64_t now = clock_->nanoseconds();
    if (wrote)
        lastDrainProgressNs_ = now;
    else if (now - lastDrainProgressNs_ > kDrainStallNs)
        failOverloaded();
}

// Ends the recording from any state but Idle. A non-empty errorText_ makes drainFrames give up and
// finalize report failed instead of saved; a later failure replaces the message.
void ScreenRecordingService::fail(const QString& message)
{
    if (state_ == Idle)
        return;
    errorText_ = message;
    setState(Stopping);
    haltCapture();
    stopEncoder();
    scheduleFinalize();
}

void ScreenRecordingService::soundSourceFailed(const QString& message)
{
    // Before the first frame there is nothing to keep.
    if (state_ != Recording || !encoder_ || encoder_->framesWritten() == 0) {
        fail(message);
        return;
    }
    // Frames already written are kept: the recording stops normally, and saved carries this
    // message along with the path.
    interruption_ = message;
    stop();
}

void ScreenRecordingService::scheduleFinalize()
{
    // Later, so that no source or encoder is freed while its own signal runs.
    QTimer::singleShot(0, this, [this, generation = generation_] {
        // Several endings may be queued for one recording. The first returns the state to Idle,
        // and the rest then stop at finalize's state check, or here if a new recording has begun.
        if (generation == generation_)
            finalize();
    });
}

void ScreenRecordingService::finalize()
{
    if (state_ != Stopping)
        return;
    // start does not clear these itself: a leftover screen_ would make beginCapture return, and a
    // leftover encoder_ would keep ticks from creating a new one.
    encoder_.reset();
    screen_.reset();
    microphone_.reset();
    systemAudio_.reset();
    lastImage_ = QImage();
    // Idle comes before the result, so a slot on saved or failed can start the next recording
    // directly.
    setState(Idle);
    if (errorText_.isEmpty())
        Q_EMIT saved(outputPath_, interruption_);
    else
        Q_EMIT failed(errorText_);
}

} // namespace orvane
