/*
 * Pins down the plain functions that split typed command text into words, normalize a command's
 * name, parse its numbers and sort it into a kind, none of which need a window or keep state
 * between calls.
 */
#include "workbench/CommandLine.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane {
namespace {

TEST(CommandLine, WordsAndCommandNames)
{
    EXPECT_EQ(tokenizeCommand(QStringLiteral("  line \t 0  0\n100 0 ")),
              (QStringList{"line", "0", "0", "100", "0"}));
    EXPECT_TRUE(tokenizeCommand(QStringLiteral(" \t ")).isEmpty());
    // Any mix of leading "_" and "." is dropped before upper-casing, so "._._pl" gives "PL" and a
    // lone "_" leaves nothing.
    const struct {
        const char* typed;
        const char* word;
    } words[] = {{"line", "LINE"}, {"_LINE", "LINE"}, {".l", "L"}, {"__.line", "LINE"}, {"._._pl", "PL"}, {"_", ""}};
    for (const auto& entry : words)
        EXPECT_EQ(normalizeCommandWord(QString::fromLatin1(entry.typed)), QString::fromLatin1(entry.word)) << entry.typed;
}

TEST(CommandLine, NumberRules)
{
    EXPECT_EQ(parseCommandNumber(QStringLiteral("-1e9")), -1e9);
    EXPECT_EQ(parseCommandNumber(QStringLiteral("2.5")), 2.5);
    // The limit of 1e9 is itself allowed, as -1e9 above shows; -1000000001 is one past it.
    for (const char* bad : {"1e10", "-1000000001", "nan", "inf", "abc", "", "1,5"})
        EXPECT_THROW(parseCommandNumber(QString::fromLatin1(bad)), std::invalid_argument) << bad;

    int value = 0;
    EXPECT_TRUE(parseCommandInteger(QStringLiteral("-12"), value));
    EXPECT_EQ(value, -12);
    // Failure is a false result here, not an exception. 2147483648 is one more than a 32-bit int
    // holds.
    for (const char* bad : {"1.0", "+1", " 1", "1e2", "2147483648", ""})
        EXPECT_FALSE(parseCommandInteger(QString::fromLatin1(bad), value)) << bad;
    EXPECT_EQ(parseCommandCount(QStringLiteral("6")), 6);
    // Caught by hand because the message's text matters too, which EXPECT_THROW does not compare.
    try {
        parseCommandCount(QStringLiteral("6.0"));
        ADD_FAILURE();
    } catch (const std::invalid_argument& failure) {
        EXPECT_STREQ(failure.what(), "阵列份数和路径编号须为十进制整数。");
    }
}

TEST(CommandLine, CopyIsALampCommandOnlyInTheDesignWorkspace)
{
    EXPECT_EQ(classifyCommandWord(QStringLiteral("COPY"), true), CommandWordKind::Copy);
    EXPECT_EQ(classifyCommandWord(QStringLiteral("COPY"), false), CommandWordKind::Other);
    // The short form stays a copy where the full word is not one.
    EXPECT_EQ(classifyCommandWord(QStringLiteral("CO"), false), CommandWordKind::Copy);
    EXPECT_EQ(classifyCommandWord(QStringLiteral("PATH"), true), CommandWordKind::Path);
    EXPECT_EQ(classifyCommandWord(QStringLiteral("ARRAYPOLAR"), true), CommandWordKind::Array);
    EXPECT_EQ(classifyCommandWord(QStringLiteral("MOVE"), true), CommandWordKind::Other);
}

} // namespace
} // namespace orvane
