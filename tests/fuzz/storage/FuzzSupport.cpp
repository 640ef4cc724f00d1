/*
 * Creates the Qt application once per process, turns raw input bytes into a JSON object or a file,
 * and walks a document that was read so its frame blocks are decoded too.
 */
#include "FuzzSupport.h"

#include "storage/NativeProjectJson.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cstdlib>
#include <exception>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Image readers and file names expect an application object, as in the program.
    static int argc = 1;
    // QCoreApplication keeps references to these arguments, so they must live as long as the
    // static application.
    static char name[] = "orvane-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    return 0;
}

namespace orvane::fuzz {

std::optional<QJsonObject> parseObject(const std::uint8_t* data, std::size_t size)
{
    QJsonParseError error;
    // fromRawData does not copy, which is enough because the bytes are needed only until fromJson
    // returns.
    const QJsonDocument document = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

QString writeInput(const std::uint8_t* data, std::size_t size, const QString& name)
{
    // Later calls share this folder, so Truncate must drop the tail of a longer earlier input
    // under the same name.
    static const std::unique_ptr<QTemporaryDir> folder = std::make_unique<QTemporaryDir>();
    if (!folder->isValid())
        std::abort();
    const QString path = folder->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size)) != static_cast<qint64>(size))
        std::abort();
    return path;
}

void exercise(const ProjectDocument& document)
{
    for (const TimelineEffect& effect : document.effects)
        for (const AnimationFrame& frame : effect.frames) {
            // Caught frame by frame, so one damaged block does not keep the later ones from being
            // read.
            try {
                (void)frame.payload.colors();
            } catch (const std::exception&) {
                // A damaged block is reported to the user when its frame is shown.
            }
        }
    try {
        (void)writeProjectJson(document, true);
    } catch (const std::exception&) {
    }
}

} // namespace orvane::fuzz
