/*
 * Walks a text code point by code point and, at the first one that can turn the direction, returns
 * the whole text between U+2068 and U+2069; otherwise returns it as it came.
 */
#include "model/IsolatedText.h"

namespace orvane {

namespace {

bool turnsDirection(char32_t codePoint)
{
    switch (QChar::direction(codePoint)) {
    case QChar::DirR:
    case QChar::DirAL:
    case QChar::DirRLE:
    case QChar::DirRLO:
    case QChar::DirLRE:
    case QChar::DirLRO:
    case QChar::DirPDF:
    case QChar::DirRLI:
    case QChar::DirLRI:
    case QChar::DirFSI:
    case QChar::DirPDI:
        return true;
    default:
        return false;
    }
}

} // namespace

QString isolatedText(const QString& text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t codePoint = text.at(i).unicode();
        // A proper surrogate pair is classified as one code point and its second half skipped; a
        // lone surrogate is classified by its own value.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        // Every right-to-left letter and direction mark lies above Latin, Greek and Cyrillic.
        if (codePoint >= 0x0590 && turnsDirection(codePoint))
            return QChar(0x2068) + text + QChar(0x2069);
    }
    return text;
}

} // namespace orvane
