/*
 * Turns the text of a lamp-mode drawing into segments, circles and port labels in two passes.
 * readLampDxfPairs cuts the whole text into numbered pairs; parseLampDxf then groups them into
 * records, each opened by a code 0 pair, and feeds those inside ENTITIES to one LampDxfParser. The
 * parser gathers geometry in its drawing and tallies in its own members and the shared result. Its
 * finish() must come last, because it turns the tallies into notes and sorts and checks the
 * labels. A refusal is a thrown ImportError, so no half-read drawing is returned.
 */
#include "tools/DxfLampReader.h"

#include "model/ProjectLimits.h"
#include "tools/DxfImportError.h"
#include "tools/DxfNumbers.h"

#include <QLocale>
#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>

namespace orvane {

using detail::ImportError;

namespace {

constexpr std::string_view kClosingSegmentKey = "LWPOLYLINE implicit closing segment (legacy compatibility)";

const QLocale& lampNumberLocale()
{
    // Qt's C locale would otherwise accept a comma as a thousands separator and read "1,000" as
    // 1000; with the option set, such a value is an error.
    static const QLocale locale = [] {
        QLocale c = QLocale::c();
        c.setNumberOptions(QLocale::RejectGroupSeparator);
        return c;
    }();
    return locale;
}

// Hands the value to Qt as UTF-16; short ASCII values, nearly all numbers, skip the heap.
template <typename Convert>
auto convertUtf16(std::string_view text, Convert convert)
{
    constexpr std::size_t kInline = 64;
    if (text.size() <= kInline
        && std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::array<char16_t, kInline> buffer;
        std::transform(text.begin(), text.end(), buffer.begin(),
                       [](char c) { return static_cast<char16_t>(static_cast<unsigned char>(c)); });
        return convert(QStringView(buffer.data(), static_cast<qsizetype>(text.size())));
    }
    const QString wide = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    return convert(QStringView(wide));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void fail(std::string message) { throw ImportError(std::move(message)); }

std::string lineMessage(std::string_view prefix, std::uint64_t line)
{
    return std::string(prefix) + std::to_string(line) + ".";
}

bool withinCoordinateLimit(double value) { return std::fabs(value) <= kLampDxfCoordinateLimit; }

// Base-10 digits that fit a positive int32, or 0.
std::int32_t labelNumber(std::string_view digits)
{
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        // The test after every digit keeps value at or below 2147483647 before the next
        // multiplication, so 64 bits cannot overflow however long the label is. "007" gives 7 and
        // "2147483648" gives 0.
        if (value > std::numeric_limits<std::int32_t>::max())
            return 0;
    }
    return static_cast<std::int32_t>(value);
}

// Digits only, as views into the searched text, which must outlive them.
struct LabelMatch {
    std::string_view controller;
    std::string_view port;
};

// The first match of C([0-9]+)-P([0-9]+), case ignored. Multi-byte UTF-8 sequences hold no
// ASCII bytes, so a byte scan finds what a UTF-8 pattern search finds.
std::optional<LabelMatch> findPortLabel(std::string_view text)
{
    // A failed try moves on by one byte only, so "CC12-P3" fails at the first C and matches at the
    // second.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != 'C' && text[i] != 'c')
            continue;
        std::size_t j = i + 1;
        while (j < text.size() && isDigit(text[j]))
            ++j;
        if (j == i + 1 || j + 1 >= text.size() || text[j] != '-' || (text[j + 1] != 'P' && text[j + 1] != 'p'))
            continue;
        std::size_t k = j + 2;
        while (k < text.size() && isDigit(text[k]))
            ++k;
        if (k == j + 2)
            continue;
        // Nothing is asked of the bytes around the match: "Panel c02-p7b" gives "02" and "7".
        return LabelMatch{text.substr(i + 1, j - i - 1), text.substr(j + 2, k - j - 2)};
    }
    return std::nullopt;
}

// State for reading one drawing. It writes counts straight into the caller's result, so they
// remain there even when a later entity makes the parse throw.
class LampDxfParser {
public:
    explicit LampDxfParser(DxfImportResult& result) : result_(result) {}

    void readEntity(std::span<const LampDxfPair> entity);
    void finish();

    LampDxfDrawing drawing;

private:
    void checkPlanar(std::span<const LampDxfPair> entity);
    void readCircle(std::span<const LampDxfPair> entity);
    void readPolyline(std::span<const LampDxfPair> entity);
    void readText(std::span<const LampDxfPair> entity, bool multiline);
    void skip(std::string_view key)
    {
        ++skipped_[std::string(key)];
        ++result_.skippedCount;
    }

