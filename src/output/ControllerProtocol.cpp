#include "output/ControllerProtocol.h"

#include "model/ProjectLimits.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <stdexcept>

namespace orvane {

namespace {

constexpr const char* kBadFolderName = "输出类型必须是有效的文件夹名。";
constexpr const char* kBadGamma = "Gamma 必须在 0.1～3.0 之间。";
constexpr const char* kBadChannels = "输出颜色顺序或通道上限无效。";
constexpr const char* kBadHeader = "协议文件头参数无效。";
constexpr const char* kMissingColor = "帧缺少已接线灯点的颜色。";

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Ties go to the even neighbour, spelled out so that no rounding mode can change a byte.
std::int32_t roundHalfEven(double x)
{
    const double f = std::floor(x);
    const double fraction = x - f;
    const bool odd = std::fmod(f, 2.0) != 0.0;
    return static_cast<std::int32_t>(fraction > 0.5 || (fraction == 0.5 && odd) ? f + 1.0 : f);
}

struct FamilyRule {
    std::int32_t family;
    std::array<const char*, 2> models; // nullptr: no second name
    std::vector<std::int32_t> codes;
};

const std::vector<FamilyRule>& familyRules()
{
    static const std::vector<FamilyRule> rules{
        {0, {"NX-B2", "NX-A1"}, {4, 13, 16, 17, 32, 52, 63}},
        {1, {"NX-B4", nullptr}, {200}},
        {2, {"NX-C8", nullptr}, {151, 152, 153, 154, 155, 156, 158}},
        {3, {"NX-C8S", "NX-D16"}, {53, 56, 57, 151, 152, 153, 154, 155, 156, 157, 158}},
        {4, {"NX-W1", nullptr}, {4, 13, 16, 17, 32, 52, 63}},
    };
    return rules;
}

QString upperModelName(const ControllerRecord& controller)
{
    return QString::fromStdString(controller.modelName).toUpper();
}

// Families 0, 1 and the "NX-C8S" of family 3 take every frame byte with its bits reversed.
bool reversesBits(const ControllerRecord& controller, std::int32_t family)
{
    const QString model = upperModelName(controller);
    return family != 4 && model != QLatin1String("NX-C8") && model != QLatin1String("NX-D16");
}

std::uint8_t reverseBits(std::uint8_t v)
{
    v = static_cast<std::uint8_t>((v & 0xF0u) >> 4 | (v & 0x0Fu) << 4);
    v = static_cast<std::uint8_t>((v & 0xCCu) >> 2 | (v & 0x33u) << 2);
    return static_cast<std::uint8_t>((v & 0xAAu) >> 1 | (v & 0x55u) << 1);
}

// The frame loop reads a lamp's red, green and blue as bytes 0, 1 and 2 of its colour.
static_assert(offsetof(Color, r) == 0 && offsetof(Color, g) == 1 && offsetof(Color, b) == 2);

std::uint8_t complement(std::uint8_t v) { return static_cast<std::uint8_t>(~v); }

// Ports and slots of one frame block. The header's 16-bit length field and the block layout
// cannot carry anything else, so a payload that does not fit is refused instead of truncated.
struct FrameGeometry {
    std::uint64_t ports = 0;
    std::uint64_t slots = 0;
    std::uint64_t lampSlots() const { return ports * slots; }
    std::uint64_t bytes() const { return 3 * ports * slots; }
};

FrameGeometry requireGeometry(const ControllerRecord& controller, const ControllerPayload& payload)
{
    if (controller.portCount < 1 || payload.slotsPerPort < 1 || payload.encoderFamily < 0
        || payload.encoderFamily > 4)
        fail(kBadHeader);
    FrameGeometry geometry{static_cast<std::uint64_t>(controller.portCount),
                           static_cast<std::uint64_t>(payload.slotsPerPort)};
    if (geometry.bytes() > kMaxProtocolFrameBytes || payload.portLamps.size() > geometry.ports)
        fail(kBadHeader);
    for (const std::vector<std::uint64_t>& lamps : payload.portLamps)
        if (lamps.size() > geometry.slots)
            fail(kBadHeader);
    return geometry;
}

void requireChannelOrder(const ControllerOutputOptions& options)
{
    for (std::int32_t source : options.order)
        if (static_cast<std::uint32_t>(source) > 3u)
            fail(kBadChannels);
}

void putBigEndian(QByteArray& bytes, std::size_t at, std::uint64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i, value >>= 8)
        bytes[static_cast<qsizetype>(at) + i] = static_cast<char>(value & 0xFFu);
}

void putByte(QByteArray& bytes, std::size_t at, std::uint64_t value)
{
    bytes[static_cast<qsizetype>(at)] = static_cast<char>(value & 0xFFu);
}

} // namespace

