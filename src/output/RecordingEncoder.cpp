/*
 * Records pictures and sound by running ffmpeg three times through one QProcess. The probe lists
 * the encoders, the video stage takes raw frames through a pipe while sound goes to a file of its
 * own, and the finishing stage joins both into a file that commit renames to the output path. The
 * exit of each process moves the stage on, and finishInput ends the video stage. A failure returns
 * to Idle, leaves the temporary files and reports where they are, while a journal note covers a
 * program that dies midway.
 */
#include "output/RecordingEncoder.h"

#include "generation/FfmpegTools.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <vector>

namespace orvane {
namespace {

// Limits the area, not the sides: an upright 2160 × 3840 picture passes too.
constexpr std::int64_t kMaxFramePixels = 3840LL * 2160LL;
constexpr int kProbeTimeoutMs = 15'000;
constexpr int kVideoEndTimeoutMs = 60'000;
constexpr int kFinishingTimeoutMs = 600'000;
// The longest that halting blocks the calling thread after the kill.
constexpr int kCancelWaitMs = 1'000;
constexpr qsizetype kStderrTailBytes = 16'384;
constexpr qsizetype kShownStderrBytes = 2'000;

// Expects a flag column that starts with the kind letter, then the name as a whole word, as in
// "V....D libx264 ". The blank demanded after the name keeps "aac" from matching a longer name
// such as "aac_at".
bool listsEncoder(const QString& encoderList, QChar kind, const QString& name)
{
    const QRegularExpression line(QStringLiteral("(?m)^\\s*%1\\S*\\s+%2\\s")
                                      .arg(kind, QRegularExpression::escape(name)));
    return line.match(encoderList).hasMatch();
}

// The last bytes of an error stream as text, starting at a whole UTF-8 character.
QString errorTail(const QByteArray& tail)
{
    QByteArray shown = tail.right(kShownStderrBytes);
    // The cut by bytes may fall inside a character. Bytes of the form 10xxxxxx continue one, and a
    // UTF-8 character has at most three of them.
    qsizetype skip = 0;
    while (skip < shown.size() && skip < 3 && (static_cast<unsigned char>(shown[skip]) & 0xC0) == 0x80)
        ++skip;
    return QString::fromUtf8(shown.mid(skip));
}

} // namespace

// The order is the preference, and the first name found wins. An empty answer ends the recording
// in the probe stage.
QString chooseRecordingVideoEncoder(const QString& encoderList)
{
    for (const char* name : {"h264_videotoolbox", "libx264", "libopenh264"}) {
        if (listsEncoder(encoderList, QLatin1Char('V'), QString::fromLatin1(name)))
            return QString::fromLatin1(name);
    }
    return {};
}

bool listsAacEncoder(const QString& encoderList)
{
    return listsEncoder(encoderList, QLatin1Char('A'), QStringLiteral("aac"));
}

// Raw video has no header, so the size, rate and rgb24 layout given here must match the bytes that
// writeFrame sends. With -n ffmpeg refuses to replace an existing file and exits with an error.
QStringList recordingVideoArguments(const QString& encoderName, const QSize& frameSize, int fps,
                                    const QString& videoPath)
{
    QStringList arguments{QStringLiteral("-hide_banner"),
                          QStringLiteral("-loglevel"),
                          QStringLiteral("error"),
                          QStringLiteral("-f"),
                          QStringLiteral("rawvideo"),
                          QStringLiteral("-pix_fmt"),
                          QStringLiteral("rgb24"),
                          QStringLiteral("-s:v"),
                          QStringLiteral("%1x%2").arg(frameSize.width()).arg(frameSize.height()),
                          QStringLiteral("-r"),
                          QString::number(fps),
                          QStringLiteral("-i"),
                          QStringLiteral("pipe:0"),
                          QStringLiteral("-an"),
                          QStringLiteral("-c:v"),
                          encoderName};
    if (encoderName == QStringLiteral("libx264")) {
        // No B-frames and a short look ahead: the frames the encoder holds back die with the program.
        arguments << QStringLiteral("-preset") << QStringLiteral("veryfast") << QStringLiteral("-crf")
                  << QStringLiteral("20") << QStringLiteral("-bf") << QStringLiteral("0") << QStringLiteral("-x264-params")
                  << QStringLiteral("rc-lookahead=5:sync-lookahead=0");
    } else {
        // A fifth of a bit per pixel, but at least 1 Mbit/s: 1920 × 1080 at 30 fps gives 12441600,
        // while 320 × 240 at 10 fps would give 153600 and is raised to 1000000.
        const std::int64_t bitrate = std::max<std::int64_t>(
            static_cast<std::int64_t>(frameSize.width()) * frameSize.height() * fps / 5, 1'000'000);
        arguments << QStringLiteral("-b:v") << QString::number(bitrate);
        if (encoderName == QStringLiteral("h264_videotoolbox"))
            arguments << QStringLiteral("-allow_sw") << QStringLiteral("1") << QStringLiteral("-realtime")
                      << QStringLiteral("1");
        else if (encoderName == QStringLiteral("libopenh264"))
            arguments << QStringLiteral("-allow_skip_frames") << QStringLiteral("0");
    }
    // Each packet goes to the file at once; each key frame, and each fifth of a second, starts a
    // fragment that needs nothing written later, so a program that dies loses little.
    arguments << QStringLiteral("-g") << QString::number(fps) << QStringLiteral("-pix_fmt") << QStringLiteral("yuv420p")
              << QStringLiteral("-flush_packets") << QStringLiteral("1") << QStringLiteral("-movflags")
              << QStringLiteral("+frag_keyframe+empty_moov+default_base_moof") << QStringLiteral("-frag_duration")
              << QStringLiteral("200000") << QStringLiteral("-n") << videoPath;
    return arguments;
}

// Copies the pictures without encoding them again and encodes the raw stereo floats to AAC. An
// empty audioPath leaves out the second input, its mapping and the sound options together.
QStringList recordingFinishingArguments(const QString& videoPath, const QString& audioPath, int audioSampleRate,
                                        std::int64_t frames, int fps, const QString& finishingPath)
{
    const QString rate = QString::number(audioSampleRate);
    // The frame count sets the length: 100 frames at 30 fps last 3.333333 seconds. The apad filter
    // adds silence without end, so this limit is what ends the file; it also cuts sound that runs
    // longer than the pictures.
    const QString duration =
        QString::number(static_cast<double>(frames) / static_cast<double>(std::max(fps, 1)), 'f', 6);
    const bool sound = !audioPath.isEmpty();
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                          QStringLiteral("-i"), videoPath};
    if (sound)
        arguments << QStringLiteral("-f") << QStringLiteral("f32le") << QStringLiteral("-ar") << rate
                  << QStringLiteral("-ac") << QStringLiteral("2") << QStringLiteral("-i") << audioPath;
    arguments << QStringLiteral("-map") << QStringLiteral("0:v:0");
    if (sound)
        arguments << QStringLiteral("-map") << QStringLiteral("1:a:0");
    arguments << QStringLiteral("-c:v") << QStringLiteral("copy");
    if (sound)
        arguments << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("192k")
                  << QStringLiteral("-ar") << rate << QStringLiteral("-af") << QStringLiteral("apad");
    arguments << QStringLiteral("-t") << duration << QStringLiteral("-movflags") << QStringLiteral("+faststart")
              << QStringLiteral("-n") << finishingPath;
    return arguments;
}

