#pragma once

#include "generation/GeneratedFrames.h"
#include "model/ProjectDocument.h"
#include "output/ControllerProtocol.h"

#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <vector>

namespace orvane {

// What one export run did; filled by publishProtocolFiles and read by the dialog.
struct ControllerOutputResult {
    QString error;        // empty on success, else the user-facing failure
    QString outputPath;   // the published folder; empty unless published
    QString previousPath; // where the former output went; empty when there was none
    std::int32_t fileCount = 0; // 0 after a failure or cancel
    std::int64_t byteCount = 0; // 0 after a failure or cancel
    bool cancelled = false;
};

// Checks that the project can be exported and builds one payload per controller, in project
// order; a controller without lamps keeps its place with no slots. Throws std::runtime_error
// with the user-facing reason.
std::vector<ControllerPayload> buildControllerPayloads(const ProjectDocument& document);

// The protocol's frame-count field: effect number `effectNumber` (from 1) must have 1..16,777,215
// frames. Throws std::runtime_error otherwise.
void requireProtocolFrameCount(std::size_t effectNumber, std::uint64_t frameCount);

// Where the former output of `target` is kept: "<target>.previous-<yyyyMMdd-hhmmss-zzz>" at `now`,
// with "-<uuid>" appended when that name is taken.
QString previousOutputPath(const QString& target, const QDateTime& now);

// Writes every effect of every wired controller into a folder beside the target, then puts that
// folder in the target's place in one rename, keeping the former output beside it. The target
// never holds a partial output: after a failure or cancel it is as it was and the building folder
// is gone. Each frame is read once for all controllers written together. Reads the control's
// cancel flag at least every eight frames and counts every frame written for a controller into its
// progress. Never throws.
ControllerOutputResult publishProtocolFiles(const QString& parentFolder, const ProjectDocument& document,
                                            const ControllerOutputOptions& options, GenerationControl& control);

// Writes all of `bytes` or throws std::runtime_error "协议文件写入不完整：%1" with the device's error.
void writeProtocolBytes(QIODevice& device, const QByteArray& bytes);

} // namespace orvane
