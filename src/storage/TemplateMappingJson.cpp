/*
 * Converts a TemplateMapping to its JSON object and back. Each cell travels as a five-element
 * array whose order the writer and the reader must share. One template reads both kinds of JSON
 * view, so the two public overloads accept and refuse the same data. Reading checks sizes first,
 * then each cell, then the mapping as a whole, and returns either a complete mapping or null.
 */
#include "storage/TemplateMappingJson.h"

#include "model/ProjectLimits.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_set>

namespace orvane {

namespace {

// Gives -1 for a missing, fractional or out-of-range number; 3.0 gives 3 and 2.5 gives -1. The
// range is tested before the cast, which would be undefined outside int.
template <typename Json>
int readInteger(const Json& object, const char* key)
{
    const Json value = object.value(key);
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    if (number != std::floor(number) || number < -2147483648.0 || number > 2147483647.0)
        return -1;
    return static_cast<int>(number);
}

} // namespace

QJsonObject writeTemplateMappingJson(const TemplateMapping& mapping)
{
    QJsonArray positions;
    // The identity is written as text because the reader takes JSON numbers as doubles, which
    // cannot hold every integer above 2^53: 9007199254740993 would come back as 9007199254740992.
    for (const TemplateMappingCell& cell : mapping.cells)
        positions.append(QJsonArray{QString::number(cell.lampId), cell.x, cell.y, cell.column, cell.row});
    return QJsonObject{{QStringLiteral("version"), mapping.kind},
                       {QStringLiteral("pixelWidth"), mapping.columns},
                       {QStringLiteral("pixelHeight"), mapping.rows},
                       {QStringLiteral("positions"), positions}};
}

namespace {

// A value that is not an object reads as an empty one, which is refused.
template <typename Json>
std::shared_ptr<const TemplateMapping> readMapping(const Json& object, QString* error)
{
    // Cleared first so that an older message does not survive a successful read.
    if (error)
        error->clear();
    // Does not throw or stop the reading: its null result must be returned at each use.
    auto refuse = [error]() -> std::shared_ptr<const TemplateMapping> {
        if (error)
            *error = QStringLiteral("底图映射数据无效。");
        return nullptr;
    };

    auto mapping = std::make_shared<TemplateMapping>();
    mapping->kind = readInteger(object, "version");
    mapping->columns = readInteger(object, "pixelWidth");
    mapping->rows = readInteger(object, "pixelHeight");
    const Json positions = object.value("positions");
    // Bounds the cell count before the reserves below; the pixel product is taken in 64 bits so
    // that it cannot overflow.
    if (positions.isEmpty() || positions.size() > kMaxTemplateMappingCells || mapping->columns < 1 || mapping->rows < 1
        || std::int64_t{mapping->columns} * mapping->rows > kMaxTemplateMappingPixels)
        return refuse();

    std::unordered_set<std::uint64_t> seen;
    seen.reserve(positions.size());
    mapping->cells.reserve(positions.size());
    for (const auto& items : positions) {
        if (!items.isArray() || items.size() != 5)
            return refuse();
        const Json first = items.at(0);
        if (!first.isString())
            return refuse();
        const auto text = first.utf8();
        const std::string_view digits = text;
        bool ok = !digits.empty()
                  && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        std::uint64_t lampId = 0;
        if (ok) {
            const auto [stop, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), lampId);
            // Refuses an identity that does not fit 64 bits, such as 18446744073709551616. Leading
            // zeros pass, so "007" and "7" are the same lamp and collide in the set below.
            ok = fault == std::errc{} && stop == digits.data() + digits.size();
        }
        // The order matters: the identity enters the set only after it has proved readable and not
        // zero.
        if (!ok || lampId == 0 || !seen.insert(lampId).second)
            return refuse();
        double values[4];
        for (std::size_t i = 1; i < 5; ++i) {
            const Json value = items.at(i);
            if (!value.isDouble())
                return refuse();
            values[i - 1] = value.toDouble();
        }
        mapping->cells.push_back(TemplateMappingCell{lampId, values[0], values[1], values[2], values[3]});
    }
    // Coordinates have only been checked for being numbers so far; whatever else they must satisfy
    // is left to isValid, as is the kind.
    if (!mapping->isValid())
        return refuse();
    return mapping;
}

} // namespace

std::shared_ptr<const TemplateMapping> readTemplateMappingJson(const QtJsonView& object, QString* error)
{
    return readMapping(object, error);
}

std::shared_ptr<const TemplateMapping> readTemplateMappingJson(const JsonView& object, QString* error)
{
    return readMapping(object, error);
}

} // namespace orvane
