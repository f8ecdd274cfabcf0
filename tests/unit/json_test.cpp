/*
 * Checks the JSON text built by AppendJsonString and JsonWriter against exact expected strings.
 * The string test appends to a buffer that already holds text, while the writer tests run each
 * case's lambda on a fresh writer bound to an empty string. The chained calls follow document
 * order: a Key comes directly before its value, and a Begin is closed by its matching End. Compact
 * and indented output have separate tables because the indent flag is given at construction.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace std::string_literals;
using tarn::util::AppendJsonString;
using tarn::util::JsonWriter;

// The writer may spell U+FFFD either as the escape or as the character itself.
std::string FoldReplacement(std::string s) {
  // Six is the length of the ASCII escape: a backslash, the u and four hex digits. Searching again
  // from the start still terminates, because the character put in contains no backslash and so
  // cannot form a new match.
  for (std::size_t p; (p = s.find("\\ufffd")) != std::string::npos;) s.replace(p, 6, "\ufffd");
  return s;
}

TEST(JsonStringTest, EscapesForHtmlAndKeepsUtf8) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The s suffix on the NUL case keeps its one byte; a plain literal would convert to an empty
  // string. "a\xff" is split from "b" because a hex escape would otherwise take the b as another
  // digit. Malformed UTF-8 gives one U+FFFD per byte, so the two-byte overlong form yields two and
  // the three-byte surrogate yields three.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(q"b\)", R"("q\"b\\")"},
      {"<script>&amp;</script>", R"("\u003cscript\u003e\u0026amp;\u003c/script\u003e")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {"\x01", R"("\u0001")"},
      {"\x00"s, R"("\u0000")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"café 日本 😀", "\"café 日本 😀\""},
      {"'", R"("'")"},
      {"a\xff"
       "b",
       "\"a\ufffdb\""},
      {"\xfe\xff", "\"\ufffd\ufffd\""},
      {"\xc0\x80", "\"\ufffd\ufffd\""},            // overlong
      {"\xed\xa0\x80", "\"\ufffd\ufffd\ufffd\""},  // surrogate
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    // Starting with text in the buffer shows that the function appends and leaves earlier content
    // alone.
    std::string out = "prefix:";
    AppendJsonString(out, tc.in);
    EXPECT_EQ(FoldReplacement(out), "prefix:" + tc.want);
  }
}

TEST(JsonWriterTest, CompactDocuments) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    std::string want;
  };
  const Case cases[] = {
      {"empty object", [](JsonWriter& w) { w.BeginObject().EndObject(); }, "{}"},
      {"empty array", [](JsonWriter& w) { w.BeginArray().EndArray(); }, "[]"},
      {"members in call order",
       [](JsonWriter& w) {
         w.BeginObject().Key("b").Int(1).Key("a").String("x").Key("c").Bool(false).EndObject();
       },
       R"({"b":1,"a":"x","c":false})"},
      {"scalars",
       [](JsonWriter& w) {
         w.BeginArray()
             .Int(0)
             .Int(-7)
             .Int(std::numeric_limits<int64_t>::max())
             .Int(std::numeric_limits<int64_t>::min())
             .Bool(true)
             .Null()
             .String("")
             .EndArray();
       },
       R"([0,-7,9223372036854775807,-9223372036854775808,true,null,""])"},
      {"nested",
       [](JsonWriter& w) {
         w.BeginObject()
             .Key("list")
             .BeginArray()
             .BeginObject()
             .Key("k")
             .Null()
             .EndObject()
             .BeginArray()
             .EndArray()
             .EndArray()
             .Key("obj")
             .BeginObject()
             .EndObject()
             .EndObject();
       },
       R"({"list":[{"k":null},[]],"obj":{}})"},
      {"raw value",
       [](JsonWriter& w) {
         w.BeginObject().Key("a").Raw(R"({"x":[1]})").Key("b").Raw("2").EndObject();
       },
       R"({"a":{"x":[1]},"b":2})"},
      {"keys escaped", [](JsonWriter& w) { w.BeginObject().Key("<k>").Int(1).EndObject(); },
       R"({"\u003ck\u003e":1})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out;
    JsonWriter w(out);
    tc.write(w);
    // The writer is still alive here, so the whole document must be in out once the last End call
    // returns; nothing may wait for the destructor.
    EXPECT_EQ(out, tc.want);
  }
}

TEST(JsonWriterTest, IndentedDocumentsUseTabsAndOneMemberPerLine) {
  struct Case {
    const char* name;
    std::function<void(JsonWriter&)> write;
    std::string want;
  };
  // Indented form puts one space after a colon, where compact form has none, and ends without a
  // newline. A closing bracket takes the tabs of the line that opened it, so DB's members have two
  // tabs and its brace one.
  const Case cases[] = {
      {"flat",
       [](JsonWriter& w) { w.BeginObject().Key("a").Int(1).Key("b").String("x").EndObject(); },
       "{\n\t\"a\": 1,\n\t\"b\": \"x\"\n}"},
      {"nested object closes at its own indentation",
       [](JsonWriter& w) {
         w.BeginObject()
             .Key("Debug")
             .Bool(true)
             .Key("DB")
             .BeginObject()
             .Key("Host")
             .String("h")
             .Key("Port")
             .Int(1)
             .EndObject()
             .Key("Last")
             .Bool(false)
             .EndObject();
       },
       "{\n\t\"Debug\": true,\n\t\"DB\": {\n\t\t\"Host\": \"h\",\n\t\t\"Port\": 1\n\t},\n"
       "\t\"Last\": false\n}"},
      {"empty containers stay compact",
       [](JsonWriter& w) {
         w.BeginObject()
             .Key("o")
             .BeginObject()
             .EndObject()
             .Key("l")
             .BeginArray()
             .EndArray()
             .EndObject();
       },
       "{\n\t\"o\": {},\n\t\"l\": []\n}"},
      {"array elements on their own lines",
       [](JsonWriter& w) { w.BeginArray().Int(1).Int(2).EndArray(); }, "[\n\t1,\n\t2\n]"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string out;
    JsonWriter w(out, /*indent=*/true);
    tc.write(w);
    EXPECT_EQ(out, tc.want);
  }
}

}  // namespace
