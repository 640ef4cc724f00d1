#pragma once

#include <QFont>
#include <QGlyphRun>
#include <QRawFont>
#include <QString>
#include <QTextLayout>
#include <QTextOption>

#include <optional>

namespace orvane::test {

// Where a left-to-right item view or label draws the glyph of `character` (its only one in
// `text`): its x, as Qt's text engine lays the text out (a line break as the views' line
// separator, each line from the left edge); nothing when it draws none.
inline std::optional<qreal> drawnAt(QString text, const QString& character,
                                    Qt::LayoutDirection direction = Qt::LeftToRight)
{
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, QFont());
    QTextOption option;
    option.setTextDirection(direction);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
        line.setLineWidth(1e6);
    layout.endLayout();
    for (const QGlyphRun& run : layout.glyphRuns()) {
        const QList<quint32> wanted = run.rawFont().glyphIndexesForString(character);
        const QList<quint32> glyphs = run.glyphIndexes();
        const QList<QPointF> positions = run.positions();
        for (qsizetype i = 0; !wanted.isEmpty() && wanted.first() != 0 && i < glyphs.size(); ++i) {
            if (glyphs[i] == wanted.first())
                return positions[i].x();
        }
    }
    return std::nullopt;
}

// Whether `first` is drawn left of `second` in `text` (both on one line).
inline bool laidOutBefore(const QString& text, const QString& first, const QString& second)
{
    const std::optional<qreal> left = drawnAt(text, first);
    const std::optional<qreal> right = drawnAt(text, second);
    return left && right && *left < *right;
}

// The same as a plain-text label lays `text` out: in the direction its first strong letter outside
// an isolate gives the whole line, as QLabel takes it from the text.
inline bool laidOutBeforeInLabel(const QString& text, const QString& first, const QString& second)
{
    const Qt::LayoutDirection direction = text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    const std::optional<qreal> left = drawnAt(text, first, direction);
    const std::optional<qreal> right = drawnAt(text, second, direction);
    return left && right && *left < *right;
}

} // namespace orvane::test
