#pragma once

#include <QByteArray>
#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace orvane {

// What the service asked for: one stored file to derive from, and where the results go.
struct DerivationRequestFile {
    QString kind;         // "project", "video", "image", "controller", "avatar"
    QString inputPath;    // the stored file (its name says nothing of its type)
    QString originalName; // the name it was uploaded with: only its suffix is used
    QString outputFolder; // an empty folder that only this run writes
    QJsonObject options;
};

// One file the run wrote into the output folder, by the role the service keeps it under.
struct DerivedOutputFile {
    QString role;
    QString file;
    QString contentType;
};

// The run's answer, printed as the manifest line. Texts in `detail` are for the user: Chinese,
// and never a path of this machine.
struct DerivationOutcome {
    QString status = QStringLiteral("ready"); // "ready", "unsupported", "failed"
    QString detail;
    std::vector<DerivedOutputFile> files;
    QJsonObject metadata;
    // By file: the same bytes gzipped beside it, where that pays.
    std::map<QString, QString> gzipFiles;
    // Files whose gzipped copy was weighed as they were written (listed above where it paid).
    std::set<QString> gzipWeighed;

    static DerivationOutcome failed(const QString& detail);
    static DerivationOutcome unsupported(const QString& detail);
    QByteArray manifestLine() const;
};

DerivationOutcome deriveProject(const DerivationRequestFile& request);
DerivationOutcome deriveVideo(const DerivationRequestFile& request);
DerivationOutcome deriveImage(const DerivationRequestFile& request);
DerivationOutcome deriveAvatar(const DerivationRequestFile& request);
DerivationOutcome deriveController(const DerivationRequestFile& request);

// Thumbnails fill at most what the workspace's cards decode, 640 × 360, keeping their shape.
inline constexpr int kThumbnailWidth = 640;
inline constexpr int kThumbnailHeight = 360;

// The original name's suffix, lower case, without the dot ("" when there is none).
QString originalSuffix(const DerivationRequestFile& request);

// Writes `bytes` as `name` in the output folder and lists it under `role`; throws
// std::runtime_error when the disk refuses.
void addOutputBytes(DerivationOutcome& outcome, const DerivationRequestFile& request, const QString& role,
                    const QString& name, const QString& contentType, const QByteArray& bytes);
// Writes `bytes` as `name` in the output folder, listing nothing; may run on several threads at
// once. Throws std::runtime_error when the disk refuses.
void writeOutputFile(const DerivationRequestFile& request, const QString& name, const QByteArray& bytes);
// The same for a JSON file the service serves, with its gzipped copy beside it where that pays,
// as compressServedFiles makes it; whether the copy was kept (its name: `name` + ".gz").
bool writeServedJson(const DerivationRequestFile& request, const QString& name, const QByteArray& bytes);
// The same for the public page's packed files, whose every byte crosses visitors' links: the copy
// is kept whenever it is smaller at all.
bool writeServedPacked(const DerivationRequestFile& request, const QString& name, const QByteArray& bytes);
// Writes the gzipped copy of the written file `name` beside it where that pays, as
// compressServedFiles makes it; whether it was kept. May run on several threads at once.
bool writeGzippedCopy(const QString& outputFolder, const QString& name);
// The same for a picture, written as PNG.
void addOutputPng(DerivationOutcome& outcome, const DerivationRequestFile& request, const QString& role,
                  const QString& name, const QImage& image);

// Lists `path`, written in the output folder, as the package, with its size and digest in the
// metadata.
void addPackageFile(DerivationOutcome& outcome, const QString& path);

// Writes a gzipped copy beside each listed file of a type that compresses (JSON) when it is
// at most seven eighths of the file, and lists it: the service sends it as it is to any client
// that accepts gzip; files already weighed are left as they are. Throws std::runtime_error when
// the disk refuses.
void compressServedFiles(DerivationOutcome& outcome, const QString& outputFolder);

// Runs work(0) … work(count - 1) on up to `threads` threads, this one among them; once one throws
// no further item starts, and its exception is thrown here when the others have ended.
void runSideBySide(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

// `image` scaled down (never up) to fit in width × height, keeping its shape.
QImage fittedWithin(const QImage& image, int width, int height);

// A number option given as a JSON number; nothing for anything else.
std::optional<double> numberOption(const QJsonObject& options, const char* name);

// How long one ffmpeg run of this worker may take: `fallback`, shortened by "tool_seconds" in the
// options, and always ending a few seconds before the run's own time is up ("seconds" in the
// options: what the service gives the whole run), so that a slow tool costs only its own file.
std::chrono::milliseconds toolTimeLimit(const QJsonObject& options, std::chrono::milliseconds fallback);

// One ffmpeg run of the program's own copy (`<bin>/tools/ffmpeg`) with a time limit. The child
// dies with this worker, whatever kills it. True when it ended by itself with exit code 0;
// `output` gets its standard output up to `outputLimit` bytes.
struct ToolRun {
    bool ok = false;
    QByteArray output;
    QByteArray errorTail;
};
ToolRun runFfmpeg(const QStringList& arguments, std::chrono::milliseconds limit, qint64 outputLimit = 0);

} // namespace orvane
