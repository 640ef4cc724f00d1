#pragma once

#include <QString>

#include <stdexcept>
#include <string>

namespace orvane {

// Refuses an input or an edit. The message is the text the user sees; the reader's or the
// command's public boundary turns it into a result.
[[noreturn]] inline void refuse(const char* message) { throw std::invalid_argument(message); }
[[noreturn]] inline void refuse(const std::string& message) { throw std::invalid_argument(message); }
[[noreturn]] inline void refuse(const QString& message) { throw std::invalid_argument(message.toStdString()); }

// Hands an error text to a caller that asked for one (a null pointer: the caller did not).
inline void writeError(QString* error, const QString& text)
{
    if (error)
        *error = text;
}

} // namespace orvane
