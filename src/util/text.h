#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarn::util {

/// Decodes one UTF-8 sequence at s[i]. Returns the code point and sets `len` to the number of
/// bytes consumed; an invalid or truncated sequence (overlong forms and surrogates included)
/// returns -1 with len = 1.
int32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len);

/// Appends the UTF-8 encoding of code point `r`.
void AppendRune(std::string& out, int32_t r);

/// Whether a code point is printable: letters, marks, numbers, punctuation, symbols and the ASCII
/// space; not controls, format characters, separators other than U+0020, private use,
/// surrogates or noncharacters.
bool IsPrint(int32_t r);

/// Double-quoted text with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xHH for other
/// control bytes and for bytes that are not valid UTF-8, \uHHHH / \UHHHHHHHH for other
/// non-printable characters. Printable non-ASCII characters stay as they are.
std::string Quote(std::string_view s);

/// The inside of Quote(s) with '"' left as it is: free text that came from a caller written so
/// that it stays on one line and cannot pass for terminal escapes. The escaping can be undone
/// (a backslash is always doubled), so a logged "\n" is never a caller's own two characters.
std::string EscapeText(std::string_view s);

/// Percent-decoding of a query component; "+" is read as a blank. Fails (returns false) on a
/// malformed escape.
bool QueryUnescape(std::string_view in, std::string& out);

/// How a decimal integer text read: an optional sign ("+" only when `allowPlus`) followed by one
/// or more decimal digits, nothing before or after.
enum class DecimalInt { kOk, kSyntax, kRange };

/// Reads such a text as a signed 64-bit integer into `out`. On kRange `out` holds the nearest
/// limit of the range; on kSyntax it is 0.
DecimalInt ParseDecimalInt64(std::string_view s, bool allowPlus, int64_t& out);

/// A decimal integer text with an optional "+" or "-" read for the value `name`. The error has no
/// stack and reads `<name> "<text>" is not a decimal integer` or `... is out of the 64-bit range`.
Result<int64_t> ReadDecimalInt64(std::string_view name, std::string_view text);

}  // namespace tarn::util
