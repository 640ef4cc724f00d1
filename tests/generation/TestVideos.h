#pragma once

#include "model/Color.h"
#include "model/ProjectDocument.h"

#include <QByteArray>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <ostream>

// Failure messages show texts, not UTF-16 code units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace orvane::test {

// Small lossless videos made once per test process with the bundled ffmpeg: 64 × 48, 25 frames a
// second, 100 frames whose colours follow expectedPixel exactly.
struct TestVideos {
    QString folder;
    QString mp4;        // RGB H.264, lossless, with reordered frames
    QString mkv;        // the same picture whose timestamps start at 1.5 s
    QString rotatedMp4; // mp4 remuxed with a display rotation of 90 degrees
    QString notAVideo;  // a text file named .mp4
};

const TestVideos& testVideos();

inline constexpr int kTestVideoFrames = 100;
inline constexpr QSize kTestVideoSize{64, 48};

// The colour of pixel (x, y) of stored frame n of the test videos.
Color expectedPixel(int n, int x, int y);

// Runs the bundled ffmpeg to completion and returns its standard output; fails the test when it
// does not exit with 0.
QByteArray runFfmpeg(const QStringList& arguments);

// Lamps on a 4 × 3 grid, spread over the whole picture.
ProjectDocument gridLampDocument();

} // namespace orvane::test
