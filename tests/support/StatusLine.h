#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace orvane::test {

// The status line as the user reads it: the workbench's status label, on screen whenever the
// window is. A line the user cannot see reads as a marker no message equals.
inline QString statusLine(const QWidget& window)
{
    const auto* label = window.findChild<QLabel*>(QStringLiteral("WorkbenchStatus"));
    if (!label)
        return QStringLiteral("<no status line>");
    if (!label->isVisibleTo(&window))
        return QStringLiteral("<status line hidden>");
    return label->text();
}

// Its rows: the message, then each condition that stands beside it.
inline QStringList statusRows(const QWidget& window)
{
    const QString line = statusLine(window);
    return line.isEmpty() ? QStringList() : line.split(QLatin1Char('\n'));
}

} // namespace orvane::test