RecordingEncoder::RecordingEncoder(QString ffmpegBaseDirectory, QString journalFolder)
    : ffmpegBaseDirectory_(std::move(ffmpegBaseDirectory)), journalFolder_(std::move(journalFolder))
{
    timeout_.setSingleShot(true);
    // One timer serves the probe, the end of the video stage and the finishing stage, as just one
    // process runs at a time.
    connect(&timeout_, &QTimer::timeout, this,
            [this] { fail(QStringLiteral("录制文件处理超时，临时文件已保留。")); });
    connect(&process_, &QProcess::readyReadStandardError, this, &RecordingEncoder::readStandardError);
    connect(&process_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
        // A crash may carry any exit code, so it is turned into -1 and cannot pass for success.
        handleProcessFinished(status == QProcess::CrashExit ? -1 : exitCode);
    });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // A process that never started emits no finished signal, so this is the one place that
        // learns of it. A crash does emit finished and is handled there.
        if (error == QProcess::FailedToStart && stage_ != Idle)
            fail(QStringLiteral("无法启动录制视频组件：") + process_.errorString());
    });
}

RecordingEncoder::~RecordingEncoder()
{
    // A chain that did not end keeps its note: the program goes away before its recording was
    // finished, and a later start finishes it.
    QObject::disconnect(readyConnection_);
    halt();
}

