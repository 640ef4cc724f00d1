// Opening a project file by path: the same bytes as a JSON file and as a container.
#include "FuzzSupport.h"

#include "storage/ProjectFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    for (const char* name : {"input.vd", "input.vdx"}) {
        const QString path = orvane::fuzz::writeInput(data, size, QString::fromLatin1(name));
        const orvane::ProjectLoadResult result = orvane::loadProjectFile(path);
        if (result.document)
            orvane::fuzz::exercise(*result.document);
    }
    return 0;
}
