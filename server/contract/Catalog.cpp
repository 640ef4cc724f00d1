#include "contract/Catalog.h"

#include "contract/Services.h"

namespace orvane::server {

std::vector<std::string> importCatalog(Services&, const json::object& catalog)
{
    std::vector<std::string> report;
    for (const auto& item : catalog)
        throw std::runtime_error("unknown catalogue key \"" + std::string(item.key()) + "\"");
    return report;
}

} // namespace orvane::server
