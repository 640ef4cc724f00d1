#pragma once

#include "model/ControllerRecord.h"
#include "model/TimelineEffect.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace orvane {

// What the user chose for one export run. Failures of everything below are std::runtime_error
// whose message is the user-facing text.
struct ControllerOutputOptions {
    QString name = QStringLiteral("VDQM");                // output folder inside the chosen parent
    std::array<std::int32_t, 4> order{0, 1, 2, 3};        // output channel k takes source channel order[k]
    std::array<std::int32_t, 4> maximum{255, 255, 255, 255}; // byte that full brightness maps to
    double gamma = 1.8;
    bool invert = false; // polarity inversion

    // Throws the first failed rule's message.
    void validate() const;
};

// One controller's share of the export.
struct ControllerPayload {
    std::uint64_t controllerIndex = 0; // position in the project's controller list
    QString folderName;
    std::int32_t encoderFamily = 0;  // 0..4, from selectEncoderFamily
    std::int32_t slotsPerPort = 0;   // lamp slots per port in every frame; 0 when no port has a lamp
    std::vector<std::vector<std::uint64_t>> portLamps; // per port, in route order: indices into the lamp order
};

// Table k, entry i: the byte output channel k sends for source value i.
using ChannelTable = std::array<std::uint8_t, 256>;
using ChannelTables = std::array<ChannelTable, 4>;

// Usable as one folder name on every system the files are carried to.
bool isValidFolderName(const QString& name);

// The encoder family 0..4 of the controller's model and controller code.
std::int32_t selectEncoderFamily(const ControllerRecord& controller);

// The channel maxima as the controller's code takes them.
std::array<std::int32_t, 4> rescaleChannelMaxima(const ControllerRecord& controller,
                                                 const ControllerOutputOptions& options);

// Gamma and maxima applied to every source value; validates the options.
ChannelTables buildChannelTables(const ControllerRecord& controller, const ControllerOutputOptions& options);

// The 512-byte header of a file of `frameCount` frames; validates the options. Its filler bytes
// are random, so two headers of the same file differ.
QByteArray buildProtocolHeader(const ControllerRecord& controller, const ControllerPayload& payload,
                               std::uint64_t frameCount, const ControllerOutputOptions& options);

// One frame block of 3 x ports x slotsPerPort bytes; the same inputs always give the same bytes.
QByteArray encodeProtocolFrame(const ControllerRecord& controller, const ControllerPayload& payload,
                               const AnimationFrame& frame, const ControllerOutputOptions& options,
                               const ChannelTables& tables);

} // namespace orvane
