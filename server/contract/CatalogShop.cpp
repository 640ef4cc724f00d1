// The shop's share of a catalogue import. The shop's products live in the community's tables;
// until those exist, a catalogue that names products is refused rather than half loaded.

#include "contract/Catalog.h"

#include <stdexcept>

namespace orvane::server {

CatalogWriter importShopProducts(Services&, const json::value&, const std::filesystem::path&)
{
    throw std::runtime_error("shop_products: this server keeps no shop yet");
}

} // namespace orvane::server
