#include "output/RecordingRecovery.h"

#include "generation/FfmpegTools.h"
#include "model/SystemErrorText.h"
#include "output/RecordingEncoder.h"

#include <QDir>
#include <QFile>
#include <QtEndian>

#include <utility>

namespace orvane {
namespace {

constexpr int kRetryMs = 1'000;
// Both runs read the whole video; as long as the finishing of a stop may take.
constexpr int kRunTimeoutMs = 600'000;
constexpr int kStopWaitMs = 1'000;
constexpr qsizetype kShownErrorBytes = 2'000;

// Why a recording stays unfinished, where neither the system nor the tools said it.
const char* const kNoToolsText = "未找到Orvane视频组件。";
const char* const kProbeCutText = "读取录制的视频未能完成。";
const char* const kFinishingCutText = "视频组件未能完成录屏文件。";

// The last line a tool wrote to its error output: the one that says why it gave up.
QString lastLine(const QByteArray& errors)
{
    const QList<QByteArray> lines = errors.trimmed().split('\n');
    return QString::fromUtf8(lines.last().trimmed());
}

// A power cut may leave the header of the last fragment half written, and a reader then refuses
// the whole file: the file is cut before it. Anything else stays as it is; a half-written media
// box is read as far as it goes.
void cutHalfWrittenFragmentHeader(const QString& videoPath)
{
    // Unbuffered: it reads a few bytes at each box, far apart.
    QFile file(videoPath);
    if (!file.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        return;
    const qint64 size = file.size();
    qint64 at = 0;
    while (at < size && file.seek(at)) {
        const QByteArray head = file.read(16);
        if (head.size() < 8) {
            if (at > 0)
                file.resize(at); // a box header cut short
            return;
        }
        qint64 boxSize = qFromBigEndian<quint32>(head.constData());
        if (boxSize == 1 && head.size() == 16)
            boxSize = static_cast<qint64>(qFromBigEndian<quint64>(head.constData() + 8));
        if (boxSize < 8 || boxSize > size - at) {
            if (head.mid(4, 4) == "moof")
                file.resize(at);
            return;
        }
        at += boxSize;
    }
}

} // namespace

RecordingRecovery::RecordingRecovery(QString journalFolder, QString ffmpegBaseDirectory, QObject* parent)
    : QObject(parent), journalFolder_(std::move(journalFolder)), ffmpegBaseDirectory_(std::move(ffmpegBaseDirectory))
{
    timeout_.setSingleShot(true);
    retry_.setSingleShot(true);
    process_.setProcessChannelMode(QProcess::SeparateChannels);
    process_.setStandardInputFile(QProcess::nullDevice());
    connect(&timeout_, &QTimer::timeout, this, [this] {
        process_.kill(); // ends as a crash
    });
    connect(&process_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
        processEnded(status == QProcess::NormalExit ? exitCode : -1);
    });
    connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            processEnded(-1);
    });
    connect(&retry_, &QTimer::timeout, this, [this] { start(); });
}

RecordingRecovery::~RecordingRecovery()
{
    // What is under way is done at the next start; its note stays.
    stage_ = Idle; // the run's end is not handled any more
    queue_.clear();
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(kStopWaitMs);
    }
}

void RecordingRecovery::start()
{
    if (journalFolder_.isEmpty())
        return;
    const QDir folder(journalFolder_);
    for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden, QDir::Name))
        if (!queue_.contains(folder.filePath(name)))
            queue_.append(folder.filePath(name));
    next();
}

void RecordingRecovery::next()
{
    while (stage_ == Idle && !queue_.isEmpty()) {
        const QString note = queue_.takeFirst();
        if (handled_.contains(note))
            continue;
        switch (journal_.claim(note)) {
        case RecordingJournal::Busy:
            anyBusy_ = true;
            break;
        case RecordingJournal::Gone:
            break;
        case RecordingJournal::Taken:
            handled_.insert(note);
            if (beginEntry())
                return;
            break;
        }
    }
    if (stage_ == Idle && queue_.isEmpty() && anyBusy_) {
        anyBusy_ = false;
        retry_.start(kRetryMs);
    }
    if (stage_ == Idle && queue_.isEmpty())
        Q_EMIT settled();
}

