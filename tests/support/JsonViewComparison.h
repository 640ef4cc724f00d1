#pragma once

// Compares what Qt's JSON accessors give with what the JSON view gives, value by value, for the
// tests and the fuzz targets. Members are looked up by Qt's own key texts in both (a key with an
// unpaired surrogate reads as "?" in both).

#include "storage/JsonView.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <bit>
#include <optional>
#include <string>

namespace orvane::test {

// Where the two first differ, or nothing.
inline std::optional<std::string> firstDifference(const QJsonValue& qt, const JsonView& view, const std::string& where = "$")
{
    if (qt.isNull() != view.isNull() || qt.isBool() != view.isBool() || qt.isDouble() != view.isDouble()
        || qt.isString() != view.isString() || qt.isArray() != view.isArray() || qt.isObject() != view.isObject())
        return where + ": kind";
    if (qt.toBool(true) != view.toBool(true))
        return where + ": boolean";
    if (std::bit_cast<std::uint64_t>(qt.toDouble(-7.0)) != std::bit_cast<std::uint64_t>(view.toDouble(-7.0)))
        return where + ": number " + std::to_string(qt.toDouble()) + " against " + std::to_string(view.toDouble());
    if (qt.toString().toStdString() != view.utf8())
        return where + ": text";
    if (qt.isArray()) {
        const QJsonArray array = qt.toArray();
        if (static_cast<std::size_t>(array.size()) != view.size() || !view.at(view.size()).isUndefined())
            return where + ": element count";
        std::size_t i = 0;
        for (const JsonView element : view) {
            if (view.at(i).kind() != element.kind())
                return where + ": indexed element";
            if (auto difference = firstDifference(array.at(static_cast<qsizetype>(i)), element, where + "[" + std::to_string(i) + "]"))
                return difference;
            ++i;
        }
        if (i != view.size())
            return where + ": iterated elements";
    }
    if (qt.isObject()) {
        const QJsonObject object = qt.toObject();
        if (static_cast<std::size_t>(object.size()) != view.size() || object.isEmpty() != view.isEmpty())
            return where + ": member count";
        for (auto it = object.begin(); it != object.end(); ++it) {
            const std::string key = it.key().toStdString();
            if (auto difference = firstDifference(object.value(it.key()), view.value(key), where + "." + key))
                return difference;
        }
    }
    return std::nullopt;
}

} // namespace orvane::test
