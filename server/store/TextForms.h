#pragma once

#include <string>
#include <string_view>

namespace orvane::server {

// How texts that people type compare and what they may hold, by Unicode's own tables (ICU).

// The form in which two names are the same name: NFKC with case folding, default-ignorable
// characters removed (Unicode's NFKC_Casefold). "Bob", "ｂｏｂ" (full width) and "bob" with a
// zero-width space after it are one name. Text that is not valid UTF-8 is given back unchanged.
std::string foldedName(std::string_view text);

// What a typed text is for: an account's name (nothing but letters, marks, numbers, symbols,
// punctuation and the plain blank), or a title or display name (which may also hold the joiner
// of emoji between two of them, variation selectors, the ideographic space and characters newer
// than the tables).
enum class TypedText { AccountName, Title };

// The first character the text may not hold ("U+202E"), or "" when it holds none: control
// characters, format characters (zero-width spaces and joiners, direction overrides and
// isolates, the byte order mark...), other default-ignorable (invisible) characters, line and
// paragraph separators, surrogates, and for account names private-use and unassigned characters
// and blanks other than U+0020. Text that is not valid UTF-8 gives "invalid UTF-8".
std::string hiddenCharacter(std::string_view text, TypedText kind);

// The text without the characters hiddenCharacter() names (for a label taken from a file name).
std::string withoutHiddenCharacters(std::string_view text, TypedText kind);

} // namespace orvane::server
