#pragma once

#include "generation/VideoProbe.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

class QProcess;

namespace orvane {

struct GenerationControl;
class VideoFrameReader;

// Stops the reader's decoder and frees it; accepts null.
void closeVideoFrameReader(VideoFrameReader* reader);

struct VideoFrameReaderCloser {
    void operator()(VideoFrameReader* reader) const { closeVideoFrameReader(reader); }
};
using VideoFrameReaderPtr = std::unique_ptr<VideoFrameReader, VideoFrameReaderCloser>;

// Opens `path` for exact random frame reads: lists every frame's start once, then keeps one
// ffmpeg decoding forward, restarting it with an accurate seek only for backward or far jumps.
// `maxSide` > 0 scales frames down to fit that square inside ffmpeg. Throws std::runtime_error.
VideoFrameReaderPtr openVideoFrameReader(const QString& path, GenerationControl& control, int maxSide);

// One open video. Used by one thread at a time; not locked.
class VideoFrameReader {
public:
    VideoFrameReader(const VideoFrameReader&) = delete;
    VideoFrameReader& operator=(const VideoFrameReader&) = delete;

    // The frame shown at `timeUs` (the last frame starting at or before it), in display
    // orientation. Throws std::runtime_error; the reader stays usable afterwards.
    QImage frameAt(std::int64_t timeUs, GenerationControl& control);

    // Start of the last frame plus its duration.
    std::int64_t durationUs() const { return totalDurationUs_; }
    const VideoInfo& info() const { return info_; }
    std::size_t frameCount() const { return frameStartsUs_.size(); }
    // How often a decoder was started, the first one included.
    int decoderStarts() const { return decoderStarts_; }

private:
    VideoFrameReader() = default;
    ~VideoFrameReader();
    friend VideoFrameReaderPtr openVideoFrameReader(const QString&, GenerationControl&, int);
    friend void closeVideoFrameReader(VideoFrameReader*);

    void restartAt(std::int64_t frameIndex);
    void stopDecoder();
    QImage readNextFrame(GenerationControl& control);

    QString path_;
    QString ffmpegPath_;
    VideoInfo info_;
    QSize rasterSize_;
    bool scaled_ = false;
    std::deque<std::pair<std::int64_t, QImage>> recentFrames_;
    std::vector<std::int64_t> frameStartsUs_;
    std::int64_t totalDurationUs_ = 0;
    std::int64_t nextIndex_ = 0;
    std::int64_t lastIndex_ = -1;
    std::unique_ptr<QProcess> decoder_;
    QByteArray errorOutput_;
    QByteArray frameBuffer_; // one whole frame, allocated once
    qsizetype frameFilled_ = 0;
    QImage lastImage_;
    qint64 fileSize_ = -1;
    bool timestampsUsable_ = false;
    double firstTimestamp_ = 0.0;
    QDateTime lastModified_;
    int decoderStarts_ = 0;
};

} // namespace orvane
