#pragma once

#include "model/Color.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace orvane {

// Palette files of the effect dialog: the legacy binary ".cli" form (a little-endian beat count,
// then red, green, blue and white of every beat; read and written) and an RGB text form ".txt"
// (written only).

// A refused palette file: the title and text of the warning that says why.
struct PaletteFileProblem {
    QString title;
    QString text;
};

// The beats of a ".cli" file, each opaque, for a palette that already holds `existingBeats`.
// Files outside 8..16388 bytes are refused before they are read.
struct PaletteFileRead {
    std::vector<Color> beats;
    std::optional<PaletteFileProblem> problem;
};
PaletteFileRead readCliPaletteFile(const QString& path, std::size_t existingBeats);

// The beats of ".cli" bytes; the problem when the count or the length is wrong.
PaletteFileRead decodeCliPalette(const QByteArray& bytes, std::size_t existingBeats);
QByteArray encodeCliPalette(const std::vector<Color>& beats);
// "r,g,b," per beat with a line feed after every 16th; white cannot be written in this form.
QByteArray encodeRgbTextPalette(const std::vector<Color>& beats);

// The name to write: a name without a suffix gets ".txt" when the chosen filter offers "*.txt",
// else ".cli".
QString completePaletteFileName(const QString& chosen, const QString& selectedFilter);

// The bytes of the palette in the form its name asks for, or the problem (unknown suffix, white
// in a text palette).
struct PaletteFileBytes {
    QByteArray bytes;
    std::optional<PaletteFileProblem> problem;
};
PaletteFileBytes encodePaletteFile(const QString& path, const std::vector<Color>& beats);

// Replaces `path` only once all bytes are written; the save file's error text on failure.
std::optional<QString> writePaletteFile(const QString& path, const QByteArray& bytes);

} // namespace orvane
