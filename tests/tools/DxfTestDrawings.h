/*
 * Builds small ASCII DXF drawings in memory. Calls append to one string and return the writer, so
 * they chain in the order the text needs: entities(), then the shapes, then finish() to close the
 * section and the file.
 */
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::test {

// Writes ASCII DXF text pair by pair.
class DxfWriter {
public:
    DxfWriter& pair(int code, std::string_view value)
    {
        text_ += std::to_string(code);
        text_ += '\n';
        text_ += value;
        text_ += '\n';
        return *this;
    }
    DxfWriter& number(int code, double value)
    {
        char buffer[40];
        // Seventeen significant digits let a double be read back unchanged, and such text fits
        // easily in 40 characters.
        std::snprintf(buffer, sizeof buffer, "%.17g", value);
        return pair(code, buffer);
    }
    DxfWriter& section(std::string_view name) { return pair(0, "SECTION").pair(2, name); }
    DxfWriter& endSection() { return pair(0, "ENDSEC"); }
    DxfWriter& eof() { return pair(0, "EOF"); }
    DxfWriter& entities() { return section("ENTITIES"); }
    DxfWriter& finish() { return endSection().eof(); }

    DxfWriter& line(double x1, double y1, double x2, double y2)
    {
        return pair(0, "LINE").number(10, x1).number(20, y1).number(11, x2).number(21, y2);
    }
    DxfWriter& circle(double x, double y, double radius)
    {
        return pair(0, "CIRCLE").number(10, x).number(20, y).number(40, radius);
    }
    DxfWriter& label(double x, double y, std::string_view text)
    {
        return pair(0, "TEXT").number(10, x).number(20, y).pair(1, text);
    }
    DxfWriter& polyline(const std::vector<std::pair<double, double>>& vertices, bool closed)
    {
        // Code 70 carries the closed flag, so callers need not repeat the first vertex at the end.
        pair(0, "LWPOLYLINE").pair(70, closed ? "1" : "0");
        for (const auto& [x, y] : vertices)
            number(10, x).number(20, y);
        return *this;
    }

    // Refers to the writer's own string, so copy it if the writer is a temporary.
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

} // namespace orvane::test