bool RecordingRecovery::beginEntry()
{
    const RecordingJournalEntry& entry = journal_.entry();
    videoPath_ = entry.videoPath();
    audioPath_ = entry.audioPath();
    finishingPath_ = entry.finishingPath();
    // Only a finished MP4 takes the output's name: its program died on the way out.
    if (QFile::exists(entry.outputPath)) {
        completeFinished();
        return false;
    }
    // Without its video the recording left only files of no use behind.
    if (!QFile::exists(videoPath_)) {
        dropEntry();
        return false;
    }
    const QString ffprobe = resolveFfmpegTool(QStringLiteral("ffprobe"), ffmpegBaseDirectory_);
    if (ffprobe.isEmpty()) {
        keepEntry(QString::fromUtf8(kNoToolsText));
        return false;
    }
    QFile::remove(finishingPath_); // of a finishing run that was cut short
    // The finished file is written beside the recording: a folder that takes none (read-only,
    // full) is told with the system's own reason before any run.
    QFile trial(finishingPath_);
    if (!trial.open(QIODevice::WriteOnly)) {
        keepEntry(fileErrorText(trial));
        return false;
    }
    trial.remove();
    cutHalfWrittenFragmentHeader(videoPath_);
    stage_ = Probing;
    journal_.shareWith(process_);
    process_.start(ffprobe,
                   {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                    QStringLiteral("v:0"), QStringLiteral("-count_packets"), QStringLiteral("-show_entries"),
                    QStringLiteral("stream=nb_read_packets"), QStringLiteral("-of"), QStringLiteral("csv=p=0"),
                    videoPath_},
                   QIODevice::ReadOnly);
    timeout_.start(kRunTimeoutMs);
    return true;
}

void RecordingRecovery::processEnded(int result)
{
    if (stage_ == Idle)
        return;
    timeout_.stop();
    const Stage stage = std::exchange(stage_, Idle);
    const QByteArray output = process_.readAllStandardOutput();
    const QByteArray errors = process_.readAllStandardError().right(kShownErrorBytes);
    const bool cleanExit = result == 0;
    const bool crashed = result < 0; // or never started, or timed out
    if (stage == Probing) {
        // The video's frames: one packet each, at the recording's steady rate.
        bool counted = false;
        const std::int64_t frames = output.trimmed().split('\n').value(0).trimmed().toLongLong(&counted);
        if (cleanExit && counted && frames > 0) {
            startFinishing(frames);
            return;
        }
        if (crashed)
            keepEntry(QString::fromUtf8(kProbeCutText));
        else
            dropEntry(); // ffprobe read no frame in it
    } else if (cleanExit) {
        commit();
    } else {
        QFile::remove(finishingPath_);
        // The tool's own line names its reason in the system's words: in the interface's then.
        const QString said = lastLine(errors);
        const QString reason = systemReasonIn(said);
        keepEntry(!reason.isEmpty() ? reason : said.isEmpty() ? QString::fromUtf8(kFinishingCutText) : said);
    }
    next();
}

void RecordingRecovery::startFinishing(std::int64_t frames)
{
    const RecordingJournalEntry& entry = journal_.entry();
    const QString ffmpeg = resolveFfmpegTool(QStringLiteral("ffmpeg"), ffmpegBaseDirectory_);
    if (ffmpeg.isEmpty()) {
        keepEntry(QString::fromUtf8(kNoToolsText));
        next();
        return;
    }
    const bool sound = entry.recordsAudio && QFile::exists(audioPath_);
    stage_ = Finishing;
    process_.start(ffmpeg,
                   recordingFinishingArguments(videoPath_, sound ? audioPath_ : QString(), entry.audioSampleRate,
                                               frames, entry.fps, finishingPath_),
                   QIODevice::ReadOnly);
    timeout_.start(kRunTimeoutMs);
}

void RecordingRecovery::commit()
{
    // A rename never replaces an existing file.
    QFile finished(finishingPath_);
    if (!finished.rename(journal_.entry().outputPath)) {
        const QString reason = fileErrorText(finished);
        QFile::remove(finishingPath_);
        keepEntry(reason);
        return;
    }
    completeFinished();
}

void RecordingRecovery::completeFinished()
{
    // A program that dies from here on leaves the MP4 under its name with its note: the next start
    // ends up here again.
    const QString output = journal_.entry().outputPath;
    dropEntry();
    Q_EMIT recovered(output);
}

void RecordingRecovery::dropEntry()
{
    for (const QString& path : {videoPath_, audioPath_, finishingPath_})
        QFile::remove(path);
    journal_.end();
}

void RecordingRecovery::keepEntry(const QString& reason)
{
    const QString output = journal_.entry().outputPath;
    qWarning("Screen recording: %s was not finished, it is tried again at the next start (%s)", qPrintable(output),
             qPrintable(reason));
    journal_.release();
    Q_EMIT notFinished(output, reason);
}

} // namespace orvane
