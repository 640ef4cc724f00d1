#pragma once

#include <QString>

namespace orvane {

// A text from outside (a title, a name) shown as part of a longer line or in a list: between
// first-strong isolate and its pop when it holds right-to-left letters or direction marks, so that
// it is laid out in its own direction and a mark in it (an override left open) ends with it
// instead of turning the words after it around. Any other text stays byte for byte.
QString isolatedText(const QString& text);

} // namespace orvane
