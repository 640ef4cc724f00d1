/*
 * Feeds small ASCII DXF texts to the lamp import and pins down what it accepts, the exact wording
 * of its refusals and the data it extracts. Refusals go through importDxfEntities and are compared
 * as error strings, while accepted drawings go through the reader's two stages, text to code/value
 * pairs and pairs to a drawing, so that notes and counters can be inspected as well. Many
 * expectations quote line numbers or whole messages, so a change to the writer's output layout or
 * to a message's wording shows up here.
 */
#include "tools/DxfImport.h"
#include "tools/DxfImportError.h"
#include "tools/DxfLampReader.h"

#include "DxfTestDrawings.h"

#include <QLocale>
#include <QString>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

namespace orvane {
namespace {

using test::DxfWriter;

// The smallest drawing lamp mode accepts: one label wired to one circle.
DxfWriter wiredDrawing()
{
    DxfWriter dxf;
    // The line runs from the label's position to the circle's centre, which is what wires the two
    // together. The section is left open: callers add finish() for a complete file, or append
    // their own ending to test a broken one. Finished, it comes to 17 pairs, or 34 text lines, and
    // the pair tests rely on that count.
    dxf.entities().label(0, 0, "C1-P1").line(0, 0, 10, 0).circle(10, 0, 1);
    return dxf;
}

// Runs the whole import with default options and returns its error text. An empty string means the
// drawing was accepted, which is why the case tables use "" for success.
std::string lampError(const std::string& text) { return importDxfEntities(text, DxfImportOptions{}).error; }

// Reads a drawing the way lamp mode does, keeping the notes and counters.
LampDxfDrawing readDrawing(const std::string& text, DxfImportResult& result)
{
    // The pairs hold views into the caller's text, so that text has to stay alive until parsing is
    // done.
    const std::vector<LampDxfPair> pairs = readLampDxfPairs(text);
    return parseLampDxf(pairs, result);
}

TEST(DxfLampPairs, LinesAndPairBoundaries)
{
    const std::string good = wiredDrawing().finish().text();
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    const std::vector<Case> cases{
        {"byte-order mark", "\xEF\xBB\xBF" + good, ""},
        {"trailing blank lines", good + "\n  \r\n\t\n", ""},
        {"carriage returns", "  0\r\nSECTION\r\n" + good.substr(good.find("2\nENTITIES")), ""},
        {"blank line in the middle", "0\nSECTION\n\n" + good, "Invalid DXF integer at line 3."},
        {"code without value", good + "999", "DXF missing group value at line 35."},
        {"code without value but a line feed", good + "999\n", "DXF missing group value at line 35."},
        {"non-numeric code", "x\ny\n" + good, "Invalid DXF integer at line 1."},
        {"empty file", "", "Incomplete ASCII DXF: expected ENTITIES, ENDSEC and EOF."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lampError(c.text), c.error);
    }
}

TEST(DxfLampPairs, ValuesViewTheTextTrimmed)
{
    // The byte-order mark and the blanks around code and value must all be dropped. The second
    // pair differs from a code without a value: after "999" comes an empty line with its own line
    // feed, so the value exists and is empty.
    const std::string text = "\xEF\xBB\xBF 10 \r\n  1.5\t\r\n999\n\n";
    const std::vector<LampDxfPair> pairs = readLampDxfPairs(text);
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].code, 10);
    EXPECT_EQ(pairs[0].value, "1.5");
    EXPECT_EQ(pairs[0].line, 1u);
    EXPECT_EQ(pairs[1].value, "");
    EXPECT_EQ(pairs[1].line, 3u);
    // Both ends are checked: the value's first byte must lie inside the original buffer, which a
    // copied string would not satisfy.
    EXPECT_GE(pairs[0].value.data(), text.data()); // a view, not a copy
    EXPECT_LT(pairs[0].value.data(), text.data() + text.size());
}

