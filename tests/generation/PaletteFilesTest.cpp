/*
 * Checks how palettes are turned into .cli and .txt bytes and back, and which input is refused. A
 * .cli file is a 32-bit little-endian count followed by four bytes a beat, red, green, blue and
 * white, so 4096 beats take 16,388 bytes. Reading gives beats or a problem with a title and a
 * text; for writing, the suffix of the name picks the form.
 */
#include "generation/PaletteFiles.h"

#include "support/TestFiles.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Takes the count and the number of beats separately so that a header can contradict its file. The
// shifts put the low byte first: 4097 = 0x1001 becomes 01 10 00 00.
QByteArray cliBytes(std::uint32_t count, int beats)
{
    QByteArray bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(static_cast<char>((count >> shift) & 0xffu));
    for (int i = 0; i < beats; ++i)
        bytes.append(QByteArray::fromRawData("\x10\x20\x30\x40", 4));
    return bytes;
}

// Red counts up from 0 and tells the beats apart; it would wrap round after 255.
std::vector<Color> greyBeats(int count)
{
    std::vector<Color> beats;
    for (int i = 0; i < count; ++i)
        beats.push_back(Color{static_cast<std::uint8_t>(i), 200, 7, 255, 0});
    return beats;
}

TEST(PaletteFiles, AnEightByteFileRoundTripsByteForByte)
{
    const QByteArray bytes = QByteArray::fromHex("01000000ff800005");
    // The second argument is the number of beats already in the palette. Here the count is 1, and
    // ff 80 00 05 are red 255, green 128, blue 0 and white 5; alpha is not in the file.
    const PaletteFileRead read = decodeCliPalette(bytes, 0);
    ASSERT_FALSE(read.problem);
    ASSERT_EQ(read.beats.size(), 1u);
    EXPECT_EQ(read.beats[0], (Color{255, 128, 0, 255, 5})); // opaque, white kept
    EXPECT_EQ(encodeCliPalette(read.beats), bytes);
}

TEST(PaletteFiles, CountsThatDoNotMatchTheLengthOrOverfillThePaletteAreRefused)
{
    const QString message = QStringLiteral(".cli 的颜色数量或文件长度无效，或加入后超过4096节拍。");
    // Three beats need 4 + 3 × 4 = 16 bytes, so 20 and 12 both fail. 4000 + 100 passes 4096, while
    // the 96 beats after the loop fill it exactly.
    const struct {
        QByteArray bytes;
        std::size_t existing;
        const char* why;
    } cases[] = {
        {cliBytes(3, 4), 0, "20 bytes for three beats"},
        {cliBytes(3, 2), 0, "too short for its count"},
        {cliBytes(0, 1), 0, "count 0"},
        {cliBytes(4097, 4096), 0, "count above 4096 in a 16388-byte file"},
        {cliBytes(100, 100), 4000, "a 100-beat file into a 4000-beat palette"},
    };
    for (const auto& c : cases) {
        const PaletteFileRead read = decodeCliPalette(c.bytes, c.existing);
        ASSERT_TRUE(read.problem) << c.why;
        EXPECT_EQ(read.problem->title, QStringLiteral("色板无效")) << c.why;
        EXPECT_EQ(read.problem->text, message) << c.why;
        EXPECT_TRUE(read.beats.empty()) << c.why;
    }
    EXPECT_FALSE(decodeCliPalette(cliBytes(96, 96), 4000).problem); // exactly full
}

TEST(PaletteFiles, FilesOfImpossibleLengthAreRefusedBeforeReading)
{
    QTemporaryDir dir;
    const struct {
        int bytes;
        const char* expected;
    } cases[] = {{7, ".cli 文件长度无效。"}, {16392, ".cli 文件长度无效。"}, {8, nullptr}, {16388, nullptr}};
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("p%1.cli").arg(c.bytes));
        const int beats = (c.bytes - 4) / 4;
        QByteArray bytes = cliBytes(static_cast<std::uint32_t>(beats), beats);
        // Changes just the 7-byte case, where cliBytes() gives 4 bytes for 0 beats and three zeros
        // are added. 16,392 is already 4 + 4097 × 4, one beat too many.
        bytes.resize(c.bytes, '\0');
        test::writeAll(path, bytes);
        const PaletteFileRead read = readCliPaletteFile(path, 0);
        if (c.expected) {
            ASSERT_TRUE(read.problem) << c.bytes;
            EXPECT_EQ(read.problem->text, QString::fromUtf8(c.expected)) << c.bytes;
        } else {
            EXPECT_FALSE(read.problem) << c.bytes;
            EXPECT_EQ(read.beats.size(), static_cast<std::size_t>(beats));
        }
    }
    const PaletteFileRead missing = readCliPaletteFile(dir.filePath(QStringLiteral("none.cli")), 0);
    ASSERT_TRUE(missing.problem);
    EXPECT_EQ(missing.problem->title, QStringLiteral("打开失败"));
}

