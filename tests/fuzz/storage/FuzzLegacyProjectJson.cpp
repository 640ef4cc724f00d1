// The legacy project reader and its native block, with a write back of what was read.
#include "FuzzSupport.h"

#include "storage/LegacyProjectJson.h"
#include "storage/NativeProjectJson.h"

#include <QJsonDocument>

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace orvane;
    const std::optional<QJsonObject> object = fuzz::parseObject(data, size);
    if (!object)
        return 0;
    try {
        if (const std::optional<QJsonObject> native = readQtNativeDocument(*object)) {
            const ProjectLoadResult inner = readProjectJson(*native);
            if (inner.document)
                fuzz::exercise(*inner.document);
        }
    } catch (const std::exception&) {
    }
    try {
        const ProjectLoadResult result = readLegacyProjectJson(*object);
        if (result.document) {
            fuzz::exercise(*result.document);
            QJsonObject written = writeLegacyProjectJson(*result.document, QStringLiteral("fuzz.vd"), *object);
            written.insert(QStringLiteral("QtNative"), makeQtNativeBlock(writeProjectJson(*result.document, true), written));
            // A block written here must still be current once the object went through file text.
            const QByteArray text = QJsonDocument(written).toJson();
            if (!readQtNativeDocument(QJsonDocument::fromJson(text).object()))
                __builtin_trap();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