// Lamp-mode numbers are read as Qt's C locale reads them (group separators refused), whatever
// shortcut the reader takes for common forms.
TEST(DxfLampPairs, NumbersReadAsQtCLocaleReadsThem)
{
    QLocale c = QLocale::c();
    // Without this option the C locale would accept "1,000" as one thousand, and the reference
    // would disagree with the reader.
    c.setNumberOptions(QLocale::RejectGroupSeparator);
    // The list mixes plain decimals with forms that are easy to get wrong. 9007199254740993 is
    // 2^53 + 1, which a double cannot hold, so it must round to 9007199254740992; 1e400 overflows;
    // "\xC2\xB9" is a superscript one in UTF-8, not an ASCII digit.
    const std::vector<std::string> reals{
        "0", "-0", "1.5", "0.1", "-1000000", "123456789.123456789", "9007199254740993", "00012.5000",
        "1.", ".5", "+1", "1e3", "-2.5E-3", "1,5", "1,000", "0x10", "1e400", "-", "", "inf", "nan",
        "4.9406564584124654e-324", "0.30000000000000004441", "1234567890123456789012345678901234567890.5",
        "\xC2\xB9", "--1", "1.2.3"};
    for (const std::string& text : reals) {
        SCOPED_TRACE(text);
        bool ok = false;
        const double expected = c.toDouble(QString::fromStdString(text), &ok);
        try {
            const double value = parseLampDouble(LampDxfPair{.code = 40, .line = 9, .value = text});
            // Qt converts "inf" and "nan" successfully, but the reader refuses them, so the
            // reference counts as accepted only when it is finite too.
            EXPECT_TRUE(ok && std::isfinite(expected));
            // Comparing bits instead of values catches a last-digit rounding difference and a lost
            // sign on "-0", which == would treat as equal to 0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(value), std::bit_cast<std::uint64_t>(expected));
        } catch (const detail::ImportError& error) {
            EXPECT_FALSE(ok && std::isfinite(expected));
            EXPECT_STREQ(error.what(), "Invalid or non-finite DXF number at line 9.");
        }
    }
    // The values straddle the 32-bit limits: 2147483647 and -2147483648 fit, 2147483648 does not.
    // "1.0" and "1e3" are whole numbers by value but not integers in form.
    const std::vector<std::string> integers{"0",   "-0",  "62",   "123456789", "1234567890", "2147483647", "2147483648",
                                            "-2147483648", "+5", "007", "1.0", "", "1,000", "1e3", "-"};
    for (const std::string& text : integers) {
        SCOPED_TRACE(text);
        bool ok = false;
        const int expected = c.toInt(QString::fromStdString(text), &ok);
        try {
            // Here parseLampInt takes the bare text and the line number instead of a pair, and the
            // 3 passed in has to reappear in the error message.
            EXPECT_EQ(parseLampInt(text, 3), expected);
            EXPECT_TRUE(ok);
        } catch (const detail::ImportError& error) {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(error.what(), "Invalid DXF integer at line 3.");
        }
    }
}

