/*
 * Pins the byte-level text helpers with tables of inputs and expected outputs. Quote and
 * EscapeText both turn control characters, invalid UTF-8 and unprintable characters into visible
 * escapes, but Quote also wraps the text in double quotes and escapes those inside. DecodeRune and
 * AppendRune are checked against each other, and the remaining tests fix the exact grammar or byte
 * set that the parsing, trimming and comparing helpers accept. Inputs with a NUL byte use the `s`
 * suffix, because a plain literal would end at that byte when converted to a string.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using tarn::util::AppendRune;
using tarn::util::DecodeRune;
using tarn::util::EqualsIgnoreCase;
using tarn::util::EscapeText;
using tarn::util::IsJsonNumber;
using tarn::util::IsPrint;
using tarn::util::QueryUnescape;
using tarn::util::Quote;
using tarn::util::SameText;
using tarn::util::TrimBlanks;

TEST(QuoteTest, EscapesAsDocumented) {
  struct Case {
    std::string in;
    std::string want;
  };
  // A hex escape in a C++ literal takes in every hex digit that follows, so each one here is
  // followed by another escape, a character that is no hex digit, or the end. The expected texts
  // are mostly raw literals, where a backslash stands for itself.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"line1\nline2", R"("line1\nline2")"},
      // Other control characters as \xHH.
      {"\x00"s, R"("\x00")"},
      {"esc\x1b[0m", R"("esc\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Bytes that are not valid UTF-8 as \xHH, each byte on its own.
      {"\xff", R"("\xff")"},
      {"a\xfe\xffz", R"("a\xfe\xffz")"},
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xe6\x97", R"("\xe6\x97")"},                  // truncated 3-byte sequence
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80", R"("\x80")"},                          // lone continuation byte
      // Non-printable characters as \u / \U.
      {"a\u00a0b", R"("a\u00a0b")"},  // no-break space
      {"\u200b", R"("\u200b")"},      // zero width space (format)
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},  // private use
      {"\U0010ffff", R"("\U0010ffff")"},
      // Printable non-ASCII stays as it is.
      {"café", R"("café")"},
      {"日本語", R"("日本語")"},
      {"😀", R"("😀")"},
      {"e\u0301", "\"e\u0301\""},  // combining mark
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    EXPECT_EQ(Quote(tc.in), tc.want);
  }
}

TEST(EscapeTextTest, KeepsCallerTextOnOneLine) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text unchanged", "Object ID=cam-1 not found", "Object ID=cam-1 not found"},
      {"double quotes stay", R"(parsing "abc": invalid syntax)",
       R"(parsing "abc": invalid syntax)"},
      {"backslash doubled, so an escape is never the caller's", R"(a\nb)", R"(a\\nb)"},
      {"LF and CR", "x\ntime=\"t\" msg=\"service stopped\"\r",
       R"(x\ntime="t" msg="service stopped"\r)"},
      {"a forged access line", "o\n[TARN] 2024/05/17 - 13:04:59 | 200 |",
       R"(o\n[TARN] 2024/05/17 - 13:04:59 | 200 |)"},
      {"NUL from a parameter", "cam\x00x"s, R"(cam\x00x)"},
      {"other C0 controls and DEL", "\x01\x1b[31m\x7f", R"(\x01\x1b[31m\x7f)"},
      {"C1 controls", "a\u0085b\u009bc", R"(a\u0085b\u009bc)"},
      {"line and paragraph separators", "\u2028\u2029", R"(\u2028\u2029)"},
      {"bytes that are not UTF-8", "\xc2\n\x85", R"(\xc2\n\x85)"},
      {"printable non-ASCII stays", "café 日本", "café 日本"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string got = EscapeText(tc.in);
    EXPECT_EQ(got, tc.want);
    // Checked apart from the expected text, so a wrong table entry cannot let a raw line break,
    // ESC or NUL through. The NUL is appended as a character because it would end a plain literal.
    EXPECT_EQ(got.find_first_of("\r\n\x1b"s + '\0'), std::string::npos);
  }
}

// A failure is rune -1 with length 1, whatever the sequence looked like, so a caller can step over
// one byte and try again at the next. In "bad continuation" the byte 0x41 is thus left to be
// decoded as the letter A. Rune 0 is no failure: it is a valid NUL.
TEST(DecodeRuneTest, DecodesValidAndRejectsInvalidSequences) {
  struct Case {
    const char* name;
    std::string s;
    std::size_t at;
    int32_t rune;
    std::size_t len;
  };
  const Case cases[] = {
      {"ascii", "abc", 1, 'b', 1},
      {"two bytes", "xé", 1, 0xe9, 2},
      {"three bytes", "日", 0, 0x65e5, 3},
      {"four bytes", "a😀", 1, 0x1f600, 4},
      {"highest", "\U0010ffff", 0, 0x10ffff, 4},
      {"nul", "\x00"s, 0, 0, 1},
      {"lone continuation", "\x80", 0, -1, 1},
      {"bad lead byte", "\xff", 0, -1, 1},
      {"overlong two bytes", "\xc1\xbf", 0, -1, 1},
      {"overlong three bytes", "\xe0\x80\x80", 0, -1, 1},
      {"overlong four bytes", "\xf0\x80\x80\x80", 0, -1, 1},
      {"surrogate", "\xed\xbf\xbf", 0, -1, 1},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, -1, 1},
      {"truncated at end", "ab\xe6\x97", 2, -1, 1},
      {"bad continuation", "\xe6\x41\xa5", 0, -1, 1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Starts at a value no case expects, so a call that left len unset would be noticed.
    std::size_t len = 99;
    EXPECT_EQ(DecodeRune(tc.s, tc.at, len), tc.rune);
    EXPECT_EQ(len, tc.len);
  }
}

TEST(DecodeRuneTest, AppendRuneRoundTrips) {
  // The values sit where the encoded length changes: 0x7f and 0x80 take one and two bytes, 0x7ff
  // and 0x800 two and three, and 0x10000 is the first to take four.
  for (int32_t r : {0x41, 0x7f, 0x80, 0x7ff, 0x800, 0xfffd, 0x10000, 0x10ffff}) {
    SCOPED_TRACE(r);
    std::string s;
    AppendRune(s, r);
    std::size_t len = 0;
    EXPECT_EQ(DecodeRune(s, 0, len), r);
    // s was empty before AppendRune, so its size is the length of this one encoding.
    EXPECT_EQ(len, s.size());
  }
}

TEST(IsPrintTest, ClassifiesCodePoints) {
  struct Case {
    int32_t r;
    bool want;
  };
  // Of the space characters listed, the ASCII blank alone is printable; the no-break space and
  // U+3000 are not. A combining mark counts as printable even on its own.
  const Case cases[] = {
      {'a', true},     {' ', true},     {'~', true},     {0xe9, true},     // é
      {0x65e5, true},  {0x1f600, true}, {0x0301, true},  {0x20ac, true},   // mark, euro
      {'\t', false},   {0x00, false},   {0x7f, false},   {0x85, false},    // controls
      {0xa0, false},   {0x2028, false}, {0x2029, false}, {0x3000, false},  // separators
      {0x200b, false}, {0xfeff, false}, {0xad, false},                     // format characters
      {0xe000, false}, {0xd800, false}, {0xfffe, false}, {0x10ffff, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.r);
    EXPECT_EQ(IsPrint(tc.r), tc.want);
  }
}

TEST(QueryUnescapeTest, DecodesPercentAndPlus) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  // Each escape is decoded once: `%2B` gives a plus sign that is not turned into a blank
  // afterwards, unlike a literal `+`. Hex digits may be in either case, and a percent sign without
  // two of them fails the whole text.
  const Case cases[] = {
      {"", true, ""},
      {"abc", true, "abc"},
      {"a+b", true, "a b"},
      {"a%20b", true, "a b"},
      {"a%2Bb", true, "a+b"},
      {"%41%62", true, "Ab"},
      {"%e6%97%A5", true, "日"},
      {"%00", true, "\x00"s},
      {"%", false, ""},
      {"%4", false, ""},
      {"100%", false, ""},
      {"%zz", false, ""},
      {"%g0", false, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    std::string out;
    EXPECT_EQ(QueryUnescape(tc.in, out), tc.ok);
    // After a failure nothing is checked about out, so callers should not rely on its contents.
    if (tc.ok) {
      EXPECT_EQ(out, tc.want);
    }
  }
}

// This is a check of spelling, not of range: 9223372036854775808 passes although it does not fit a
// signed 64-bit integer. A point needs digits on both sides, and a leading zero may not be
// followed by another digit.
TEST(TextTest, IsJsonNumber) {
  for (const char* yes : {"0", "-0", "7", "120", "-3", "1.5", "0.25", "1e5", "1E+5", "2e-07",
                          "-1.25e-7", "9223372036854775808"}) {
    EXPECT_TRUE(IsJsonNumber(yes)) << yes;
  }
  for (const char* no : {"", "-", "01", "-01", "+1", ".5", "1.", "1.e5", "1e", "1e+", "1.5.2",
                         "0x1", " 1", "1 ", "NaN", "Infinity", "1_000"}) {
    EXPECT_FALSE(IsJsonNumber(no)) << no;
  }
}

TEST(TextTest, TrimBlanks) {
  struct Case {
    std::string_view in, blanks, want;
  };
  // The second argument is a set of bytes, stripped from both ends and not from the middle: the
  // blank inside "a b" stays.
  const Case cases[] = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"\ta b ", " \t", "a b"},
      {"a", " \t", "a"},
      // Only the given bytes count: a line end is no HTTP blank.
      {" a\r\n", " \t", "a\r\n"},
      {"\n1 \r\n", " \t\r\n", "1"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(TrimBlanks(tc.in, tc.blanks), tc.want);
  }
}

// Texts of every length up to two words and a half, equal and differing in each byte in turn.
TEST(TextTest, SameText) {
  // With words of eight bytes, 20 is two and a half, so the lengths cover whole words as well as
  // every size of leftover tail.
  for (std::size_t n = 0; n <= 20; ++n) {
    const std::string a(n, 'x');
    EXPECT_TRUE(SameText(a, std::string(n, 'x'))) << n;
    // The longer text starts with the whole of the shorter one, so the length has to be compared
    // as well.
    EXPECT_FALSE(SameText(a, a + "x")) << n;
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = 'y';
      EXPECT_FALSE(SameText(a, b)) << n << " " << i;
    }
  }
}

TEST(TextTest, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The pairs that must differ are 0x20 apart, just like upper and lower case ASCII letters: "@"
  // is 0x40 and "`" is 0x60, and the last bytes of the final pair are 0x89 and 0xA9. Folding by
  // that bit without first checking for a letter would call them equal.
  const Case cases[] = {
      {"", "", true},
      {"chunked", "CHUNKED", true},
      {"Infinity", "infinitY", true},
      {"nan", "nana", false},
      {"nan", "nam", false},
      // Only ASCII letters fold: "@" and "`" sit next to "A" and "a", and bytes past 0x7F compare
      // as they are.
      {"@", "`", false},
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.a) + " / " + std::string(tc.b));
    EXPECT_EQ(EqualsIgnoreCase(tc.a, tc.b), tc.want);
    // The result must not depend on the order of the arguments, also when one text is longer.
    EXPECT_EQ(EqualsIgnoreCase(tc.b, tc.a), tc.want);
  }
  // Texts that end their allocation and differ in case in their last byte: the comparison reads
  // nothing past either end (AddressSanitizer watches the bytes after them).
  const auto a = std::make_unique<char[]>(3), b = std::make_unique<char[]>(3);
  // Three bytes are copied, without the literal's terminating NUL, so the length passed along is
  // all that marks the end.
  std::memcpy(a.get(), "naN", 3);
  std::memcpy(b.get(), "NAn", 3);
  EXPECT_TRUE(EqualsIgnoreCase({a.get(), 3}, {b.get(), 3}));
}

}  // namespace
