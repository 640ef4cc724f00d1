#pragma once

// What the end-to-end tests write to a program and read from its answers.

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace orvane::test {

inline QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// The step was done; else the program's reason.
inline ::testing::AssertionResult done(const QJsonObject& answer)
{
    if (answer.value(QLatin1String("ok")).toBool())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << answer.value(QLatin1String("why")).toString().toStdString();
}

inline QJsonObject step(const char* name, QJsonObject arguments = {})
{
    arguments.insert(QStringLiteral("step"), QLatin1String(name));
    return arguments;
}

} // namespace orvane::test