    DxfImportResult& result_;
    std::map<std::string, std::uint64_t, std::less<>> skipped_;
    std::uint64_t legacyPalette_ = 0;
};

// An absent group passes, and so does an explicit 0. All pairs of these codes are parsed on the
// way, so a malformed number fails here too, before the entity's own reader runs.
void LampDxfParser::checkPlanar(std::span<const LampDxfPair> entity)
{
    for (const std::int32_t code : {30, 31, 38, 39, 210, 220}) {
        const auto value = findLampNumber(entity, code);
        if (value && *value != 0.0)
            fail("Lamp DXF supports only 2D XY geometry with default extrusion; found group " + std::to_string(code)
                 + ".");
    }
    // The default extrusion direction is (0, 0, 1), so this group has 1 as its neutral value where
    // the others have 0.
    const auto extrusionZ = findLampNumber(entity, 230);
    if (extrusionZ && *extrusionZ != 1.0)
        fail("Lamp DXF does not support non-default extrusion/OCS.");
}

void LampDxfParser::readEntity(std::span<const LampDxfPair> entity)
{
    if (++result_.entityCount > kLampDxfMaxEntities)
        fail("DXF exceeds the entity-count safety limit.");
    const std::string_view type = entity.front().value;
    const bool line = type == "LINE";
    const bool circle = type == "CIRCLE";
    const bool polyline = type == "LWPOLYLINE";
    const bool text = type == "TEXT";
    const bool mtext = type == "MTEXT";
    // Only the types that are read must be flat; an unsupported entity with a non-zero group 30 is
    // just skipped and does not stop the import.
    if (line || circle || polyline || text || mtext)
        checkPlanar(entity);
    if (line) {
        LampSegment segment;
        segment.x1 = requireLampCoordinate(entity, type, 10);
        segment.y1 = requireLampCoordinate(entity, type, 20);
        segment.x2 = requireLampCoordinate(entity, type, 11);
        segment.y2 = requireLampCoordinate(entity, type, 21);
        drawing.lines.push_back(segment);
    } else if (circle) {
        readCircle(entity);
    } else if (polyline) {
        readPolyline(entity);
    } else if (text || mtext) {
        readText(entity, mtext);
    } else {
        skip(type);
    }
    if (drawing.lines.size() + drawing.polylineSegments.size() + drawing.circles.size() > kLampDxfMaxGeometry)
        fail("DXF exceeds the expanded geometry safety limit.");
}

void LampDxfParser::readCircle(std::span<const LampDxfPair> entity)
{
    const std::string_view type = entity.front().value;
    LampCircle circle;
    circle.radius = requireLampCoordinate(entity, type, 40);
    if (circle.radius <= 0.0)
        fail("CIRCLE radius must be positive.");
    bool trueColor = false;
    // The last group 62 wins, but each one is range-checked. The value of group 420 is not parsed,
    // as its presence alone matters.
    for (const LampDxfPair& pair : entity) {
        if (pair.code == 62) {
            const std::int32_t aci = parseLampInt(pair.value, pair.line);
            if (aci < -256 || aci > 256)
                fail("CIRCLE ACI color is outside -256..256.");
            circle.aci = aci;
        } else if (pair.code == 420) {
            trueColor = true;
        }
    }
    // Decides only what the note counts, not the colour: no group 62 leaves -1 and is counted, 5
    // is not, and 5 together with a group 420 is counted while aci stays 5.
    if (circle.aci < 1 || circle.aci > 7 || trueColor)
        ++legacyPalette_;
    circle.x = requireLampCoordinate(entity, type, 10);
    circle.y = requireLampCoordinate(entity, type, 20);
    drawing.circles.push_back(circle);
}

// Walks the pairs in file order as a small state machine: a 10 opens a vertex, the next 20
// completes it and, from the second vertex on, adds a segment back to the one before. Four
// vertices thus give three segments.
void LampDxfParser::readPolyline(std::span<const LampDxfPair> entity)
{
    bool pending = false; // an x waits for its y
    double pendingX = 0.0;
    std::optional<std::pair<double, double>> previous;
    std::size_t vertices = 0;
    bool closed = false;
    std::vector<LampSegment>& segments = drawing.polylineSegments;
    for (const LampDxfPair& pair : entity) {
        switch (pair.code) {
        case 10:
            if (pending)
                fail("LWPOLYLINE vertex missing Y coordinate.");
            pendingX = parseLampDouble(pair);
            pending = true;
            break;
        case 20: {
            if (!pending)
                fail("LWPOLYLINE vertex missing X coordinate.");
            const double y = parseLampDouble(pair);
            if (!withinCoordinateLimit(pendingX) || !withinCoordinateLimit(y))
                fail("LWPOLYLINE exceeds the lamp coordinate safety range.");
            const std::pair<double, double> vertex{pendingX, y};
            if (previous)
                segments.push_back(LampSegment{previous->first, previous->second, vertex.first, vertex.second});
            previous = vertex;
            ++vertices;
            pending = false;
            break;
        }
        case 42:
            if (parseLampDouble(pair) != 0.0)
                fail("Curved/bulged LWPOLYLINE is not supported in lamp mode.");
            break;
        case 70:
            // Only the lowest bit matters: 129 is closed, 128 is open.
            closed = (parseLampInt(pair.value, pair.line) & 1) != 0;
            break;
        default:
            break;
        }
    }
    if (pending || vertices < 2)
        fail("LWPOLYLINE needs at least two complete vertices.");
    // The closing segment is not drawn; legacy drawings relied on that.
    if (closed)
        skipped_[std::string(kClosingSegmentKey)] += 1;
}

// Joins the text pieces in pair order with nothing between them, so an MTEXT split into "C1" and
// "-P2" still gives C1-P2. Text without a port label is tallied and left before its coordinates
// are looked at, so it may lack them.
void LampDxfParser::readText(std::span<const LampDxfPair> entity, bool multiline)
{
    std::string text;
    for (const LampDxfPair& pair : entity)
        if (pair.code == 1 || (multiline && pair.code == 3))
            text.append(pair.value);
    const auto match = findPortLabel(text);
    if (!match)
        return skip("non-port TEXT/MTEXT");
    PortLabel label;
    label.controller = labelNumber(match->controller);
    label.port = labelNumber(match->port);
    // labelNumber gives 0 both for a zero and for a number too large, so "C0-P1" and
    // "C1-P99999999999" are refused alike.
    if (label.controller < 1 || label.port < 1)
        fail("Port label needs positive, representable C/P numbers: " + text);
    if (drawing.labels.size() >= kLampDxfMaxPortLabels)
        fail("DXF exceeds the 4096 port-label safety limit.");
    const std::string_view type = entity.front().value;
    label.x = requireLampCoordinate(entity, type, 10);
    label.y = requireLampCoordinate(entity, type, 20);
    label.text = std::string(trimDxf(text));
    drawing.labels.push_back(std::move(label));
}

// Notes go out before the checks below, so a refused drawing still carries them in its result.
void LampDxfParser::finish()
{
    for (const auto& [key, count] : skipped_)
        result_.notes.push_back("Skipped " + key + " (" + std::to_string(count) + ").");
    if (legacyPalette_ != 0)
        result_.notes.push_back("Used legacy default palette for " + std::to_string(legacyPalette_)
                                + " circles with missing/inherited/non-basic ACI or true color. This is not full "
                                  "CAD color resolution.");
    if (drawing.labels.empty())
        fail("No Cn-Pn port labels found. Lamp mode requires connected port TEXT/MTEXT; select Geometry Sampling "
             "explicitly for ordinary CAD contours.");
    if (drawing.circles.empty())
        fail("Lamp DXF contains no CIRCLE entities.");
    // Stable, so a duplicate is reported by the text that comes later in the file.
    std::stable_sort(drawing.labels.begin(), drawing.labels.end(), [](const PortLabel& a, const PortLabel& b) {
        // The tracer takes labels in this order, which gives the lowest controller and port first
        // claim on a shared circle.
        return a.controller != b.controller ? a.controller < b.controller : a.port < b.port;
    });
    // Sorting has put equal numbers side by side, so comparing neighbours is enough. Numbers are
    // compared, not text: "C1-P1" and "C01-P1" are duplicates.
    for (std::size_t i = 1; i < drawing.labels.size(); ++i) {
        const PortLabel& a = drawing.labels[i - 1];
        const PortLabel& b = drawing.labels[i];
        if (a.controller == b.controller && a.port == b.port)
            fail("Duplicate controller/port label: " + b.text + ".");
    }
}

} // namespace

