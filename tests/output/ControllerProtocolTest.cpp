/*
 * Checks the steps that turn a controller record, its port routes and colour frames into the bytes
 * of an output file. The path runs from selectEncoderFamily and buildChannelTables to one 512-byte
 * header from buildProtocolHeader, followed by one block per frame from encodeProtocolFrame. Small
 * blocks are compared with bytes worked out by hand, larger ones with a second, plain
 * implementation in the reference namespace, and whole files are read back by decodeFile. Refusals
 * are compared as text through errorOf, where an empty text means that nothing was refused.
 */
#include "output/ControllerProtocol.h"

#include "support/ErrorText.h"
#include "support/RandomSeed.h"
#include "support/TestDocuments.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace orvane {
namespace {

using test::errorOf;
using Bytes = std::vector<int>;

// Expected when frame count, slots or routes do not fit the header; encodeProtocolFrame answers
// with the same text when a route is longer than its slots.
const std::string kBadHeader = "协议文件头参数无效。";
// Expected for a source index outside 0..3 or a maximum outside 0..255.
const std::string kBadChannels = "输出颜色顺序或通道上限无效。";

// The fixed chip values come back in other checks: UCS1903 in the text of a refused combination,
// 77 in the header at relative byte 31.
ControllerRecord device(const std::string& model, std::int32_t code, std::int32_t ports = 1)
{
    ControllerRecord record;
    record.modelName = model;
    record.chipName = "UCS1903";
    record.controllerCode = code;
    record.chipCode = 77;
    record.portCount = ports;
    return record;
}

// Takes the family from the record itself, so a model and code without an encoder fail already
// here and not in the call under test. portLamps[p][s] is the lamp in slot s of port p.
ControllerPayload payloadFor(const ControllerRecord& record, std::vector<std::vector<std::uint64_t>> portLamps,
                             std::int32_t slots, std::uint64_t controllerIndex = 0)
{
    ControllerPayload payload;
    payload.controllerIndex = controllerIndex;
    payload.folderName = QString::fromStdString(record.modelName) + QStringLiteral("-1");
    payload.encoderFamily = selectEncoderFamily(record);
    payload.slotsPerPort = slots;
    payload.portLamps = std::move(portLamps);
    return payload;
}

AnimationFrame frameOf(ColorList colors)
{
    AnimationFrame frame;
    frame.payload = FramePayload::fromColors(std::move(colors));
    return frame;
}

// char may be signed, so the cast keeps a byte such as 0xFF at 255 instead of -1. Values are held
// as int, which leaves -1 free to mark a position that was not written.
Bytes bytesOf(const QByteArray& data)
{
    Bytes bytes;
    for (char c : data)
        bytes.push_back(static_cast<unsigned char>(c));
    return bytes;
}

// Mirrors the eight bits: 11 is 00001011 and becomes 11010000, which is 208.
int reversed(int v)
{
    int r = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (v & (1 << bit))
            r |= 1 << (7 - bit);
    return r;
}

Bytes reversedAll(Bytes bytes)
{
    for (int& b : bytes)
        b = reversed(b);
    return bytes;
}

// Table k adds 10 x (k + 1), so every byte shows which table and which entry made it.
ChannelTables offsetTables()
{
    ChannelTables tables{};
    // Sums wrap at 256, so entry 255 reads 265 & 0xFF = 9 in table 0, then 19, 29 and 39 in the
    // others. The inversion cases rely on these values.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            tables[k][i] = static_cast<std::uint8_t>((i + 10 * (k + 1)) & 0xFF);
    return tables;
}

// With gamma 1 and the default maxima, a controller code without rescaling gets tables that return
// each input unchanged, so colours can be compared directly with bytes.
ControllerOutputOptions identityOptions()
{
    ControllerOutputOptions options;
    options.gamma = 1.0;
    return options;
}

TEST(ControllerProtocol, FolderNameRule)
{
    // Device names are refused in any letter case and with extensions, while the near misses COM0
    // and CONSOLE must pass. Control codes below 0x20 are refused, but 0x7F is not. Literals such
    // as "\x1f" "b" are split, because the hex escape would otherwise take the b as a further
    // digit.
    const struct {
        QString name;
        bool valid;
    } cases[] = {
        {QStringLiteral("VDQM"), true},
        {QStringLiteral("交付 2024"), true},
        {QStringLiteral("COM0"), true},
        {QStringLiteral("CONSOLE"), true},
        {QStringLiteral("a\x7f" "b"), true},
        {QString(), false},
        {QStringLiteral(" VDQM"), false},
        {QStringLiteral("VDQM\t"), false},
        {QStringLiteral("."), false},
        {QStringLiteral(".."), false},
        {QStringLiteral("out."), false},
        {QStringLiteral("a<b"), false},
        {QStringLiteral("a>b"), false},
        {QStringLiteral("a:b"), false},
        {QStringLiteral("a\"b"), false},
        {QStringLiteral("a/b"), false},
        {QStringLiteral("a\\b"), false},
        {QStringLiteral("a|b"), false},
        {QStringLiteral("a?b"), false},
        {QStringLiteral("a*b"), false},
        {QStringLiteral("a\x1f" "b"), false},
        {QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"), false},
        {QStringLiteral("CON"), false},
        {QStringLiteral("con.txt"), false},
        {QStringLiteral("Nul.tar.gz"), false},
        {QStringLiteral("com1"), false},
        {QStringLiteral("LPT9.bin"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidFolderName(c.name), c.valid) << c.name.toStdString();
}

TEST(ControllerProtocol, OptionsAreCheckedInRuleOrder)
{
    // Where a case breaks two rules, the message shows which one is checked first: name, then
    // gamma, then channels. NaN is neither below 0.1 nor above 3.0, so a check built on those two
    // comparisons alone would let it pass. Repeated source channels are allowed.
    const struct {
        const char* what;
        std::function<void(ControllerOutputOptions&)> change;
        std::string message;
    } cases[] = {
        {"defaults", [](ControllerOutputOptions&) {}, ""},
        {"edges", [](ControllerOutputOptions& o) { o.gamma = 0.1; o.maximum = {0, 255, 0, 255}; o.order = {3, 3, 0, 0}; }, ""},
        {"gamma 3", [](ControllerOutputOptions& o) { o.gamma = 3.0; }, ""},
        {"name before gamma", [](ControllerOutputOptions& o) { o.name = QStringLiteral("AUX"); o.gamma = 0.0; },
         "输出类型必须是有效的文件夹名。"},
        {"gamma low", [](ControllerOutputOptions& o) { o.gamma = 0.0999; }, "Gamma 必须在 0.1～3.0 之间。"},
        {"gamma high", [](ControllerOutputOptions& o) { o.gamma = 3.0001; }, "Gamma 必须在 0.1～3.0 之间。"},
        {"gamma NaN", [](ControllerOutputOptions& o) { o.gamma = std::nan(""); }, "Gamma 必须在 0.1～3.0 之间。"},
        {"gamma before channels", [](ControllerOutputOptions& o) { o.gamma = 5.0; o.order[0] = 9; },
         "Gamma 必须在 0.1～3.0 之间。"},
        {"order negative", [](ControllerOutputOptions& o) { o.order[2] = -1; }, kBadChannels},
        {"order 4", [](ControllerOutputOptions& o) { o.order[3] = 4; }, kBadChannels},
        {"maximum negative", [](ControllerOutputOptions& o) { o.maximum[1] = -1; }, kBadChannels},
        {"maximum 256", [](ControllerOutputOptions& o) { o.maximum[3] = 256; }, kBadChannels},
    };
    for (const auto& c : cases) {
        ControllerOutputOptions options;
        c.change(options);
        EXPECT_EQ(errorOf([&] { options.validate(); }), c.message) << c.what;
    }
}

TEST(ControllerProtocol, EncoderFamilyFollowsModelAndControllerCode)
{
    // Neither half decides alone: code 157 is refused for NX-C8 but gives family 3 for NX-C8S, and
    // code 158 gives family 2 for NX-C8 but 3 for NX-D16. Letter case of the model does not
    // matter.
    const struct {
        std::string model;
        std::int32_t code;
        std::int32_t family; // -1: refused
    } cases[] = {
        {"NX-B2", 4, 0},   {"nx-a1", 63, 0},  {"NX-B4", 200, 1},  {"NX-C8", 151, 2}, {"nx-c8", 158, 2},
        {"NX-C8", 156, 2}, {"NX-C8S", 157, 3}, {"NX-C8S", 53, 3}, {"NX-D16", 158, 3}, {"NX-W1", 52, 4},
        {"NX-C8", 157, -1}, {"NX-C8", 150, -1}, {"NX-B4", 4, -1}, {"NX-W1", 200, -1}, {"NX-Q9", 4, -1},
    };
    for (const auto& c : cases) {
        const ControllerRecord record = device(c.model, c.code);
        if (c.family >= 0) {
            EXPECT_EQ(selectEncoderFamily(record), c.family) << c.model << " " << c.code;
            continue;
        }
        const QString model = QString::fromStdString(c.model).toUpper();
        EXPECT_EQ(errorOf([&] { selectEncoderFamily(record); }),
                  model.toStdString() + " / UCS1903：尚未实现此组合的输出编码。");
    }
}

TEST(ControllerProtocol, ChannelMaximaFollowTheControllerCode)
{
    // Code 157 halves: 5 gives 2.5 and goes to 2, 7 gives 3.5 and goes to 4, 255 gives 127.5 and
    // is held at 127. Code 156 divides by 7: 4 gives 0.57 and goes to 1, 3 gives 0.43 and goes to
    // 0. The model is the same in each case, so only the code can cause the difference.
    const struct {
        std::int32_t code;
        std::array<std::int32_t, 4> maximum;
        std::array<std::int32_t, 4> expected;
    } cases[] = {
        {157, {5, 7, 253, 255}, {2, 4, 126, 127}}, // halves to even, capped at 127
        {156, {255, 4, 3, 0}, {31, 1, 0, 0}},      // 255 / 7 = 36.43, capped at 31
        {151, {5, 7, 253, 255}, {5, 7, 253, 255}},
    };
    for (const auto& c : cases) {
        ControllerOutputOptions options;
        options.maximum = c.maximum;
        EXPECT_EQ(rescaleChannelMaxima(device("NX-C8S", c.code), options), c.expected) << c.code;
    }
}

TEST(ControllerProtocol, ChannelTablesApplyGammaAndMaxima)
{
    const ControllerRecord record = device("NX-C8", 151);
    ControllerOutputOptions options = identityOptions();
    const ChannelTables identity = buildChannelTables(record, options);
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            ASSERT_EQ(identity[k][i], i) << "table " << k;

    // At gamma 1.8 dark inputs vanish: entry 21 comes to about 0.49 and rounds to 0, entry 22 to
    // about 0.56 and rounds to 1. Here each table's last entry equals its maximum.
    options.gamma = 1.8;
    options.maximum = {255, 255, 0, 128};
    const ChannelTables curved = buildChannelTables(record, options);
    for (std::size_t i = 0; i <= 21; ++i)
        EXPECT_EQ(curved[0][i], 0) << i;
    EXPECT_EQ(curved[0][22], 1);
    EXPECT_EQ(curved[0][128], 71);
    EXPECT_EQ(curved[1][255], 255);
    EXPECT_EQ(curved[2][255], 0);
    EXPECT_EQ(curved[3][255], 128);

    // The tables take the rescaled maxima of the controller code.
    EXPECT_EQ(buildChannelTables(device("NX-C8", 156), identityOptions())[0][255], 31);

    // The builder validates its options itself, so a caller need not call validate() first.
    options.gamma = 0.05;
    EXPECT_EQ(errorOf([&] { buildChannelTables(record, options); }), "Gamma 必须在 0.1～3.0 之间。");
}

int at(const Bytes& header, std::size_t i) { return header.at(i); }
// Joins width bytes, highest first: 0x34, 0x56 gives 0x3456. at() throws when a field would lie
// past the end.
int bigEndian(const Bytes& header, std::size_t i, int width)
{
    int value = 0;
    for (int k = 0; k < width; ++k)
        value = value << 8 | header.at(i + static_cast<std::size_t>(k));
    return value;
}

TEST(ControllerProtocol, HeaderFieldsOfTheMarkedFamilies)
{
    // levels are the four bytes from relative offset 32 on. Family 0 shows 255 whatever the
    // maxima, families 1 and 2 show 5, 3, 2, 6 for 1, 2, 3, 4, and family 3 shows the maxima after
    // rescaling, as code 157 turns 5 into 2.
    const struct {
        std::string model;
        std::int32_t code;
        std::uint64_t controllerIndex;
        std::array<std::int32_t, 4> maximum;
        std::array<int, 4> levels;
    } cases[] = {
        {"NX-B2", 4, 0, {1, 2, 3, 4}, {255, 255, 255, 255}},
        {"NX-B4", 200, 1, {1, 2, 3, 4}, {5, 3, 2, 6}},
        {"NX-C8", 151, 2, {1, 2, 3, 4}, {5, 3, 2, 6}},
        {"NX-C8S", 157, 0, {5, 7, 253, 255}, {2, 4, 126, 127}},
        {"NX-D16", 53, 5, {10, 20, 30, 40}, {10, 20, 30, 40}},
    };
    // Three different bytes make a wrong split or order visible: the lower two stand at relative
    // byte 6, the upper one at 23.
    const std::uint64_t frames = 0x123456;
    for (const auto& c : cases) {
        const ControllerRecord record = device(c.model, c.code, 8);
        // One route on a controller with eight ports is allowed; the lengths in the header come
        // from the port count, not from the routes.
        const ControllerPayload payload = payloadFor(record, {{0}}, 512, c.controllerIndex);
        ControllerOutputOptions options;
        options.maximum = c.maximum;
        // Many headers, so the fields are seen at many offsets.
        for (int run = 0; run < 40; ++run) {
            const Bytes h = bytesOf(buildProtocolHeader(record, payload, frames, options));
            ASSERT_EQ(h.size(), 512u);
            // Byte 0 tells where 0x5A, 0x42 starts, and the fields after it count from there. The
            // offset is at most 63, so the last field read, at 63 + 48 = 111, stays far from the
            // closing bytes.
            const std::size_t o = static_cast<std::size_t>(h[0]);
            ASSERT_TRUE(o >= 1 && o <= 63) << o;
            SCOPED_TRACE(c.model + " at offset " + std::to_string(o));
            EXPECT_EQ(at(h, o), 0x5A);
            EXPECT_EQ(at(h, o + 1), 0x42);
            EXPECT_EQ(at(h, o + 2), c.code);
            EXPECT_EQ(at(h, o + 3), 1);
            EXPECT_EQ(at(h, o + 4), c.controllerIndex == 0 ? 2 : 3);
            EXPECT_EQ(at(h, o + 5), 1);
            EXPECT_EQ(bigEndian(h, o + 6, 2), 0x3456);
            EXPECT_EQ(at(h, o + 8), 0);
            EXPECT_EQ(bigEndian(h, o + 9, 2), 3 * 8 * 512);
            EXPECT_EQ(bigEndian(h, o + 11, 2), 3 * 8 * 512);
            EXPECT_EQ(at(h, o + 13), 0);
            EXPECT_EQ(at(h, o + 14), 0);
            EXPECT_EQ(at(h, o + 16), 0);
            EXPECT_EQ(at(h, o + 19), 1);
            EXPECT_EQ(bigEndian(h, o + 21, 2), 8 * 512);
            EXPECT_EQ(at(h, o + 23), 0x12);
            EXPECT_EQ(at(h, o + 24), 0);
            EXPECT_EQ(at(h, o + 31), 77);
            for (std::size_t k = 0; k < 4; ++k)
                EXPECT_EQ(at(h, o + 32 + k), c.levels[k]);
            EXPECT_EQ(at(h, o + 48), 0);
            // The closing byte sits at a fixed place, not relative to the offset, and is the XOR
            // of the two bytes before it.
            EXPECT_EQ(at(h, 511), at(h, 509) ^ at(h, 510));
        }
    }
}

TEST(ControllerProtocol, HeaderOfFamilyFourHoldsOnlyCountAndLength)
{
    const ControllerRecord record = device("NX-W1", 4, 1);
    const ControllerPayload payload = payloadFor(record, {{0}}, 1024);
    // No offset or marker here: byte 0 is 0, bytes 1 to 3 hold the whole count, and bytes 4 and 5
    // the block length, 3 x 1 x 1024 = 3072.
    const Bytes h = bytesOf(buildProtocolHeader(record, payload, 0xABCDEF, ControllerOutputOptions{}));
    ASSERT_EQ(h.size(), 512u);
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(bigEndian(h, 1, 3), 0xABCDEF);
    EXPECT_EQ(bigEndian(h, 4, 2), 3 * 1024);
}

TEST(ControllerProtocol, HeaderFillerAndOffsetAreUniformInTheirRanges)
{
    // Family 4 leaves bytes 6..511 to the filler; the marked families draw the offset.
    const ControllerRecord plain = device("NX-W1", 4, 1);
    const ControllerRecord marked = device("NX-B2", 4, 1);
    const ControllerPayload plainPayload = payloadFor(plain, {{0}}, 512);
    const ControllerPayload markedPayload = payloadFor(marked, {{0}}, 512);
    std::set<int> fillers;
    std::set<int> offsets;
    QByteArray previous;
    int repeats = 0;
    // Each pass gives 506 filler bytes and one offset. With 2000 passes, a given one of the 63
    // offsets stays absent with a chance of (62 / 63)^2000, about 1e-14, so the counts below do
    // not fail by bad luck.
    for (int run = 0; run < 2000; ++run) {
        const QByteArray header = buildProtocolHeader(plain, plainPayload, 1, ControllerOutputOptions{});
        repeats += header == previous ? 1 : 0;
        previous = header;
        const Bytes h = bytesOf(header);
        fillers.insert(h.begin() + 6, h.end());
        offsets.insert(bytesOf(buildProtocolHeader(marked, markedPayload, 1, ControllerOutputOptions{}))[0]);
    }
    EXPECT_EQ(repeats, 0);
    // Filler runs from 0 to 254; the value 255 must not appear.
    EXPECT_EQ(fillers.size(), 255u);
    EXPECT_EQ(*fillers.rbegin(), 254);
    EXPECT_EQ(offsets.size(), 63u);
    EXPECT_EQ(*offsets.begin(), 1);
    EXPECT_EQ(*offsets.rbegin(), 63);
}

TEST(ControllerProtocol, HeaderRefusesWhatItsFieldsCannotCarry)
{
    const ControllerRecord record = device("NX-D16", 53, 16);
    const ControllerOutputOptions options;
    const auto header = [&](std::uint64_t frames, std::int32_t slots, std::vector<std::vector<std::uint64_t>> lamps) {
        return errorOf([&] { buildProtocolHeader(record, payloadFor(record, lamps, slots), frames, options); });
    };
    // 16'777'215 is the largest count that three bytes hold, and 3 x 16 x 1024 = 49152 still fits
    // into 16 bits.
    EXPECT_EQ(header(16'777'215, 1024, {{0}}), "");
    EXPECT_EQ(header(0, 1024, {{0}}), kBadHeader);
    EXPECT_EQ(header(16'777'216, 1024, {{0}}), kBadHeader);
    EXPECT_EQ(header(1, 0, {}), kBadHeader);
    // 3 x 16 ports x 1536 slots overflows the 16-bit length field.
    EXPECT_EQ(header(1, 1536, {{0}}), kBadHeader);
    // More routes than ports, or a route longer than the slots, would lose lamps.
    EXPECT_EQ(header(1, 1, {{0, 1}}), kBadHeader);
    EXPECT_EQ(header(1, 512, std::vector<std::vector<std::uint64_t>>(17)), kBadHeader);

    // Frames and slots are 0 here as well, so getting the gamma text shows that options are
    // validated before the counts.
    ControllerOutputOptions badGamma;
    badGamma.gamma = 0.0;
    EXPECT_EQ(errorOf([&] { buildProtocolHeader(record, payloadFor(record, {}, 0), 0, badGamma); }),
              "Gamma 必须在 0.1～3.0 之间。");
}

// Three ports of two slots: port 0 holds lamps 0 and 1, port 1 lamp 2, port 2 nothing.
struct SmallRig {
    std::vector<std::vector<std::uint64_t>> routes{{0, 1}, {2}, {}};
    ColorList colors{Color{1, 2, 3, 255, 9}, Color{4, 5, 6, 255, 9}, Color{7, 8, 9, 255, 9}};

    // Ports and slots are fixed at 3 and 2, so changed routes must keep to at most three ports
    // with at most two lamps each.
    Bytes encode(const std::string& model, std::int32_t code, const ControllerOutputOptions& options,
                 const ChannelTables& tables = offsetTables()) const
    {
        const ControllerRecord record = device(model, code, 3);
        return bytesOf(encodeProtocolFrame(record, payloadFor(record, routes, 2), frameOf(colors), options, tables));
    }
};

TEST(ControllerProtocol, FrameLayoutsOfEveryFamily)
{
    // Lamps 0, 1, 2 through the offset tables: (11, 22, 33), (14, 25, 36), (17, 28, 39); empty
    // slots take entry 0: (10, 20, 30).
    const Bytes interleaved{11, 22, 33, 17, 28, 39, 10, 20, 30, 14, 25, 36, 10, 20, 30, 10, 20, 30};
    const Bytes ascending{11, 17, 10, 22, 28, 20, 33, 39, 30, 14, 10, 10, 25, 20, 20, 36, 30, 30};
    const Bytes descending{10, 17, 11, 20, 28, 22, 30, 39, 33, 10, 10, 14, 20, 20, 25, 30, 30, 36};
    // Code 156 on family 2 sends lit lamps' raw values; empty slots still take the table.
    const Bytes rawDescending{10, 7, 1, 20, 8, 2, 30, 9, 3, 10, 10, 4, 20, 20, 5, 30, 30, 6};
    // A block has 3 channels x 3 ports x 2 slots = 18 bytes, slot by slot. Interleaved keeps a
    // lamp's three channels together; the others send one channel for all ports in turn, so
    // ascending starts 11, 17, 10 for ports 0, 1, 2 and descending starts 10, 17, 11.
    const struct {
        std::string model;
        std::int32_t code;
        Bytes expected;
    } cases[] = {
        {"NX-W1", 4, interleaved},
        {"NX-B2", 4, reversedAll(interleaved)},
        {"NX-B4", 200, reversedAll(ascending)},
        {"NX-C8", 151, descending},
        {"NX-C8", 156, rawDescending},
        {"NX-C8S", 151, reversedAll(descending)},
        {"NX-D16", 53, descending},
    };
    const SmallRig rig;
    for (const auto& c : cases) {
        EXPECT_EQ(rig.encode(c.model, c.code, ControllerOutputOptions{}), c.expected) << c.model << " " << c.code;
        // Blocks carry no filler: the same input gives the same bytes.
        EXPECT_EQ(rig.encode(c.model, c.code, ControllerOutputOptions{}), c.expected);
    }
}

TEST(ControllerProtocol, PolarityInversionByFamily)
{
    // One slot, two ports: port 0 holds lamp 0 = (1, 2, 3), port 1 is empty.
    SmallRig rig;
    rig.routes = {{0}, {}};
    ControllerOutputOptions options;
    options.invert = true;
    // Families 2 and 3 send the highest port first, so the empty port 1 leads each pair. For code
    // 156 the raw values 1, 2, 3 are complemented to 254, 253, 252.
    const struct {
        std::string model;
        std::int32_t code;
        Bytes expected;
    } cases[] = {
        // Lit and empty slots complemented: ~(11, 22, 33), ~(10, 20, 30).
        {"NX-W1", 4, {244, 233, 222, 245, 235, 225}},
        {"NX-B2", 4, reversedAll({244, 233, 222, 245, 235, 225})},
        // Never complemented; empty slots take entry 255 of table 0 (9) on every channel.
        {"NX-B4", 200, reversedAll({11, 9, 22, 9, 33, 9})},
        // Empty slots take the complement of entry 255 of their own table: ~9, ~19, ~29.
        {"NX-C8", 151, {246, 244, 236, 233, 226, 222}},
        {"NX-C8", 156, {246, 254, 236, 253, 226, 252}},
        {"NX-D16", 53, {246, 244, 236, 233, 226, 222}},
    };
    for (const auto& c : cases) {
        const ControllerRecord record = device(c.model, c.code, 2);
        const Bytes block = bytesOf(
            encodeProtocolFrame(record, payloadFor(record, rig.routes, 1), frameOf(rig.colors), options, offsetTables()));
        EXPECT_EQ(block, c.expected) << c.model << " " << c.code;
    }

    // With real tables (maxima 255) that is 255 in family 0's empty slots and 0 in family 2's.
    const ControllerRecord c8 = device("NX-C8", 151, 2);
    const Bytes c8Block = bytesOf(encodeProtocolFrame(c8, payloadFor(c8, rig.routes, 1), frameOf(rig.colors), options,
                                                     buildChannelTables(c8, options)));
    // Byte 0 belongs to the empty port 1, which comes first in this family; entry 255 of its table
    // is 255, and the complement is 0.
    EXPECT_EQ(c8Block[0], 0);
    const ControllerRecord b2 = device("NX-B2", 4, 2);
    const Bytes b2Block = bytesOf(encodeProtocolFrame(b2, payloadFor(b2, rig.routes, 1), frameOf(rig.colors), options,
                                                     buildChannelTables(b2, options)));
    // In family 0 port 1 starts at byte 3. Entry 0 is 0, its complement 255, and mirroring the
    // bits leaves 255 as it is.
    EXPECT_EQ(b2Block[3], 255);
}

TEST(ControllerProtocol, ChannelOrderPicksTheSourceAndWhiteCarriesEntryZero)
{
    SmallRig rig;
    rig.routes = {{0}, {}, {}};
    ControllerOutputOptions options;
    options.order = {2, 0, 3, 1};
    // Lamp 0 = (1, 2, 3, white 9): blue on channel 0, red on channel 1, and the white source
    // is not carried, so channel 2 gets entry 0 of its table.
    const Bytes block = rig.encode("NX-W1", 4, options);
    // The table goes with the output channel, not with the source: blue 3 through table 0 gives
    // 13, red 1 through table 1 gives 21.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 3), (Bytes{13, 21, 30}));
}

TEST(ControllerProtocol, FrameRefusals)
{
    const SmallRig rig;
    const ControllerRecord record = device("NX-C8", 151, 3);
    const ControllerOutputOptions options;
    const ChannelTables tables = offsetTables();
    const auto encode = [&](const ControllerPayload& payload, const AnimationFrame& frame,
                            const ControllerOutputOptions& chosen) {
        return errorOf([&] { encodeProtocolFrame(record, payload, frame, chosen, tables); });
    };
    const ControllerPayload payload = payloadFor(record, rig.routes, 2);

    // Port 1 still carries lamp 2, whose colour is removed here.
    ColorList twoColors = rig.colors;
    twoColors.pop_back();
    EXPECT_EQ(encode(payload, frameOf(twoColors), options), "帧缺少已接线灯点的颜色。");
    EXPECT_EQ(encode(payload, AnimationFrame{}, options), "帧缺少已接线灯点的颜色。");
    EXPECT_EQ(encode(payloadFor(record, rig.routes, 1), frameOf(rig.colors), options), kBadHeader);
    EXPECT_EQ(encode(payloadFor(record, rig.routes, 0), frameOf(rig.colors), options), kBadHeader);
    ControllerOutputOptions badOrder;
    badOrder.order[1] = 7;
    EXPECT_EQ(encode(payload, frameOf(rig.colors), badOrder), kBadChannels);

    // Colours kept in a frame source are read through it.
    AnimationFrame stored;
    // The colours come from a source object instead of a list inside the frame; both forms must
    // encode to the same bytes.
    stored.payload = FramePayload::fromSource(std::make_shared<test::FixedSource>(rig.colors), 5, rig.colors.size());
    EXPECT_EQ(bytesOf(encodeProtocolFrame(record, payload, stored, options, tables)),
              bytesOf(encodeProtocolFrame(record, payload, frameOf(rig.colors), options, tables)));
}

// The rules for tables and blocks written out plainly, slot by slot, to hold the encoder to.
namespace reference {

// Ties go to the even neighbour: 2.5 has the floor 2, which is even, and stays 2; 3.5 has the
// floor 3 and goes to 4.
int roundHalfEven(double x)
{
    const double f = std::floor(x);
    const double fraction = x - f;
    return static_cast<int>(fraction > 0.5 || (fraction == 0.5 && std::fmod(f, 2.0) != 0.0) ? f + 1.0 : f);
}

// Decodes each input from sRGB to linear light, raises it to gamma, encodes it again and scales it
// by the channel's maximum, which the controller code may have lowered first. Under code 157 a
// maximum of 77 gives 38.5 and then 38.
std::array<std::array<int, 256>, 4> tables(std::int32_t code, const ControllerOutputOptions& options)
{
    std::array<int, 4> m{};
    for (std::size_t k = 0; k < 4; ++k) {
        m[k] = options.maximum[k];
        if (code == 156)
            m[k] = std::min(roundHalfEven(m[k] / 7.0), 31);
        if (code == 157)
            m[k] = std::min(roundHalfEven(m[k] * 0.5), 127);
    }
    std::array<std::array<int, 256>, 4> t{};
    for (int i = 0; i < 256; ++i) {
        const double v = i / 255.0;
        const double lin = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        const double g = std::pow(lin, options.gamma);
        double out = g <= 0.0031308 ? g * 12.92 : 1.055 * std::pow(g, 1 / 2.4) - 0.055;
        // Held to 0..1, so no entry can exceed its channel's maximum.
        out = out > 1 ? 1 : out < 0 ? 0 : out;
        for (std::size_t k = 0; k < 4; ++k)
            t[k][static_cast<std::size_t>(i)] = roundHalfEven(m[k] * out);
    }
    return t;
}

// Computes one expected block: for each slot, port and channel it picks the source value, looks it
// up, applies the family's position and inversion rules and mirrors the bits last. routes is
// indexed by port, so it needs an entry for each one, even if empty.
Bytes block(const std::string& model, std::int32_t code, int family, int ports, int slots,
            const std::vector<std::vector<std::uint64_t>>& routes, const ColorList& colors,
            const ControllerOutputOptions& options)
{
    const auto t = tables(code, options);
    // The family alone does not settle the bit order: NX-C8S and NX-D16 are both family 3, yet
    // only NX-C8S is mirrored.
    const bool reverse = family != 4 && model != "NX-C8" && model != "NX-D16";
    const auto up = [](int i) { return static_cast<std::size_t>(i); };
    // No byte can be -1, so a position that the loops miss shows up as a difference.
    Bytes out(up(3 * ports * slots), -1);
    for (int s = 0; s < slots; ++s) {
        for (int p = 0; p < ports; ++p) {
            const bool present = up(s) < routes[up(p)].size();
            // The fourth source stays 0 even for a lit lamp, so an order entry of 3 reads table
            // entry 0, just as an empty slot does.
            std::array<int, 4> source{0, 0, 0, 0};
            if (present) {
                const Color& c = colors[routes[up(p)][up(s)]];
                source = {c.r, c.g, c.b, 0};
            }
            for (int k = 0; k < 3; ++k) {
                const int c = source[static_cast<std::size_t>(options.order[up(k)])];
                int v = t[up(k)][up(c)];
                const int base = 3 * ports * s;
                int position = 0;
                if (family == 0 || family == 4) {
                    // A lamp's channels lie side by side: with 3 ports, slot 1, port 2, channel 0
                    // lands at 3 x (1 x 3 + 2) = 15.
                    position = 3 * (s * ports + p) + k;
                    if (options.invert)
                        v = 255 - v;
                } else if (family == 1) {
                    // Channels are grouped: with 3 ports, slot 1, port 2, channel 1 lands at 9 + 3
                    // + 2 = 14.
                    position = base + k * ports + p;
                    // Lit slots keep their value under inversion; empty ones take table 0 for all
                    // channels, not the channel's own table.
                    if (!present && options.invert)
                        v = t[0][255];
                } else {
                    position = base + k * ports + (ports - 1 - p);
                    // The raw value has to replace the table's before the inversion below, which
                    // then complements it: 1 gives 254.
                    if (present && family == 2 && code == 156)
                        v = c;
                    if (options.invert)
                        v = present ? 255 - v : 255 - t[up(k)][255];
                }
                out[up(position)] = reverse ? reversed(v) : v;
            }
        }
    }
    return out;
}

} // namespace reference

TEST(ControllerProtocol, FrameBlocksFollowTheRulesWithRealTables)
{
    // Three ports of 512 slots: a long, a short and an empty route over random colours.
    std::mt19937_64 random(7);
    ColorList colors(700);
    for (Color& color : colors)
        color = Color{static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                      static_cast<std::uint8_t>(random()), 255, static_cast<std::uint8_t>(random())};
    std::vector<std::vector<std::uint64_t>> routes(3);
    // 37 and 700 have no common factor, so the 500 lamps are all different, and the last 12 of the
    // 512 slots stay empty.
    for (std::uint64_t i = 0; i < 500; ++i)
        routes[0].push_back((i * 37) % 700);
    routes[1] = {699, 3, 0};
    const struct {
        std::string model;
        std::int32_t code;
        int family;
        bool invert;
        std::array<std::int32_t, 4> order;
    } cases[] = {
        {"NX-C8", 153, 2, false, {0, 1, 2, 3}},
        {"NX-C8", 153, 2, true, {2, 0, 1, 3}},
        {"NX-B2", 13, 0, false, {0, 1, 2, 3}},
        {"NX-B2", 13, 0, true, {1, 3, 0, 2}},
        {"NX-B4", 200, 1, true, {0, 1, 2, 3}},
        {"NX-C8S", 157, 3, false, {0, 1, 2, 3}},
        {"NX-C8S", 157, 3, true, {2, 1, 0, 3}},
    };
    for (const auto& c : cases) {
        ControllerOutputOptions options;
        options.gamma = 1.8;
        options.maximum = {255, 200, 77, 255};
        options.invert = c.invert;
        options.order = c.order;
        const ControllerRecord record = device(c.model, c.code, 3);
        const ControllerPayload payload = payloadFor(record, routes, 512);
        // The reference takes its family from the case list, so that must agree with the one
        // selected for the payload.
        ASSERT_EQ(payload.encoderFamily, c.family) << c.model;
        const ChannelTables tables = buildChannelTables(record, options);
        const Bytes expected = reference::block(c.model, c.code, c.family, 3, 512, routes, colors, options);
        const QByteArray first = encodeProtocolFrame(record, payload, frameOf(colors), options, tables);
        EXPECT_EQ(bytesOf(first), expected) << c.model << " " << c.code << (c.invert ? " inverted" : "");
        EXPECT_EQ(encodeProtocolFrame(record, payload, frameOf(colors), options, tables), first);
    }
}

// Reads a whole file back: the header's frame count and block length, then each block's lamps.
struct DecodedFile {
    int frames = 0;
    int blockBytes = 0;
    std::vector<std::vector<std::vector<Color>>> lamps; // frame, port, slot
};

// Undoes positions and bit order only, not channel tables, channel order or inversion. The file
// must therefore be made with tables that keep values unchanged, the plain order and no inversion.
DecodedFile decodeFile(const Bytes& file, std::int32_t family, bool reversedBytes, int ports, int slots)
{
    DecodedFile decoded;
    if (family == 4) {
        decoded.frames = bigEndian(file, 1, 3);
        decoded.blockBytes = bigEndian(file, 4, 2);
    } else {
        // The fields move with the offset in byte 0, and the frame count is joined from its upper
        // byte and its lower 16 bits.
        const std::size_t o = static_cast<std::size_t>(file[0]);
        decoded.frames = file[o + 23] << 16 | bigEndian(file, o + 6, 2);
        decoded.blockBytes = bigEndian(file, o + 9, 2);
    }
    const auto up = [](int i) { return static_cast<std::size_t>(i); };
    for (int f = 0; f < decoded.frames; ++f) {
        // Blocks follow the 512-byte header without gaps: with blocks of 7680 bytes, frame 2
        // starts at 512 + 2 x 7680 = 15872.
        const std::size_t block = 512 + up(f) * up(decoded.blockBytes);
        std::vector<std::vector<Color>> frame(up(ports), std::vector<Color>(up(slots)));
        for (int s = 0; s < slots; ++s) {
            for (int p = 0; p < ports; ++p) {
                std::array<std::uint8_t, 3> rgb{};
                for (int k = 0; k < 3; ++k) {
                    const int base = 3 * ports * s;
                    const int position = family == 0 || family == 4 ? 3 * (s * ports + p) + k
                                         : family == 1             ? base + k * ports + p
                                                                   : base + k * ports + (ports - 1 - p);
                    const int v = file.at(block + up(position));
                    rgb[up(k)] = static_cast<std::uint8_t>(reversedBytes ? reversed(v) : v);
                }
                // The last two colour values are not in the file, so they get the constants that
                // the comparison expects.
                frame[up(p)][up(s)] = Color{rgb[0], rgb[1], rgb[2], 255, 0};
            }
        }
        decoded.lamps.push_back(std::move(frame));
    }
    return decoded;
}

TEST(ControllerProtocol, WholeFilesReadBackForEveryFamily)
{
    const struct {
        std::string model;
        std::int32_t code;
        bool reversedBytes;
    } cases[] = {{"NX-B2", 4, true},    {"NX-B4", 200, true},   {"NX-C8", 151, false},
                 {"NX-C8S", 152, true}, {"NX-D16", 158, false}, {"NX-W1", 13, false}};
    constexpr int kPorts = 5;
    constexpr int kSlots = 512;
    constexpr int kFrames = 3;
    constexpr std::uint64_t kLamps = 1500;
    // The seed goes into the trace below, so a failing run can be repeated.
    for (const std::uint64_t seed : test::randomSeeds(4)) {
        std::mt19937_64 random(seed);
        std::vector<std::vector<std::uint64_t>> routes(kPorts);
        for (auto& route : routes) {
            // Lengths run from 0 to 512, so empty and completely full ports can occur. A lamp may
            // also be drawn more than once.
            route.resize(random() % (kSlots + 1));
            for (std::uint64_t& lamp : route)
                lamp = random() % kLamps;
        }
        std::vector<ColorList> frames;
        for (int f = 0; f < kFrames; ++f) {
            ColorList colors(kLamps);
            for (Color& color : colors)
                color = Color{static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                              static_cast<std::uint8_t>(random()), 255, 0};
            frames.push_back(std::move(colors));
        }
        for (const auto& c : cases) {
            SCOPED_TRACE(c.model + " seed " + std::to_string(seed));
            const ControllerRecord record = device(c.model, c.code, kPorts);
            const ControllerPayload payload = payloadFor(record, routes, kSlots);
            // decodeFile does not undo the tables, so they have to leave each value unchanged.
            const ControllerOutputOptions options = identityOptions();
            const ChannelTables tables = buildChannelTables(record, options);
            QByteArray file = buildProtocolHeader(record, payload, kFrames, options);
            for (const ColorList& colors : frames)
                file += encodeProtocolFrame(record, payload, frameOf(colors), options, tables);
            // 512 + 3 x 5 x 512 x 3 = 23552 bytes, checked first because decodeFile reads by
            // position.
            ASSERT_EQ(file.size(), 512 + 3 * kPorts * kSlots * kFrames);

            const DecodedFile decoded = decodeFile(bytesOf(file), payload.encoderFamily, c.reversedBytes, kPorts, kSlots);
            ASSERT_EQ(decoded.frames, kFrames);
            ASSERT_EQ(decoded.blockBytes, 3 * kPorts * kSlots);
            for (int f = 0; f < kFrames; ++f) {
                for (std::size_t p = 0; p < kPorts; ++p) {
                    for (std::size_t s = 0; s < kSlots; ++s) {
                        // A slot beyond the route's end holds table entry 0, which is 0 here, and
                        // so reads back as black.
                        Color expected{0, 0, 0, 255, 0};
                        if (s < routes[p].size()) {
                            const Color& lit = frames[static_cast<std::size_t>(f)][routes[p][s]];
                            expected = Color{lit.r, lit.g, lit.b, 255, 0};
                        }
                        ASSERT_EQ(decoded.lamps[static_cast<std::size_t>(f)][p][s], expected)
                            << "frame " << f << " port " << p << " slot " << s;
                    }
                }
            }
        }
    }
}

} // namespace
} // namespace orvane
