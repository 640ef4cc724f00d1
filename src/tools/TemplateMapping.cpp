/*
 * Converts a template mapping, which ties lamp ids to positions and pixel cells, to JSON and back.
 * Reading is strict: the first bad entry rejects the whole object with one error text and a null
 * result. The reader checks the JSON shape, the size and repeated ids, then leaves the value
 * ranges to isValid. Writing does not validate, so callers should hold a valid mapping.
 */
#include "tools/TemplateMapping.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace orvane {

namespace {

constexpr qsizetype kMaxCells = 2'000'000;

// Gives -1 for a missing, non-numeric, fractional or out-of-range value. The reader needs no
// separate error path for the two sizes, since its test for less than 1 catches it.
int readInteger(const QJsonObject& object, const char* key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    // The range is tested before the cast, because converting a double that does not fit an int is
    // undefined.
    if (number != std::floor(number) || number < -2147483648.0 || number > 2147483647.0)
        return -1;
    return static_cast<int>(number);
}

// The upper end is excluded: for size 10, 9.5 passes and 10 does not.
bool inPixelRange(double v, std::int32_t size) { return std::isfinite(v) && v >= 0.0 && v < size; }

} // namespace

// Checks each cell on its own. Repeated lamp ids and the limit on columns times rows are tested by
// the reader, not here.
bool TemplateMapping::isValid() const
{
    if (kind != WholeCells && kind != Continuous)
        return false;
    if (columns < 1 || columns > 8192 || rows < 1 || rows > 8192)
        return false;
    if (cells.empty() || cells.size() > static_cast<std::size_t>(kMaxCells))
        return false;
    for (const TemplateMappingCell& cell : cells) {
        if (cell.lampId == 0 || !std::isfinite(cell.x) || !std::isfinite(cell.y))
            return false;
        if (!inPixelRange(cell.column, columns) || !inPixelRange(cell.row, rows))
            return false;
        // Whole cells must sit on integers: column 3 passes, 3.5 is accepted for the continuous
        // kind alone.
        if (kind == WholeCells && (cell.column != std::floor(cell.column) || cell.row != std::floor(cell.row)))
            return false;
    }
    return true;
}

QJsonObject writeTemplateMappingJson(const TemplateMapping& mapping)
{
    QJsonArray positions;
    // The id is written as text because a JSON number is read back as a double, which loses
    // exactness above 2^53.
    for (const TemplateMappingCell& cell : mapping.cells)
        positions.append(QJsonArray{QString::number(cell.lampId), cell.x, cell.y, cell.column, cell.row});
    return QJsonObject{{QStringLiteral("version"), mapping.kind},
                       {QStringLiteral("pixelWidth"), mapping.columns},
                       {QStringLiteral("pixelHeight"), mapping.rows},
                       {QStringLiteral("positions"), positions}};
}

std::shared_ptr<const TemplateMapping> readTemplateMappingJson(const QJsonObject& object, QString* error)
{
    // Cleared first, so a text found afterwards belongs to this call.
    if (error)
        error->clear();
    auto refuse = [error]() -> std::shared_ptr<const TemplateMapping> {
        if (error)
            *error = QStringLiteral("底图映射数据无效。");
        return nullptr;
    };

    auto mapping = std::make_shared<TemplateMapping>();
    mapping->kind = readInteger(object, "version");
    mapping->columns = readInteger(object, "pixelWidth");
    mapping->rows = readInteger(object, "pixelHeight");
    const QJsonArray positions = object.value(QStringLiteral("positions")).toArray();
    // The product is taken in 64 bits because both sizes may still be near the int maximum here.
    // 4096 by 4096 is exactly the limit and passes.
    if (positions.isEmpty() || positions.size() > kMaxCells || mapping->columns < 1 || mapping->rows < 1
        || std::int64_t{mapping->columns} * mapping->rows > 16'777'216)
        return refuse();

    std::unordered_set<std::uint64_t> seen;
    seen.reserve(static_cast<std::size_t>(positions.size()));
    mapping->cells.reserve(static_cast<std::size_t>(positions.size()));
    for (const QJsonValue& entry : positions) {
        if (!entry.isArray())
            return refuse();
        const QJsonArray items = entry.toArray();
        if (items.size() != 5 || !items.at(0).isString())
            return refuse();
        const QString text = items.at(0).toString();
        // Digits only, so signs and spaces are refused. The empty test is needed because all_of
        // accepts an empty text.
        bool ok = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
            return c >= QLatin1Char('0') && c <= QLatin1Char('9');
        });
        const std::uint64_t lampId = ok ? text.toULongLong(&ok, 10) : 0;
        // ok is also false for an id beyond 64 bits, and insert reports false for an id seen
        // before.
        if (!ok || lampId == 0 || !seen.insert(lampId).second)
            return refuse();
        for (int i = 1; i < 5; ++i)
            if (!items.at(i).isDouble())
                return refuse();
        mapping->cells.push_back(TemplateMappingCell{lampId, items.at(1).toDouble(), items.at(2).toDouble(),
                                                     items.at(3).toDouble(), items.at(4).toDouble()});
    }
    if (!mapping->isValid())
        return refuse();
    return mapping;
}

} // namespace orvane