void RecordingEncoder::start(const QString& outputPath, const QSize& frameSize, int fps, bool recordsAudio,
                             int audioSampleRate)
{
    // Ends an earlier recording without a signal and without deleting its files, before the paths
    // below are overwritten.
    cancel();
    outputPath_ = outputPath;
    const RecordingJournalEntry files{outputPath};
    videoPath_ = files.videoPath();
    audioPath_ = files.audioPath();
    finishingPath_ = files.finishingPath();
    frameSize_ = frameSize;
    fps_ = fps;
    audioSampleRate_ = audioSampleRate;
    recordsAudio_ = recordsAudio;
    framesWritten_ = 0;
    unflushedAudioBytes_ = 0;
    finishing_ = false;
    stderrTail_.clear();
    encoderName_.clear();
    journal_.shareWith(process_); // with no note: the probe holds nothing

    // Both sides must be even because yuv420p stores colour at half the width and height. A
    // refusal here, or a missing ffmpeg below, emits failed before start returns.
    const bool valid = !outputPath.isEmpty() && frameSize.isValid() && frameSize.width() % 2 == 0
        && frameSize.height() % 2 == 0
        && static_cast<std::int64_t>(frameSize.width()) * frameSize.height() <= kMaxFramePixels && fps >= 1
        && fps <= 60 && (audioSampleRate == 44100 || audioSampleRate == 48000);
    if (!valid) {
        fail(QStringLiteral("录制视频参数无效。"));
        return;
    }
    ffmpegPath_ = resolveFfmpegTool(QStringLiteral("ffmpeg"), ffmpegBaseDirectory_);
    if (ffmpegPath_.isEmpty()) {
        fail(QStringLiteral("未找到Orvane视频组件。"));
        return;
    }
    // Set before the process starts, since the handler for a failed start ignores errors while the
    // stage is Idle.
    stage_ = Probing;
    timeout_.start(kProbeTimeoutMs);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    // A read-only child still gets a stdin pipe; ffmpeg would watch it for keys.
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.start(ffmpegPath_, {QStringLiteral("-hide_banner"), QStringLiteral("-encoders")}, QIODevice::ReadOnly);
}

void RecordingEncoder::readStandardError()
{
    stderrTail_.append(process_.readAllStandardError());
    // Just the end is kept, so a long recording with many messages does not grow the buffer.
    if (stderrTail_.size() > kStderrTailBytes)
        stderrTail_.remove(0, stderrTail_.size() - kStderrTailBytes);
}