std::int32_t parseLampInt(std::string_view value, std::uint64_t line)
{
    // Qt's C locale reads the plain forms to the same values; it stays the judge of the rest.
    std::int64_t plain = 0;
    // The fast reader covers 64 bits, so 3000000000 passes it and is turned away only by the range
    // test, then by Qt.
    if (readPlainInteger(value, plain) && plain >= std::numeric_limits<std::int32_t>::min()
        && plain <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(plain);
    bool ok = false;
    const int number = convertUtf16(value, [&](QStringView text) { return lampNumberLocale().toInt(text, &ok); });
    if (!ok)
        fail(lineMessage("Invalid DXF integer at line ", line));
    return number;
}

double parseLampDouble(const LampDxfPair& pair)
{
    double number = 0.0;
    if (readPlainDecimal(pair.value, number))
        return number;
    bool ok = false;
    number = convertUtf16(pair.value, [&](QStringView text) { return lampNumberLocale().toDouble(text, &ok); });
    if (!ok || !std::isfinite(number))
        fail(lineMessage("Invalid or non-finite DXF number at line ", pair.line));
    return number;
}

std::optional<double> findLampNumber(std::span<const LampDxfPair> entity, std::int32_t code)
{
    std::optional<double> found;
    // No early exit: an unreadable earlier pair is an error even though a later one supplies the
    // value.
    for (const LampDxfPair& pair : entity)
        if (pair.code == code)
            found = parseLampDouble(pair);
    return found;
}

double requireLampCoordinate(std::span<const LampDxfPair> entity, std::string_view type, std::int32_t code)
{
    const auto value = findLampNumber(entity, code);
    if (!value)
        fail("Incomplete " + std::string(type) + ": missing DXF group " + std::to_string(code) + ".");
    // Radii come through here too. Up to 1,000,000, neighbouring floats are at most 0.0625 apart.
    if (!withinCoordinateLimit(*value))
        fail("Lamp coordinates/radii must be within +/-1,000,000 DXF units for the legacy Single-precision "
             "spatial index.");
    return *value;
}

std::vector<LampDxfPair> readLampDxfPairs(std::string_view text)
{
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<LampDxfPair> pairs;
    pairs.reserve(estimatedDxfPairs(text));
    DxfLineReader reader(text);
    std::uint64_t lineNumber = 1;
    while (!reader.atEnd()) {
        const std::string_view code = trimDxf(reader.next());
        // A blank code line ends the file only if nothing but blanks follow; otherwise it goes on
        // as an empty number and is refused.
        if (code.empty() && trimDxf(reader.rest()).empty())
            break; // trailing blank lines
        if (reader.atEnd())
            fail(lineMessage("DXF missing group value at line ", lineNumber));
        const std::string_view value = trimDxf(reader.next());
        if (pairs.size() >= kDxfMaxGroupPairs)
            fail(std::string(kDxfGroupPairLimitMessage));
        pairs.push_back(LampDxfPair{parseLampInt(code, lineNumber), static_cast<std::uint32_t>(lineNumber), value});
        lineNumber += 2;
    }
    return pairs;
}

LampDxfDrawing parseLampDxf(std::span<const LampDxfPair> pairs, DxfImportResult& result)
{
    LampDxfParser parser(result);
    std::string_view section;
    bool sawEntities = false;
    bool endedAtEof = false;
    std::size_t i = 0;
    // Pairs ahead of the first code 0 belong to no record and are dropped.
    while (i < pairs.size() && pairs[i].code != 0)
        ++i;
    while (i < pairs.size()) {
        std::size_t end = i + 1;
        while (end < pairs.size() && pairs[end].code != 0)
            ++end;
        const std::span<const LampDxfPair> span = pairs.subspan(i, end - i);
        const std::string_view type = span.front().value;
        i = end;
        if (type == "SECTION") {
            if (!section.empty() || span.size() < 2 || span[1].code != 2)
                fail("Malformed DXF SECTION.");
            section = span[1].value;
            sawEntities = sawEntities || section == "ENTITIES";
        } else if (type == "ENDSEC") {
            section = {};
        } else if (type == "EOF") {
            if (!section.empty())
                fail("DXF EOF before ENDSEC.");
            // Records after EOF are not looked at, although readLampDxfPairs has already checked
            // that their codes are numbers.
            endedAtEof = true;
            break;
        } else if (section == "ENTITIES") {
            parser.readEntity(span);
        }
    }
    // Comes before finish(), so a truncated file is reported as incomplete and not as lacking
    // labels.
    if (!sawEntities || !endedAtEof)
        fail(std::string(kDxfIncompleteMessage));
    parser.finish();
    // drawing is a member, so a plain return would copy all its vectors.
    return std::move(parser.drawing);
}

} // namespace orvane
