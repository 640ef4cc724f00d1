#pragma once

// Drawings written the way CAD programs export them, for the import tests and benchmarks:
// CRLF line ends, group codes right-aligned in three columns, handles, owner handles, subclass
// markers, layers, a layer table and the usual sections around ENTITIES.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::test {

class CadDxfWriter {
public:
    explicit CadDxfWriter(std::string& out) : out_(out) {}

    std::uint64_t pairs() const { return pairs_; }

    void pair(int code, std::string_view value)
    {
        char codeText[16];
        const auto end = std::to_chars(codeText, codeText + sizeof codeText, code).ptr;
        const auto width = static_cast<std::size_t>(end - codeText);
        out_.append(width < 3 ? 3 - width : 0, ' ');
        out_.append(codeText, width);
        out_ += "\r\n";
        out_ += value;
        out_ += "\r\n";
        ++pairs_;
    }
    // Coordinates as exporters write them: the shortest text that reads back to the value.
    void number(int code, double value)
    {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        pair(code, std::string_view(text, static_cast<std::size_t>(end - text)));
    }
    void integer(int code, long long value)
    {
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, value).ptr;
        pair(code, std::string_view(text, static_cast<std::size_t>(end - text)));
    }
    void handle()
    {
        char text[24];
        const auto end = std::to_chars(text, text + sizeof text, nextHandle_++, 16).ptr;
        std::transform(text, end, text, [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
        pair(5, std::string_view(text, static_cast<std::size_t>(end - text)));
    }

    // HEADER, TABLES with the layers, BLOCKS with the two layout blocks, and the start of ENTITIES.
    void begin(const std::vector<std::string>& layers)
    {
        pair(999, "Generated drawing");
        pair(0, "SECTION");
        pair(2, "HEADER");
        pair(9, "$ACADVER");
        pair(1, "AC1027");
        pair(9, "$INSUNITS");
        pair(70, "4");
        for (const char* name : {"$EXTMIN", "$EXTMAX", "$INSBASE"}) {
            pair(9, name);
            number(10, 0.0);
            number(20, 0.0);
            number(30, 0.0);
        }
        pair(0, "ENDSEC");
        pair(0, "SECTION");
        pair(2, "TABLES");
        pair(0, "TABLE");
        pair(2, "LAYER");
        handle();
        pair(330, "0");
        pair(100, "AcDbSymbolTable");
        integer(70, static_cast<long long>(layers.size()));
        for (std::size_t i = 0; i < layers.size(); ++i) {
            pair(0, "LAYER");
            handle();
            pair(330, "2");
            pair(100, "AcDbSymbolTableRecord");
            pair(100, "AcDbLayerTableRecord");
            pair(2, layers[i]);
            pair(70, "0");
            integer(62, static_cast<long long>(i % 7 + 1));
            pair(6, "Continuous");
            pair(370, "-3");
        }
        pair(0, "ENDTAB");
        pair(0, "ENDSEC");
        pair(0, "SECTION");
        pair(2, "BLOCKS");
        for (const char* name : {"*Model_Space", "*Paper_Space"}) {
            pair(0, "BLOCK");
            handle();
            pair(330, "1F");
            pair(100, "AcDbEntity");
            pair(8, "0");
            pair(100, "AcDbBlockBegin");
            pair(2, name);
            pair(70, "0");
            number(10, 0.0);
            number(20, 0.0);
            number(30, 0.0);
            pair(0, "ENDBLK");
            handle();
            pair(330, "1F");
            pair(100, "AcDbEntity");
            pair(8, "0");
            pair(100, "AcDbBlockEnd");
        }
        pair(0, "ENDSEC");
        pair(0, "SECTION");
        pair(2, "ENTITIES");
    }

    // The end of ENTITIES, a small OBJECTS section and EOF.
    void end()
    {
        pair(0, "ENDSEC");
        pair(0, "SECTION");
        pair(2, "OBJECTS");
        pair(0, "DICTIONARY");
        handle();
        pair(330, "0");
        pair(100, "AcDbDictionary");
        pair(281, "1");
        pair(3, "ACAD_GROUP");
        pair(350, "D");
        pair(0, "ENDSEC");
        pair(0, "EOF");
    }

    void line(std::string_view layer, double x1, double y1, double x2, double y2)
    {
        entity("LINE", layer, "AcDbLine");
        number(10, x1);
        number(20, y1);
        number(30, 0.0);
        number(11, x2);
        number(21, y2);
        number(31, 0.0);
    }
    void circle(std::string_view layer, double x, double y, double radius, int colour = 0)
    {
        entity("CIRCLE", layer, "AcDbCircle", colour);
        number(10, x);
        number(20, y);
        number(30, 0.0);
        number(40, radius);
    }
    void arc(std::string_view layer, double x, double y, double radius, double from, double to)
    {
        entity("ARC", layer, "AcDbCircle");
        number(10, x);
        number(20, y);
        number(30, 0.0);
        number(40, radius);
        pair(100, "AcDbArc");
        number(50, from);
        number(51, to);
    }
    void polyline(std::string_view layer, const std::vector<std::pair<double, double>>& vertices, bool closed)
    {
        entity("LWPOLYLINE", layer, "AcDbPolyline");
        integer(90, static_cast<long long>(vertices.size()));
        pair(70, closed ? "1" : "0");
        number(43, 0.0);
        for (const auto& [x, y] : vertices) {
            number(10, x);
            number(20, y);
        }
    }
    void text(std::string_view layer, double x, double y, std::string_view value)
    {
        entity("TEXT", layer, "AcDbText");
        number(10, x);
        number(20, y);
        number(30, 0.0);
        number(40, 2.5);
        pair(1, value);
        pair(100, "AcDbText");
    }
    void mtext(std::string_view layer, double x, double y, std::string_view value)
    {
        entity("MTEXT", layer, "AcDbMText");
        number(10, x);
        number(20, y);
        number(30, 0.0);
        number(40, 2.5);
        number(41, 40.0);
        pair(71, "1");
        pair(1, value);
    }

private:
    void entity(std::string_view type, std::string_view layer, std::string_view subclass, int colour = 0)
    {
        pair(0, type);
        handle();
        pair(330, "1F");
        pair(100, "AcDbEntity");
        pair(8, layer);
        if (colour != 0)
            integer(62, colour);
        pair(100, subclass);
    }

    std::string& out_;
    std::uint64_t pairs_ = 0;
    unsigned long long nextHandle_ = 0x2A0;
};

// What a generated drawing holds.
struct CadDrawingStats {
    std::uint64_t pairs = 0;
    std::uint64_t lines = 0;
    std::uint64_t polylines = 0;
    std::uint64_t circles = 0;
    std::uint64_t arcs = 0;
    std::uint64_t labels = 0;
};

inline const std::vector<std::string>& cadLayers()
{
    static const std::vector<std::string> layers{"0", "A-WALL", "A-GLAZ-CURT", "E-LITE-LED", "LED-CONTOUR-NORTH",
                                                 "LED-CONTOUR-SOUTH-FACADE", "S-GRID"};
    return layers;
}

// A plan of outlines for geometry sampling, filled to just under `bytes`: short LINEs,
// LWPOLYLINE contours, small CIRCLEs and ARCs (which geometry sampling skips), on several
// layers. At a spacing of 25 units every LINE gets 2 or 3 lamps, a polyline about one lamp a
// vertex and a circle 8, which keeps a 128 MiB drawing under 2,000,000 lamps.
inline CadDrawingStats writeCadGeometryDrawing(std::string& out, std::uint64_t bytes, std::uint64_t seed = 7)
{
    constexpr std::size_t kTail = 512; // room for the end of the file
    const std::vector<std::string>& layers = cadLayers();
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto uniform = [&](double low, double high) { return low + (high - low) * unit(random); };
    CadDrawingStats stats;
    CadDxfWriter dxf(out);
    dxf.begin(layers);
    std::vector<std::pair<double, double>> vertices;
    while (out.size() + kTail < bytes) {
        const std::string_view layer = layers[random() % layers.size()];
        const double x = uniform(0.0, 60000.0);
        const double y = uniform(0.0, 20000.0);
        const double kind = unit(random);
        if (kind < 0.40) {
            const double angle = uniform(0.0, 6.283185307179586);
            const double length = uniform(5.0, 45.0);
            dxf.line(layer, x, y, x + length * std::cos(angle), y + length * std::sin(angle));
            ++stats.lines;
        } else if (kind < 0.62) {
            vertices.clear();
            const auto count = static_cast<std::size_t>(4 + random() % 13);
            double px = x;
            double py = y;
            double heading = uniform(0.0, 6.283185307179586);
            for (std::size_t i = 0; i < count; ++i) {
                vertices.emplace_back(px, py);
                heading += uniform(-0.8, 0.8);
                const double step = uniform(4.0, 24.0);
                px += step * std::cos(heading);
                py += step * std::sin(heading);
            }
            dxf.polyline(layer, vertices, random() % 3 == 0);
            ++stats.polylines;
        } else if (kind < 0.70) {
            dxf.circle(layer, x, y, uniform(2.0, 25.0));
            ++stats.circles;
        } else {
            const double from = uniform(0.0, 360.0);
            dxf.arc(layer, x, y, uniform(5.0, 400.0), from, from + uniform(10.0, 180.0));
            ++stats.arcs;
        }
    }
    dxf.end();
    stats.pairs = dxf.pairs();
    return stats;
}

// An exploded plan for geometry sampling, filled to just under `bytes`: nothing but LINEs of
// `length` units (0.5 by default), on several layers, as CAD programs write outlines that were
// exploded into segments. At a spacing of 1 every LINE gets its two end lamps.
inline CadDrawingStats writeCadSegmentDrawing(std::string& out, std::uint64_t bytes, double length = 0.5,
                                              std::uint64_t seed = 5)
{
    constexpr std::size_t kTail = 512;
    const std::vector<std::string>& layers = cadLayers();
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    CadDrawingStats stats;
    CadDxfWriter dxf(out);
    dxf.begin(layers);
    while (out.size() + kTail < bytes) {
        const std::string_view layer = layers[random() % layers.size()];
        // Coordinates with a few decimals, as exploded outlines carry.
        const double x = std::round(unit(random) * 6.0e6) / 100.0;
        const double y = std::round(unit(random) * 2.0e6) / 100.0;
        const double angle = unit(random) * 6.283185307179586;
        const double x2 = std::round((x + length * std::cos(angle)) * 1e4) / 1e4;
        const double y2 = std::round((y + length * std::sin(angle)) * 1e4) / 1e4;
        dxf.line(layer, x, y, x2, y2);
        ++stats.lines;
    }
    dxf.end();
    stats.pairs = dxf.pairs();
    return stats;
}

// A lamp-mode drawing filled to just under `bytes`, or to just under `maxPairs` group pairs:
// ports labelled C<n>-P<m> by TEXT or MTEXT, each a run of circles wired from the label by
// LWPOLYLINEs and LINEs that end on the circles' centres.
inline CadDrawingStats writeCadLampDrawing(std::string& out, std::uint64_t bytes, std::uint64_t maxPairs,
                                           std::uint64_t seed = 11)
{
    constexpr std::size_t kTail = 512;
    constexpr int kLampsPerPort = 160;
    constexpr double kPitch = 12.5;
    constexpr int kPortsPerController = 8;
    // One port's pairs, with room: a label, 160 circles and at most 160 wiring entities.
    constexpr std::uint64_t kPairsPerPort = 12 + kLampsPerPort * 11 + kLampsPerPort * 16 + 8;
    std::mt19937_64 random(seed);
    CadDrawingStats stats;
    CadDxfWriter dxf(out);
    dxf.begin({"0", "LED-PORTS", "LED-PIXELS", "LED-WIRING"});
    std::vector<std::pair<double, double>> vertices;
    std::size_t portBytes = 0; // of the last port written
    while (out.size() + kTail + portBytes < bytes && dxf.pairs() + kPairsPerPort < maxPairs) {
        const std::size_t portStart = out.size();
        const auto port = static_cast<int>(stats.labels);
        const double x0 = 100.0 + static_cast<double>(port % 16) * (kLampsPerPort + 4) * kPitch;
        const double y0 = 100.0 + static_cast<double>(port / 16) * 40.0;
        const int controller = port / kPortsPerController + 1;
        char label[64];
        if (port % 2 == 0) {
            std::snprintf(label, sizeof label, "C%d-P%d", controller, port % kPortsPerController + 1);
            dxf.text("LED-PORTS", x0 - kPitch, y0, label);
        } else { // MTEXT wraps its text in formatting codes
            std::snprintf(label, sizeof label, "{\\fArial|b1;C%d-P%d}", controller, port % kPortsPerController + 1);
            dxf.mtext("LED-PORTS", x0 - kPitch, y0, label);
        }
        ++stats.labels;
        // Wiring from the label to the first circle, then along the run: polylines of a few
        // circles each, with single LINEs between some of them.
        dxf.line("LED-WIRING", x0 - kPitch, y0, x0, y0);
        ++stats.lines;
        for (int i = 0; i < kLampsPerPort; ++i) {
            const double x = x0 + i * kPitch;
            dxf.circle("LED-PIXELS", x, y0, 3.0, static_cast<int>(1 + random() % 7));
            ++stats.circles;
        }
        int i = 0;
        while (i + 1 < kLampsPerPort) {
            if (random() % 4 == 0) {
                dxf.line("LED-WIRING", x0 + i * kPitch, y0, x0 + (i + 1) * kPitch, y0);
                ++stats.lines;
                ++i;
                continue;
            }
            const int run = std::min(kLampsPerPort - 1 - i, static_cast<int>(2 + random() % 6));
            vertices.clear();
            for (int k = 0; k <= run; ++k)
                vertices.emplace_back(x0 + (i + k) * kPitch, y0);
            dxf.polyline("LED-WIRING", vertices, false);
            ++stats.polylines;
            i += run;
        }
        portBytes = out.size() - portStart;
    }
    dxf.end();
    stats.pairs = dxf.pairs();
    return stats;
}

} // namespace orvane::test
