#pragma once

#include <QString>
#include <QStringList>

namespace orvane {

// The words of a typed command: trimmed and split at runs of white space.
QStringList tokenizeCommand(const QString& text);
// The command word in upper case without its leading "_" and "." (so "__.line" reads as LINE).
QString normalizeCommandWord(const QString& word);

// A coordinate or parameter: finite, at most 1e9 in absolute value; throws std::invalid_argument
// with the user's text otherwise.
double parseCommandNumber(const QString& text);
// A decimal integer ("-?[0-9]+") that fits 32 bits; false otherwise.
bool parseCommandInteger(const QString& text, int& value);
// An array count or path number; throws std::invalid_argument with the user's text otherwise.
int parseCommandCount(const QString& text);

// What a command word asks for, as far as the workspace decides it.
enum class CommandWordKind { Copy, Line, Circle, Path, Array, Other };
// COPY counts as a copy word in the design workspace only; there it means copying lamps, in the
// composite workspace copying frames.
CommandWordKind classifyCommandWord(const QString& word, bool designWorkspace);

} // namespace orvane