bool isValidFolderName(const QString& name)
{
    // Compiled once per thread: a pattern object is not meant to be shared between threads.
    thread_local const QRegularExpression forbidden(QStringLiteral(R"([<>:"/\\|?*\x00-\x1F])"));
    thread_local const QRegularExpression reserved(QStringLiteral(R"(^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(?:\.|$))"),
                                                   QRegularExpression::CaseInsensitiveOption);
    if (name.isEmpty() || name != name.trimmed())
        return false;
    if (name == QLatin1String(".") || name == QLatin1String("..") || name.endsWith(QLatin1Char('.')))
        return false;
    return !forbidden.match(name).hasMatch() && !reserved.match(name).hasMatch();
}

void ControllerOutputOptions::validate() const
{
    if (!isValidFolderName(name))
        fail(kBadFolderName);
    if (!std::isfinite(gamma) || gamma < 0.1 || gamma > 3.0)
        fail(kBadGamma);
    requireChannelOrder(*this);
    for (std::int32_t limit : maximum)
        if (static_cast<std::uint32_t>(limit) > 255u)
            fail(kBadChannels);
}

std::int32_t selectEncoderFamily(const ControllerRecord& controller)
{
    const QString model = upperModelName(controller);
    for (const FamilyRule& rule : familyRules()) {
        const bool modelMatches = std::any_of(rule.models.begin(), rule.models.end(), [&](const char* name) {
            return name && model == QLatin1String(name);
        });
        if (modelMatches && std::find(rule.codes.begin(), rule.codes.end(), controller.controllerCode) != rule.codes.end())
            return rule.family;
    }
    throw std::runtime_error(QStringLiteral("%1 / %2：尚未实现此组合的输出编码。")
                                 .arg(model, QString::fromStdString(controller.chipName))
                                 .toStdString());
}

std::array<std::int32_t, 4> rescaleChannelMaxima(const ControllerRecord& controller,
                                                 const ControllerOutputOptions& options)
{
    options.validate();
    std::array<std::int32_t, 4> maxima = options.maximum;
    for (std::int32_t& m : maxima) {
        if (controller.controllerCode == 156)
            m = std::min(roundHalfEven(m / 7.0), 31);
        else if (controller.controllerCode == 157)
            m = std::min(roundHalfEven(m * 0.5), 127);
    }
    return maxima;
}