void RecordingEncoder::handleProcessFinished(int result)
{
    // A process killed by fail or halt still reports its end; the Idle stage marks that report as
    // out of date.
    if (stage_ == Idle)
        return;
    timeout_.stop();
    // Takes what is still in the pipe, so that the failure text includes the last messages.
    readStandardError();
    if (result != 0) {
        fail(QStringLiteral("录制视频处理失败：") + errorTail(stderrTail_));
        return;
    }
    switch (stage_) {
    case Probing: {
        const QString list = QString::fromUtf8(process_.readAllStandardOutput());
        encoderName_ = chooseRecordingVideoEncoder(list);
        // A missing AAC encoder matters just when sound is recorded, and is found now instead of
        // after the recording.
        if (encoderName_.isEmpty() || (recordsAudio_ && !listsAacEncoder(list))) {
            fail(QStringLiteral("视频组件不支持H.264或AAC录音编码。"));
            return;
        }
        // Before the first temporary file, so that none is ever left without its note. Without
        // one the recording still goes on; only a crash of the program would lose it.
        if (!journalFolder_.isEmpty()
            && !journal_.begin(journalFolder_, {outputPath_, fps_, audioSampleRate_, recordsAudio_}))
            qWarning("Screen recording: no note of the recording in progress could be written in %s",
                     qPrintable(journalFolder_));
        journal_.shareWith(process_);
        if (recordsAudio_) {
            audioFile_.setFileName(audioPath_);
            if (!audioFile_.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                fail(QStringLiteral("无法创建录音文件。"));
                return;
            }
        }
        startVideo();
        return;
    }
    case Video:
        // Even a clean exit is a failure unless finishInput asked for the end, as frames would
        // have nowhere to go.
        if (!finishing_) {
            fail(QStringLiteral("视频编码提前结束。"));
            return;
        }
        // Closed before the finishing process starts, so that it reads the complete sound.
        audioFile_.close();
        if (framesWritten_ <= 0) {
            fail(QStringLiteral("没有录到有效画面。"));
            return;
        }
        startFinishing();
        return;
    case Finishing:
        commit();
        return;
    default:
        return;
    }
}

// Starts no timeout, since a recording may last as long as the user likes; the limit begins with
// finishInput.
void RecordingEncoder::startVideo()
{
    stage_ = Video;
    stderrTail_.clear();
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardInputFile(QString()); // the frames come through the pipe
    QObject::disconnect(readyConnection_);
    readyConnection_ = connect(
        &process_, &QProcess::started, this,
        [this] {
            // A cancel or failure may have come before the process reported its start; ready would
            // then announce an encoder that takes no frames.
            if (stage_ == Video)
                Q_EMIT ready();
        },
        Qt::SingleShotConnection);
    process_.start(ffmpegPath_, recordingVideoArguments(encoderName_, frameSize_, fps_, videoPath_),
                   QIODevice::ReadWrite);
}

void RecordingEncoder::startFinishing()
{
    stage_ = Finishing;
    stderrTail_.clear();
    // The video stage switched standard input back to the pipe, so the null device has to be set
    // again.
    process_.setStandardInputFile(QProcess::nullDevice());
    process_.start(ffmpegPath_,
                   recordingFinishingArguments(videoPath_, recordsAudio_ ? audioPath_ : QString(), audioSampleRate_,
                                               framesWritten_, fps_, finishingPath_),
                   QIODevice::ReadOnly);
    timeout_.start(kFinishingTimeoutMs);
}

// The output name appears only once the file is complete. The temporary files go after the rename
// has worked, so a full disk or a name already taken still leaves the recording in them.
void RecordingEncoder::commit()
{
    // QFile::rename never replaces an existing file.
    if (QFileInfo(finishingPath_).size() >= 1 && QFile::rename(finishingPath_, outputPath_)) {
        QFile::remove(videoPath_);
        if (recordsAudio_)
            QFile::remove(audioPath_);
        journal_.end();
        stage_ = Idle;
        Q_EMIT completed(outputPath_);
        return;
    }
    fail(QStringLiteral("无法完成录屏文件保存，临时文件保留在：") + finishingPath_);
}

// Asks the encoder to end; the rest follows in handleProcessFinished. A second call, or one
// outside the video stage, does nothing.
void RecordingEncoder::finishInput()
{
    if (stage_ != Video || finishing_)
        return;
    finishing_ = true;
    if (audioFile_.isOpen())
        audioFile_.flush();
    // QProcess closes the pipe after the waiting frames are written; ffmpeg then sees the end of
    // its input, completes the file and exits.
    process_.closeWriteChannel();
    timeout_.start(kVideoEndTimeoutMs);
}

