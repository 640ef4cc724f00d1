/*
 * Turns files on disk into media library entries and copies the files of existing entries into a
 * folder. Both batch functions take one item at a time, poll the control's cancel flag and build
 * their result locally, so a failure or a cancel yields no entries at all. The helpers throw, and
 * the batch functions turn a std::exception into the result's error text. Each entry records its
 * file's size and modification time, which animationMediaFileUnchanged later compares with the
 * disk.
 */
#include "animation/AnimationMediaStore.h"

#include "animation/AnimationAudio.h"
#include "generation/FfmpegTools.h"
#include "generation/GeneratedFrames.h"
#include "generation/PaletteVideo.h"
#include "generation/VideoFrameReader.h"
#include "generation/VideoProbe.h"
#include "model/ProjectLimits.h"
#include "model/UserFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>

namespace orvane {

namespace {

std::string newIdentity() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

std::int64_t modifiedMs(const QFileInfo& info) { return info.lastModified().toMSecsSinceEpoch(); }

// A new library entry for one readable file; throws std::runtime_error.
AnimationMediaAsset inspectFile(const QFileInfo& file, GenerationControl& control)
{
    const QString path = file.canonicalFilePath();
    AnimationMediaAsset asset;
    asset.id = newIdentity();
    asset.name = file.fileName().toStdString();
    asset.path = path.toStdString();
    // Starts as a one by one image; an audio entry keeps that size, while pictures and videos
    // replace it.
    asset.kind = AnimationLayerKind::Image;
    asset.width = 1;
    asset.height = 1;
    asset.sourceBytes = file.size();
    asset.sourceModifiedMs = modifiedMs(file);

    // Pictures are tried first, and whatever the image reader does not recognise goes on to the
    // audio and video checks.
    QImageReader reader(path);
    reader.setAutoDetectImageFormat(true);
    reader.setAutoTransform(true);
    if (reader.canRead()) {
        const QSize size = reader.size();
        // Checked before decoding, so an oversized picture is refused without allocating its
        // pixels. A reader that cannot tell the size answers -1 by -1 and is refused too. The
        // product is widened because two int sides can overflow an int.
        const bool fits = size.width() >= 1 && size.height() >= 1 && size.width() <= kMaxAnimationMediaSide
                          && size.height() <= kMaxAnimationMediaSide
                          && std::int64_t{size.width()} * size.height() <= kMaxAnimationMediaPixels;
        if (!fits)
            throw std::runtime_error("Image exceeds supported dimensions.");
        const QImage picture = reader.read();
        if (picture.isNull())
            raiseRuntimeError(reader.errorString());
        // Taken from the decoded picture, not from the reader, because the automatic transform may
        // have turned it and swapped the sides.
        asset.width = picture.width();
        asset.height = picture.height();
        return asset;
    }

    // Run for videos as well, since a video entry also carries the sound flag and waveform.
    AnimationAudioInfo sound = inspectAnimationAudio(path, control.cancelled);
    asset.hasAudio = sound.hasAudio;
    asset.waveform = std::move(sound.waveform);
    if (!sound.hasVideo) {
        if (!sound.hasAudio)
            throw std::runtime_error("Media has no playable video or audio stream.");
        asset.kind = AnimationLayerKind::Audio;
        asset.durationUs = sound.durationUs;
        return asset;
    }
    const MediaSourceInfo info = readMediaSourceInfo(path, control);
    if (!info.error.isEmpty())
        raiseRuntimeError(info.error);
    asset.durationUs = openVideoFrameReader(path, control, 0)->durationUs();
    asset.kind = AnimationLayerKind::Video;
    asset.width = info.size.width();
    asset.height = info.size.height();
    return asset;
}

// Stopping a job can itself surface as an exception, so a cancelled run answers with an empty
// error.
AnimationMediaResult failure(const std::exception& error, const GenerationControl& control)
{
    AnimationMediaResult result;
    if (!control.isCancelled())
        result.error = QString::fromUtf8(error.what());
    return result;
}

// Copies one asset's file into the folder; false when cancelled (nothing is left of the copy).
// Throws std::runtime_error.
bool collectOne(AnimationMediaAsset& asset, const QDir& folder, GenerationControl& control)
{
    const QString source = QString::fromStdString(asset.path);
    // The identity in front keeps files of the same name from different folders apart.
    const QString fileName = QString::fromStdString(asset.id) + QLatin1Char('-') + QFileInfo(source).fileName();
    const QString destination = QFileInfo(folder.filePath(fileName)).absoluteFilePath();
    // An identity is a plain word in a valid project; anything else must not lead out of the folder.
    if (QFileInfo(destination).absolutePath() != folder.absolutePath())
        throw std::runtime_error("Cannot open media for copying.");

    // A file already at its destination is not copied; only its path, size and time are recorded
    // again below.
    if (destination != QFileInfo(source).absoluteFilePath()) {
        if (QFileInfo::exists(destination))
            raiseRuntimeError(QStringLiteral("Media destination already exists: ") + destination);
        QFile input(source);
        QSaveFile output(destination);
        // QSaveFile writes to a temporary file and renames it on commit. Without the fallback,
        // opening fails where that is impossible instead of writing to the destination directly.
        // Leaving before commit discards the temporary file.
        output.setDirectWriteFallback(false);
        if (!input.open(QIODevice::ReadOnly) || !output.open(QIODevice::WriteOnly))
            throw std::runtime_error("Cannot open media for copying.");
        // Reads until the source says it has ended, so a source that delivers slowly is copied whole.
        for (;;) {
            if (control.isCancelled()) {
                output.cancelWriting();
                return false;
            }
            const QByteArray chunk = input.read(static_cast<qint64>(kMediaCopyChunkBytes));
            // An empty read can mean the end or an error, so both the error state and atEnd are
            // needed to accept it as complete.
            if (chunk.isEmpty()) {
                if (input.error() == QFileDevice::NoError && input.atEnd())
                    break;
                throw std::runtime_error("Media copy failed.");
            }
            if (output.write(chunk) != chunk.size())
                throw std::runtime_error("Media copy failed.");
        }
        if (!output.commit())
            throw std::runtime_error("Cannot finish media copy.");

        const QString sideFile = paletteVideoPresetPath(source);
        if (QFileInfo::exists(sideFile)) {
            try {
                if (QFileInfo::exists(paletteVideoPresetPath(destination)))
                    throw std::runtime_error("Collected palette parameters already exist.");
                writePaletteVideoPreset(readPaletteVideoPreset(source), destination);
            } catch (...) {
                // Takes back the copy committed above, so that a palette video is not left in the
                // folder without its parameters. An existing destination was refused earlier, so
                // this is the file written by this call.
                QFile::remove(destination);
                throw;
            }
        }
    }
    // Read after the commit, because the copy has its own modification time; keeping the source's
    // would make the unchanged check fail.
    const QFileInfo copied(destination);
    asset.path = destination.toStdString();
    asset.sourceBytes = copied.size();
    asset.sourceModifiedMs = modifiedMs(copied);
    return true;
}

} // namespace

bool animationMediaFileUnchanged(const AnimationMediaAsset& asset)
{
    const QFileInfo info(QString::fromStdString(asset.path));
    if (!info.exists() || !info.isFile() || !info.isReadable())
        return false;
    // A recorded size below 1 counts as not recorded, and then a readable file is enough.
    return asset.sourceBytes < 1 || (info.size() == asset.sourceBytes && modifiedMs(info) == asset.sourceModifiedMs);
}

AnimationMediaResult inspectAnimationMedia(const QStringList& paths, const std::vector<AnimationMediaAsset>& library,
                                           GenerationControl& control)
{
    AnimationMediaResult result;
    try {
        std::vector<QString> known; // canonical path of each library entry; empty when its file is gone
        known.reserve(library.size());
        for (const AnimationMediaAsset& asset : library)
            known.push_back(QFileInfo(QString::fromStdString(asset.path)).canonicalFilePath());
        std::vector<QString> added; // canonical paths of the new entries of this run

        for (const QString& path : paths) {
            if (control.isCancelled())
                return {};
            const QFileInfo file(path);
            // Kernel and device files are refused before any reader can wait on them.
            if (path.isEmpty() || userFileRefusal(path))
                raiseRuntimeError(QStringLiteral("Cannot read media: ") + path);
            const QString canonical = file.canonicalFilePath();

            bool reused = false;
            for (std::size_t i = 0; i < library.size() && !reused; ++i) {
                // A missing file has an empty canonical path, which must not match another empty
                // one.
                if (!known[i].isEmpty() && known[i] == canonical) {
                    result.assets.push_back(library[i]);
                    reused = true;
                }
            }
            // Only new files are checked for repeats; a library file picked twice is answered
            // twice.
            if (reused || std::find(added.begin(), added.end(), canonical) != added.end())
                continue;
            result.assets.push_back(inspectFile(file, control));
            added.push_back(canonical);
        }
        // Catches a cancel that arrived during the last file without raising an exception.
        if (control.isCancelled())
            return {};
        return result;
    } catch (const std::exception& error) {
        return failure(error, control);
    }
}

QString createPersistentMediaFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty())
        throw std::runtime_error("Application media storage is unavailable.");
    const QString folder = QDir(base).filePath(QStringLiteral("animation-media/")
                                               + QUuid::createUuid().toString(QUuid::WithoutBraces));
    if (!QDir().mkpath(folder))
        throw std::runtime_error("Cannot create persistent media storage.");
    return folder;
}

AnimationMediaResult collectAnimationMedia(const std::vector<AnimationMediaAsset>& assets, const QString& folder,
                                           GenerationControl& control)
{
    try {
        if (folder.isEmpty() || !QDir().mkpath(folder))
            throw std::runtime_error("Cannot create media directory.");
        const QDir target(QFileInfo(folder).absoluteFilePath());
        // The count is capped because the total is a 32-bit number.
        control.setTotal(static_cast<std::int32_t>(std::min<std::size_t>(assets.size(), std::numeric_limits<std::int32_t>::max())));
        AnimationMediaResult result;
        for (const AnimationMediaAsset& original : assets) {
            if (control.isCancelled())
                return {};
            AnimationMediaAsset asset = original;
            // False means cancelled. Assets copied earlier in the run stay in the folder, though
            // none is answered.
            if (!collectOne(asset, target, control))
                return {};
            result.assets.push_back(std::move(asset));
            control.progress.fetch_add(1);
        }
        return result;
    } catch (const std::exception& error) {
        return failure(error, control);
    }
}

} // namespace orvane
