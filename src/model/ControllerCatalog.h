#pragma once

#include "model/ControllerRecord.h"
#include "model/ProjectLimits.h"

#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvane {

// Path of the compiled-in catalogue.
inline constexpr const char* kControllerCatalogResource = ":/orvane/controller_catalog.xml";

struct ControllerModel {
    std::string id;   // normalizeCatalogId of the name
    std::string name; // as written, trimmed
    std::int32_t deviceId = 0;
    std::int32_t portCount = 0;
    std::int32_t maxPixelsPerPort = 0;
    std::int32_t maxPixelsTotal = 0; // 0 = the sum of the ports
};

// One model and chip combination with the protocol codes written into output files.
struct ControllerProfile {
    std::string id; // model id + "/" + chip id + "/legacy"
    std::string modelId;
    std::string chipName;
    std::int32_t controllerCode = 0;
    std::int32_t chipCode = 0;
    std::int32_t timingClass = 0;
};

// Child element name -> trimmed text of one catalogue entry.
using CatalogFieldMap = std::map<QString, QString>;

// The controller models and chip profiles that projects may use. A value; never changes after load.
struct ControllerCatalog {
    std::vector<ControllerModel> models;
    std::vector<ControllerProfile> profiles;
    std::string revision; // lower-case hex SHA-256 of the file's bytes; empty when unread
    QString error;        // empty when loaded; else the reason, and both lists are empty

    // Never throws: a failure leaves empty lists and its text in `error`.
    static ControllerCatalog load(const QString& path);

    std::vector<ControllerProfile> profilesForModel(const std::string& modelId) const;

    // A new controller of the given model and chip with a fresh key and one empty route per port.
    // Throws std::invalid_argument when the pair is not in the catalogue.
    ControllerRecord createController(const std::string& modelId, const std::string& profileId) const;
};

// Trimmed, lower-cased, with every U+0020 removed: "DMX512 ST" -> "dmx512st".
std::string normalizeCatalogId(const QString& text);

// The field as a decimal integer in 0..maximum; throws std::invalid_argument otherwise.
std::int32_t readCatalogNumber(const CatalogFieldMap& fields, const QString& key, std::int32_t maximum);

} // namespace orvane
