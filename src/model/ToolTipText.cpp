#include "model/ToolTipText.h"

#include <QTextDocument>

namespace orvane {

QString plainToolTip(const QString& text)
{
    if (!Qt::mightBeRichText(text))
        return text;
    // Kept as rich text so that the escapes are read back; pre-wrap keeps runs of spaces.
    QString escaped = text.toHtmlEscaped();
    escaped.replace(QLatin1Char('\n'), QLatin1String("<br/>"));
    return QStringLiteral("<p style='white-space:pre-wrap'>") + escaped + QStringLiteral("</p>");
}

} // namespace orvane