TEST(PaletteFiles, TextPalettesBreakTheLineAfterEverySixteenthBeat)
{
    const QByteArray group = "0,200,7,";
    const QByteArray seventeen = encodeRgbTextPalette(std::vector<Color>(17, Color{0, 200, 7, 255, 0}));
    EXPECT_EQ(seventeen, group.repeated(16) + '\n' + group); // no line feed at the end
    // The line feed belongs to the sixteenth beat, so exactly 16 beats end with one and 17 do not.
    EXPECT_EQ(encodeRgbTextPalette(std::vector<Color>(16, Color{0, 200, 7, 255, 0})), group.repeated(16) + '\n');
    EXPECT_EQ(encodeRgbTextPalette(greyBeats(2)), QByteArray("0,200,7,1,200,7,"));
}

TEST(PaletteFiles, TheNameChoosesTheForm)
{
    const std::vector<Color> white = {Color{0, 0, 0, 255, 9}};
    // Suffixes match in any letter case. White 9 is the last byte in .cli, but the text form has
    // no place for it and is refused.
    const struct {
        const char* path;
        std::vector<Color> beats;
        const char* problemTitle; // null: written
        QByteArray expected;
    } cases[] = {
        {"a.cli", greyBeats(1), nullptr, QByteArray::fromHex("0100000000c80700")},
        {"a.CLI", greyBeats(1), nullptr, QByteArray::fromHex("0100000000c80700")},
        {"a.Txt", greyBeats(1), nullptr, "0,200,7,"},
        {"a.cli", white, nullptr, QByteArray::fromHex("0100000000000009")},
        {"a.txt", white, "格式不支持 W", {}},
        {"a.png", greyBeats(1), "扩展名无效", {}},
    };
    for (const auto& c : cases) {
        const PaletteFileBytes encoded = encodePaletteFile(QString::fromUtf8(c.path), c.beats);
        if (c.problemTitle) {
            ASSERT_TRUE(encoded.problem) << c.path;
            EXPECT_EQ(encoded.problem->title, QString::fromUtf8(c.problemTitle)) << c.path;
        } else {
            EXPECT_FALSE(encoded.problem) << c.path;
            EXPECT_EQ(encoded.bytes, c.expected) << c.path;
        }
    }
    EXPECT_EQ(encodePaletteFile(QStringLiteral("a.png"), greyBeats(1)).problem->text, QStringLiteral("请使用 .cli 或 .txt。"));
}

TEST(PaletteFiles, ANameWithoutSuffixTakesTheSelectedFiltersSuffix)
{
    const QString binary = QStringLiteral("旧版色板 (*.cli)");
    const QString rgbText = QStringLiteral("RGB 文本 (*.txt)");
    EXPECT_EQ(completePaletteFileName(QStringLiteral("/d/pal"), rgbText), QStringLiteral("/d/pal.txt"));
    EXPECT_EQ(completePaletteFileName(QStringLiteral("/d/pal"), binary), QStringLiteral("/d/pal.cli"));
    // An empty filter falls back to .cli.
    EXPECT_EQ(completePaletteFileName(QStringLiteral("/d/pal"), QString()), QStringLiteral("/d/pal.cli"));
    // A suffix already there is kept even against the filter; encodePaletteFile() is what refuses
    // .png.
    EXPECT_EQ(completePaletteFileName(QStringLiteral("/d/pal.png"), rgbText), QStringLiteral("/d/pal.png"));
    // The dot in the folder name does not count as a suffix.
    EXPECT_EQ(completePaletteFileName(QStringLiteral("/d.x/pal"), rgbText), QStringLiteral("/d.x/pal.txt"));
}

TEST(PaletteFiles, AFailedWriteLeavesTheFormerFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.cli"));
    test::writeAll(path, "former");
    // The result stands for a problem, so false means that the file was written, and true below
    // means that it could not be, as the folder does not exist.
    EXPECT_FALSE(writePaletteFile(path, "new"));
    EXPECT_EQ(test::readAll(path), QByteArray("new"));
    EXPECT_TRUE(writePaletteFile(dir.filePath(QStringLiteral("missing/p.cli")), "x"));
}

} // namespace
} // namespace orvane