TEST(DxfLampReader, EntityRefusals)
{
    // Each fragment is inserted ahead of a complete wired drawing. An accepted fragment therefore
    // leaves a valid import with an empty error, and a refusal can be put down to the fragment
    // alone.
    struct Case {
        const char* name;
        std::string entity; // placed first in ENTITIES, at line 5
        std::string error;
    };
    const std::string flat = "Lamp DXF supports only 2D XY geometry with default extrusion; found group ";
    // At 1,000,000 neighbouring single-precision values are 0.0625 apart, and the gap doubles with
    // each power of two beyond. The bound itself is allowed, as the 1e6 case shows, while
    // 1000000.5 is refused.
    const std::string range =
        "Lamp coordinates/radii must be within +/-1,000,000 DXF units for the legacy Single-precision spatial index.";
    const std::vector<Case> cases{
        {"line at z 0", DxfWriter().line(0, 0, 1, 1).pair(30, "0").pair(31, "0.0").text(), ""},
        {"line at z 5", DxfWriter().line(0, 0, 1, 1).pair(30, "0").pair(30, "5").text(), flat + "30."},
        {"non-port text with thickness", DxfWriter().label(0, 0, "hello").pair(39, "2").text(), flat + "39."},
        {"circle with tilted extrusion", DxfWriter().circle(0, 0, 1).pair(210, "0.5").text(), flat + "210."},
        {"polyline with elevation", DxfWriter().polyline({{0, 0}, {1, 0}}, false).pair(38, "1").text(), flat + "38."},
        {"flipped extrusion", DxfWriter().line(0, 0, 1, 1).pair(230, "-1").text(),
         "Lamp DXF does not support non-default extrusion/OCS."},
        {"default extrusion", DxfWriter().line(0, 0, 1, 1).pair(230, "1").text(), ""},
        {"z of other types is not checked", DxfWriter().pair(0, "POINT").pair(30, "9").text(), ""},
        {"line without end y", DxfWriter().pair(0, "LINE").pair(10, "0").pair(20, "0").pair(11, "1").text(),
         "Incomplete LINE: missing DXF group 21."},
        {"circle without radius", DxfWriter().pair(0, "CIRCLE").pair(10, "0").pair(20, "0").text(),
         "Incomplete CIRCLE: missing DXF group 40."},
        {"coordinate at the bound", DxfWriter().line(-1e6, 0, 1e6, 1e6).text(), ""},
        {"coordinate past the bound", DxfWriter().line(0, 0, 1000000.5, 0).text(), range},
        {"radius past the bound", DxfWriter().circle(0, 0, 1000001).text(), range},
        {"radius zero", DxfWriter().circle(0, 0, 0).text(), "CIRCLE radius must be positive."},
        {"radius checked before the centre", DxfWriter().pair(0, "CIRCLE").pair(40, "-1").text(),
         "CIRCLE radius must be positive."},
        {"colour out of range", DxfWriter().circle(0, 0, 1).pair(62, "257").text(), "CIRCLE ACI color is outside -256..256."},
        {"colour not a number", DxfWriter().circle(0, 0, 1).pair(62, "red").text(), "Invalid DXF integer at line 13."},
        {"an invalid earlier value counts",
         DxfWriter().pair(0, "LINE").pair(10, "abc").pair(10, "0").pair(20, "0").pair(11, "1").pair(21, "1").text(),
         "Invalid or non-finite DXF number at line 7."},
        {"infinite coordinate", DxfWriter().pair(0, "LINE").pair(10, "inf").text(),
         "Invalid or non-finite DXF number at line 7."},
        {"group separators", DxfWriter().pair(0, "LINE").pair(10, "1,000").text(),
         "Invalid or non-finite DXF number at line 7."},
        {"two x in a row", DxfWriter().pair(0, "LWPOLYLINE").pair(10, "0").pair(10, "1").text(),
         "LWPOLYLINE vertex missing Y coordinate."},
        {"y first", DxfWriter().pair(0, "LWPOLYLINE").pair(20, "0").text(), "LWPOLYLINE vertex missing X coordinate."},
        {"vertex past the bound", DxfWriter().polyline({{0, 0}, {0, -1000001}}, false).text(),
         "LWPOLYLINE exceeds the lamp coordinate safety range."},
        {"bulge", DxfWriter().polyline({{0, 0}, {1, 0}}, false).pair(42, "0.5").text(),
         "Curved/bulged LWPOLYLINE is not supported in lamp mode."},
        {"zero bulge", DxfWriter().polyline({{0, 0}, {1, 0}}, false).pair(42, "0").text(), ""},
        {"one vertex", DxfWriter().polyline({{0, 0}}, false).text(), "LWPOLYLINE needs at least two complete vertices."},
        {"dangling x", DxfWriter().polyline({{0, 0}, {1, 0}}, false).pair(10, "2").text(),
         "LWPOLYLINE needs at least two complete vertices."},
        {"controller 0", DxfWriter().label(0, 0, "C0-P1").text(),
         "Port label needs positive, representable C/P numbers: C0-P1"},
        {"port beyond 32 bits", DxfWriter().label(0, 0, "x C1-P2147483648").text(),
         "Port label needs positive, representable C/P numbers: x C1-P2147483648"},
        {"label without position", DxfWriter().pair(0, "TEXT").pair(1, "C2-P2").pair(10, "0").text(),
         "Incomplete TEXT: missing DXF group 20."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The opening text has no finish() call, so the fragment and the wired drawing after it
        // land in the same ENTITIES section, which the last writer closes.
        const std::string text = DxfWriter().entities().text() + c.entity
            + DxfWriter().label(0, 0, "C1-P1").line(0, 0, 10, 0).circle(10, 0, 1).finish().text();
        EXPECT_EQ(lampError(text), c.error);
    }
}

TEST(DxfLampReader, StructureRefusals)
{
    // Left without ENDSEC and EOF on purpose, so the cases can leave out one or both, or add more
    // entities before closing.
    const std::string entities = wiredDrawing().text();
    struct Case {
        const char* name;
        std::string text;
        std::string error;
    };
    const std::string incomplete = "Incomplete ASCII DXF: expected ENTITIES, ENDSEC and EOF.";
    // The duplicate case shows that labels are compared by their numbers, not their spelling: "
    // c1-p1 " at another position clashes with C1-P1. The message quotes the second label with its
    // blanks trimmed but its case kept.
    const std::vector<Case> cases{
        {"entities never closed", entities + "0\nEOF\n", "DXF EOF before ENDSEC."},
        {"no EOF", entities + "0\nENDSEC\n", incomplete},
        {"no ENTITIES", DxfWriter().section("HEADER").finish().text(), incomplete},
        {"section inside a section", DxfWriter().section("HEADER").text() + entities, "Malformed DXF SECTION."},
        {"section without a name", DxfWriter().pair(0, "SECTION").pair(5, "ENTITIES").text(), "Malformed DXF SECTION."},
        {"no labels", DxfWriter().entities().line(0, 0, 1, 0).circle(0, 0, 1).finish().text(),
         "No Cn-Pn port labels found. Lamp mode requires connected port TEXT/MTEXT; select Geometry Sampling "
         "explicitly for ordinary CAD contours."},
        {"no circles", DxfWriter().entities().label(0, 0, "C1-P1").line(0, 0, 1, 0).finish().text(),
         "Lamp DXF contains no CIRCLE entities."},
        {"duplicate labels", entities + DxfWriter().label(5, 5, " c1-p1 ").finish().text(),
         "Duplicate controller/port label: c1-p1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lampError(c.text), c.error);
    }
}

TEST(DxfLampReader, OtherSectionsAreReadButNotImported)
{
    DxfWriter dxf;
    // The BLOCKS section holds a line and a circle of its own. If they leaked into the drawing,
    // the two sizes below would be 2 instead of 1.
    dxf.pair(999, "made by hand").section("HEADER").pair(9, "$INSUNITS").pair(70, "4").endSection()
        .section("TABLES").pair(0, "TABLE").pair(2, "LAYER").pair(0, "ENDTAB").endSection()
        .section("BLOCKS").pair(0, "BLOCK").line(0, 0, 5, 5).circle(5, 5, 1).pair(0, "ENDBLK").endSection();
    // The LINE after EOF must be ignored. The three counted entities are the label, the line and
    // the circle of the wired drawing.
    const std::string text = dxf.text() + wiredDrawing().finish().text() + "0\nLINE\n";
    DxfImportResult result;
    const LampDxfDrawing drawing = readDrawing(text, result);
    EXPECT_EQ(drawing.lines.size(), 1u);
    EXPECT_EQ(drawing.circles.size(), 1u);
    EXPECT_EQ(result.entityCount, 3u);
}

TEST(DxfLampReader, CircleColoursAndTheLegacyPaletteNote)
{
    DxfWriter dxf;
    // Four of the five circles count towards the palette note. Only the second, with plain colour
    // 3, does not; the third keeps colour 3 as its aci but is counted because group 420 gives it a
    // true colour as well.
    dxf.entities().label(0, 0, "C1-P1").circle(0, 0, 1)      // no colour
        .circle(1, 0, 1).pair(62, "3")                       // basic
        .circle(2, 0, 1).pair(62, "3").pair(420, "16711680") // true colour
        .circle(3, 0, 1).pair(62, "0").pair(62, "256")       // by layer: the last one counts
        .circle(4, 0, 1).pair(62, "-7")                      // layer off
        .finish();
    DxfImportResult result;
    const LampDxfDrawing drawing = readDrawing(dxf.text(), result);
    ASSERT_EQ(drawing.circles.size(), 5u);
    EXPECT_EQ(drawing.circles[0].aci, -1);
    EXPECT_EQ(drawing.circles[1].aci, 3);
    EXPECT_EQ(drawing.circles[2].aci, 3);
    EXPECT_EQ(drawing.circles[3].aci, 256);
    EXPECT_EQ(drawing.circles[4].aci, -7);
    // Parsing alone leaves the owner at -1.
    EXPECT_EQ(drawing.circles[0].owner, -1);
    EXPECT_EQ(result.notes, std::vector<std::string>{
                                "Used legacy default palette for 4 circles with missing/inherited/non-basic ACI or "
                                "true color. This is not full CAD color resolution."});
}

TEST(DxfLampReader, SkippedThingsAreTalliedInByteOrder)
{
    DxfWriter dxf;
    dxf.entities().label(0, 0, "C1-P1").circle(0, 0, 1)
        .polyline({{0, 0}, {1, 0}, {1, 1}}, true).polyline({{5, 5}, {6, 6}}, true).polyline({{7, 7}, {8, 8}}, false)
        .label(9, 9, "not a port").pair(0, "MTEXT").pair(1, "plain").pair(10, "0").pair(20, "0")
        .pair(0, "ARC").pair(0, "POINT").pair(0, "ARC").pair(0, "")
        .finish();
    DxfImportResult result;
    const LampDxfDrawing drawing = readDrawing(dxf.text(), result);
    // The polylines have 3, 2 and 2 vertices, giving 2 + 1 + 1 open segments. The two closed ones
    // would add a segment each if the closing edge were drawn; it is noted instead.
    EXPECT_EQ(drawing.polylineSegments.size(), 4u); // no closing segments
    EXPECT_EQ(drawing.polylineSegments[1].x1, 1.0);
    EXPECT_EQ(drawing.polylineSegments[1].y2, 1.0);
    EXPECT_EQ(result.entityCount, 11u);
    // Two ARCs, one POINT, one entity with an empty type and two texts that are not port labels.
    // The two missing closing segments appear in the notes but not in this count, since their
    // polylines were imported.
    EXPECT_EQ(result.skippedCount, 6u);
    EXPECT_EQ(result.notes, (std::vector<std::string>{
                                "Skipped  (1).",
                                "Skipped ARC (2).",
                                "Skipped LWPOLYLINE implicit closing segment (legacy compatibility) (2).",
                                "Skipped POINT (1).",
                                "Skipped non-port TEXT/MTEXT (2).",
                                "Used legacy default palette for 1 circles with missing/inherited/non-basic ACI or "
                                "true color. This is not full CAD color resolution.",
                            }));
}

TEST(DxfLampReader, PortLabelsAreFoundInsideFormattingAndSorted)
{
    DxfWriter dxf;
    // In the MTEXT the label is split between groups: "c" ends group 3 and "2-p10" begins group 1,
    // so the pieces must be joined before searching. "C-P4" has no controller number, so the
    // search has to move on to C1-P3. If TEXT used its group 3, the last label would be found as
    // C9-P9.
    dxf.entities().circle(0, 0, 1)
        .pair(0, "MTEXT").pair(10, "4").pair(20, "5").pair(3, "\\pxqc;{\\fArial|b1;c").pair(1, "2-p10}")
        .label(1, 1, "Port C-P4 then C1-P3")
        .label(2, 2, "C1-P2")
        .pair(0, "TEXT").pair(10, "3").pair(20, "3").pair(3, "C9-P9").pair(1, "C01-P007 ") // TEXT ignores group 3
        .finish();
    DxfImportResult result;
    const LampDxfDrawing drawing = readDrawing(dxf.text(), result);
    ASSERT_EQ(drawing.labels.size(), 4u);
    // Order is by controller, then port, as numbers: C01-P007 reads as 1 and 7 and follows port 3.
    // The stored text keeps formatting codes and letter case.
    const std::vector<std::tuple<int, int, std::string>> expected{
        {1, 2, "C1-P2"}, {1, 3, "Port C-P4 then C1-P3"}, {1, 7, "C01-P007"}, {2, 10, "\\pxqc;{\\fArial|b1;c2-p10}"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(drawing.labels[i].controller, std::get<0>(expected[i]));
        EXPECT_EQ(drawing.labels[i].port, std::get<1>(expected[i]));
        EXPECT_EQ(drawing.labels[i].text, std::get<2>(expected[i]));
    }
    // The MTEXT came first in the file and sorts last, so this checks that a label's position
    // moves with it.
    EXPECT_EQ(drawing.labels[3].x, 4.0);
    EXPECT_EQ(drawing.labels[3].y, 5.0);
}

TEST(DxfLampReader, SafetyLimits)
{
    {
        std::string text = DxfWriter().entities().text();
        // The loop writes 1,000,001 entities. POINT is not imported, yet it counts towards the
        // limit. The text has no ENDSEC or EOF, so the limit must be reported before the check for
        // an incomplete file.
        for (int i = 0; i <= 1'000'000; ++i)
            text += "0\nPOINT\n";
        EXPECT_EQ(lampError(text), "DXF exceeds the entity-count safety limit.");
    }
    {
        DxfWriter dxf;
        dxf.entities().circle(0, 0, 1);
        // This makes 4097 labels, with ports from 1 up, because a repeated port would be refused
        // as a duplicate instead.
        for (int i = 0; i <= 4096; ++i)
            dxf.label(0, 0, "C1-P" + std::to_string(i + 1));
        EXPECT_EQ(lampError(dxf.finish().text()), "DXF exceeds the 4096 port-label safety limit.");
    }
    {
        std::string text = DxfWriter().entities().pair(0, "LWPOLYLINE").text();
        // A single entity with 1,000,002 vertices expands to 1,000,001 segments, so the entity
        // limit cannot be what stops it.
        for (int i = 0; i < 1'000'002; ++i)
            text += "10\n0\n20\n0\n";
        EXPECT_EQ(lampError(text), "DXF exceeds the expanded geometry safety limit.");
    }
    {
        // Comment pairs add nothing to a drawing but still count, and one more than
        // kDxfMaxGroupPairs is enough to be refused.
        std::string text;
        for (std::uint64_t i = 0; i <= kDxfMaxGroupPairs; ++i)
            text += "999\nx\n";
        EXPECT_EQ(lampError(text), kDxfGroupPairLimitMessage);
    }
}

} // namespace
} // namespace orvane