// A false answer means that the frame was not counted. Wrong size, wrong stage or a full queue
// refuse it quietly; a failed write also ends the recording with the failed signal.
bool RecordingEncoder::writeFrame(const QImage& image)
{
    if (stage_ != Video || finishing_ || image.size() != frameSize_ || process_.state() != QProcess::Running)
        return false;
    const qsizetype rowBytes = static_cast<qsizetype>(frameSize_.width()) * 3;
    const qsizetype frameBytes = rowBytes * frameSize_.height();
    // Keeps a slow encoder from filling memory. A 1920 × 1080 frame has 6220800 bytes, so a new
    // one is refused while more than 12441600 wait, and at most three frames are ever queued.
    if (process_.bytesToWrite() > 2 * frameBytes)
        return false;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // QImage pads each row to a multiple of four bytes, but raw video has no padding: a row 1366
    // pixels wide has 4098 bytes in the pipe and 4100 in the image. Copying the image whole would
    // slant the picture.
    QByteArray packed(frameBytes, Qt::Uninitialized);
    for (int y = 0; y < rgb.height(); ++y)
        std::copy_n(rgb.constScanLine(y), rowBytes, packed.data() + y * rowBytes);
    if (process_.write(packed) != frameBytes) {
        fail(QStringLiteral("录制视频写入失败。"));
        return false;
    }
    ++framesWritten_;
    return true;
}

// Takes interleaved pairs, so an odd count is refused, as is sound while no file is open; neither
// refusal emits failed.
bool RecordingEncoder::writeAudio(std::span<const float> stereo)
{
    if (!audioFile_.isOpen() || stereo.size() % 2 != 0)
        return false;
    const auto bytes = static_cast<qint64>(stereo.size_bytes());
    qint64 written = 0;
    // The finishing stage reads the file as f32le, so a big-endian machine has to swap the bytes
    // first.
    if constexpr (std::endian::native == std::endian::little) {
        written = audioFile_.write(reinterpret_cast<const char*>(stereo.data()), bytes);
    } else {
        std::vector<float> little(stereo.size());
        qToLittleEndian<float>(stereo.data(), static_cast<qsizetype>(stereo.size()), little.data());
        written = audioFile_.write(reinterpret_cast<const char*>(little.data()), bytes);
    }
    if (written != bytes) {
        fail(QStringLiteral("录音写入失败，可能磁盘空间不足。"));
        return false;
    }
    // Out of the program's buffer about every second: a program that dies keeps its sound.
    unflushedAudioBytes_ += written;
    // One second of stereo floats: 384000 bytes at 48000 Hz.
    if (unflushedAudioBytes_ >= static_cast<qint64>(audioSampleRate_) * 2 * static_cast<qint64>(sizeof(float))) {
        unflushedAudioBytes_ = 0;
        if (!audioFile_.flush()) {
            fail(QStringLiteral("录音写入失败，可能磁盘空间不足。"));
            return false;
        }
    }
    return true;
}

// Idle comes first, so that the end of the process killed below is not taken for a second failure.
// The kill is not waited for, which keeps the caller from blocking. The signal goes out last, when
// the encoder is already at rest, and the temporary files stay.
void RecordingEncoder::fail(const QString& message)
{
    stage_ = Idle;
    timeout_.stop();
    QObject::disconnect(readyConnection_);
    if (process_.state() != QProcess::NotRunning)
        process_.kill();
    audioFile_.close();
    journal_.end(); // the failure tells where the files are
    Q_EMIT failed(message + QStringLiteral("\n录制位置：") + outputPath_);
}

// Stops the work without a signal and leaves the journal note alone; cancel ends the note itself,
// while the destructor keeps it.
void RecordingEncoder::halt()
{
    timeout_.stop();
    stage_ = Idle;
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        // The same QProcess is used again, and files may be deleted next, so the old process gets
        // a moment to go.
        process_.waitForFinished(kCancelWaitMs);
    }
    audioFile_.close();
}

void RecordingEncoder::cancel()
{
    QObject::disconnect(readyConnection_);
    halt();
    journal_.end();
}

// Cancels first, so that the process and the sound file have let go of the files before they are
// removed. The output file itself is never touched, and the paths outlive a failure, so its
// leftovers can still be discarded. An empty output path means there is nothing to remove.
void RecordingEncoder::discard()
{
    cancel();
    if (outputPath_.isEmpty())
        return;
    for (const QString& path : {videoPath_, audioPath_, finishingPath_})
        QFile::remove(path);
}

} // namespace orvane