ChannelTables buildChannelTables(const ControllerRecord& controller, const ControllerOutputOptions& options)
{
    const std::array<std::int32_t, 4> maxima = rescaleChannelMaxima(controller, options);
    ChannelTables tables{};
    for (int i = 0; i < 256; ++i) {
        const double v = i / 255.0;
        const double linear = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        const double g = std::pow(linear, options.gamma);
        double s = g <= 0.0031308 ? g * 12.92 : 1.055 * std::pow(g, 1.0 / 2.4) - 0.055;
        s = std::clamp(s, 0.0, 1.0);
        for (std::size_t k = 0; k < 4; ++k)
            tables[k][static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(roundHalfEven(maxima[k] * s));
    }
    return tables;
}

QByteArray buildProtocolHeader(const ControllerRecord& controller, const ControllerPayload& payload,
                               std::uint64_t frameCount, const ControllerOutputOptions& options)
{
    options.validate();
    if (frameCount < 1 || frameCount > kMaxProtocolFrames)
        fail(kBadHeader);
    const FrameGeometry geometry = requireGeometry(controller, payload);

    QRandomGenerator& random = *QRandomGenerator::global();
    const auto o = static_cast<std::size_t>(random.bounded(1, 64));
    QByteArray header(static_cast<qsizetype>(kProtocolHeaderBytes), Qt::Uninitialized);
    for (char& byte : header)
        byte = static_cast<char>(random.bounded(255u));

    const std::uint64_t length = geometry.bytes();
    if (payload.encoderFamily == 4) {
        putByte(header, 0, 0);
        putBigEndian(header, 1, frameCount, 3);
        putBigEndian(header, 4, length, 2);
        return header;
    }

    putByte(header, 0, o);
    putByte(header, o + 0, 0x5A);
    putByte(header, o + 1, 0x42);
    putByte(header, o + 2, static_cast<std::uint64_t>(controller.controllerCode));
    putByte(header, o + 3, 1);
    putByte(header, o + 4, payload.controllerIndex == 0 ? 2 : 3);
    putByte(header, o + 5, 1);
    putBigEndian(header, o + 6, frameCount & 0xFFFFu, 2);
    putByte(header, o + 8, 0);
    putBigEndian(header, o + 9, length, 2);
    putBigEndian(header, o + 11, length, 2);
    putByte(header, o + 13, 0);
    putByte(header, o + 14, 0);
    putByte(header, o + 16, 0);
    putByte(header, o + 19, 1);
    putBigEndian(header, o + 21, geometry.lampSlots(), 2);
    putByte(header, o + 23, frameCount >> 16);
    putByte(header, o + 24, 0);
    putByte(header, o + 31, static_cast<std::uint64_t>(controller.chipCode));
    std::array<std::int32_t, 4> levels{255, 255, 255, 255};
    if (payload.encoderFamily == 3)
        levels = rescaleChannelMaxima(controller, options);
    else if (payload.encoderFamily == 1 || payload.encoderFamily == 2)
        levels = {5, 3, 2, 6};
    for (std::size_t k = 0; k < 4; ++k)
        putByte(header, o + 32 + k, static_cast<std::uint64_t>(levels[k]));
    putByte(header, o + 48, 0);
    header[511] = static_cast<char>(header[509] ^ header[510]);
    return header;
}

QByteArray encodeProtocolFrame(const ControllerRecord& controller, const ControllerPayload& payload,
                               const AnimationFrame& frame, const ControllerOutputOptions& options,
                               const ChannelTables& tables)
{
    requireChannelOrder(options);
    const FrameGeometry geometry = requireGeometry(controller, payload);
    const std::int32_t family = payload.encoderFamily;
    const bool reverse = reversesBits(controller, family);
    const bool invert = options.invert;

    // The final byte of every channel and source value, so the lamp loop only looks bytes up. The
    // white source is not carried: a channel that takes it sees 0 whatever the lamp holds.
    std::array<ChannelTable, 3> present{};
    std::array<std::uint8_t, 3> absent{};
    std::array<std::size_t, 3> sourceOffset{};
    for (std::size_t k = 0; k < 3; ++k) {
        const bool white = options.order[k] == 3;
        sourceOffset[k] = white ? 0 : static_cast<std::size_t>(options.order[k]);
        for (std::size_t c = 0; c < 256; ++c) {
            std::uint8_t v = tables[k][white ? 0 : c];
            if (family == 2 && controller.controllerCode == 156)
                v = static_cast<std::uint8_t>(white ? 0 : c);
            if (invert && family != 1)
                v = complement(v);
            present[k][c] = reverse ? reverseBits(v) : v;
        }
        std::uint8_t v = tables[k][0];
        if (invert) {
            if (family == 1)
                v = tables[0][255];
            else if (family == 2 || family == 3)
                v = complement(tables[k][255]);
            else
                v = complement(v);
        }
        absent[k] = reverse ? reverseBits(v) : v;
    }

    // Where port p's three channel bytes go within a slot: interleaved (families 0 and 4) or
    // in three planes of one byte a port, ascending (1) or descending (2 and 3).
    const std::size_t ports = geometry.ports;
    const std::size_t stride = family == 0 || family == 4 ? 1 : ports;
    const auto portOffset = [&](std::size_t p) {
        if (family == 0 || family == 4)
            return 3 * p;
        return family == 1 ? p : ports - 1 - p;
    };

    const SharedColors colors = frame.payload.colors();
    const std::size_t colorCount = colors->size();
    const Color* colorData = colors->data();

    QByteArray block(static_cast<qsizetype>(geometry.bytes()), Qt::Uninitialized);
    auto* out = reinterpret_cast<std::uint8_t*>(block.data());
    const std::size_t slotBytes = 3 * ports;
    for (std::size_t p = 0; p < ports; ++p) {
        std::uint8_t* slot = out + portOffset(p);
        const std::size_t wired = p < payload.portLamps.size() ? payload.portLamps[p].size() : 0;
        const std::uint64_t* lamps = wired > 0 ? payload.portLamps[p].data() : nullptr;
        for (std::size_t s = 0; s < wired; ++s, slot += slotBytes) {
            if (lamps[s] >= colorCount)
                fail(kMissingColor);
            const auto* source = reinterpret_cast<const std::uint8_t*>(&colorData[lamps[s]]); // r, g, b, ...
            slot[0] = present[0][source[sourceOffset[0]]];
            slot[stride] = present[1][source[sourceOffset[1]]];
            slot[2 * stride] = present[2][source[sourceOffset[2]]];
        }
        for (std::size_t s = wired; s < geometry.slots; ++s, slot += slotBytes) {
            slot[0] = absent[0];
            slot[stride] = absent[1];
            slot[2 * stride] = absent[2];
        }
    }
    return block;
}

} // namespace orvane
