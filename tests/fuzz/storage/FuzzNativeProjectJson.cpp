// The native JSON project reader on arbitrary objects.
#include "FuzzSupport.h"

#include "storage/NativeProjectJson.h"

// There is no catch here, so an exception that escapes readProjectJsonSafely ends the run as a
// crash. Input that is no JSON object is skipped.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::optional<QJsonObject> object = orvane::fuzz::parseObject(data, size);
    if (!object)
        return 0;
    const orvane::ProjectLoadResult result = orvane::readProjectJsonSafely(*object);
    if (result.document)
        orvane::fuzz::exercise(*result.document);
    return 0;
}
