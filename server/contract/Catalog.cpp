/*
 * Goes through the catalogue's keys in order, passing "shop_products" to its importer and
 * collecting the line it returns; any other key throws, and an empty catalogue gives an empty
 * report.
 */
#include "contract/Catalog.h"

#include "contract/Community.h"
#include "contract/Services.h"

namespace orvane::server {

std::vector<std::string> importCatalog(Services& services, const json::object& catalog)
{
    std::vector<std::string> report;
    for (const auto& item : catalog) {
        if (item.key() == "shop_products") {
            report.push_back(importShopProducts(services, item.value()));
            continue;
        }
        throw std::runtime_error("unknown catalogue key \"" + std::string(item.key()) + "\"");
    }
    return report;
}

} // namespace orvane::server
