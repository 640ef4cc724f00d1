#pragma once

#include "generation/GeneratedFrames.h"
#include "model/ProjectDocument.h"
#include "output/ControllerProtocol.h"

#include <QDateTime>
#include <QIODevice>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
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

// One protocol file of a run, written by one thread: its header, then its frame blocks in order.
// Failures throw std::runtime_error with the user-facing text.
class ProtocolFileWriter {
public:
    virtual ~ProtocolFileWriter();
    virtual void write(const QByteArray& bytes) = 0;
    // Every byte is written and the file holds `size` of them: it is kept.
    virtual void commit(std::int64_t size) = 0;
};

// Opens the file `fileName` ("0.bin" for the first effect) of the controller folder `folderName`;
// called on the writing threads. Throws as the writer does.
using ProtocolFileOpener =
    std::function<std::unique_ptr<ProtocolFileWriter>(const QString& folderName, const QString& fileName)>;

// Writes the same files as publishProtocolFiles, with its checks, threads and frame reading, each
// to a writer that `open` gives rather than into a folder; at most `mostOpen` of them are open at
// once, and no more than the descriptors allow (0: as many as those allow). No file is opened before the project passed its
// checks. Fills error, cancelled, fileCount and byteCount; never throws.
ControllerOutputResult writeProtocolFiles(const ProjectDocument& document, const ControllerOutputOptions& options,
                                          GenerationControl& control, const ProtocolFileOpener& open,
                                          std::size_t mostOpen = 0);

// Writes all of `bytes` or throws std::runtime_error "协议文件写入不完整：%1" with the device's error.
void writeProtocolBytes(QIODevice& device, const QByteArray& bytes);

} // namespace orvane
