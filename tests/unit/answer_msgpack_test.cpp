/*
 * Checks that an InfluxDB answer in MessagePack reaches an AnswerVisitor just as the same answer
 * in JSON does. The first group writes answers as JSON, converts them with JsonToMsgpack, runs
 * both forms through their readers and compares outcomes and recorded visits. The second group
 * builds bytes by hand with the mp helpers for what JSON can't express: integer widths, times,
 * binary, invalid UTF-8, broken or too deeply nested documents. The last group drives
 * MsgpackFraming alone, through Ends, to see where each value of a byte stream stops. Bodies are
 * mostly replayed in several piece sizes, since the result must not depend on where the input is
 * cut.
 */
#include "store/answer_msgpack.h"

#include <gtest/gtest.h>
#include <msgpuck.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "answer_test_support.h"
#include "msgpack_test_support.h"

namespace tarn::store {
namespace {

using testing::Answer;
using testing::FoldStreamed;
using testing::JsonToMsgpack;
using testing::OneSeries;
using testing::ReadMsgpackBody;
using testing::Recorder;
using testing::Said;
namespace mp = testing::mp;

// Piece sizes for feeding a body: 0 stands for the whole body at once, 1 cuts inside every header,
// length and text, 7 cuts at shifting places inside longer values, and 4096 cuts only the large
// bodies.
constexpr std::size_t kPieces[] = {0, 1, 7, 4096};

// ---------------------------------------------------------------------------------------------
// JSON answers turned into MessagePack read as the JSON reader reads them

struct JsonCase {
  // Shown through SCOPED_TRACE, so a failure inside the long table can be traced to its case.
  std::string name;
  std::vector<std::string> docs;  // the documents of a chunked answer, or the one answer
  // Where the two forms differ: what the MessagePack answer hands over (on success).
  std::vector<std::string> msgpackSeen = {};
};

// Wraps the members of one series, written as JSON without the outer braces, into a full answer
// with one statement and one series. Cases can so change order, repeat or misspell members without
// spelling out the rest.
std::string Series(const std::string& members) {
  return R"({"results":[{"statement_id":0,"series":[{)" + members + "}]}]}";
}

// Each case needs only JSON documents, because the JSON reader supplies the expected outcome and
// visits. A case gives msgpackSeen only where the visits differ between the two forms.
std::vector<JsonCase> JsonCases() {
  const std::string name = R"("name":"jobs")";
  const std::string tags = R"("tags":{"poolid":"p1"})";
  const std::string columns = R"("columns":["time","total"])";
  const std::string values = R"("values":[["t1",1],["t2",2]])";
  // Joins members with commas in the order given, which is the order in the document. That order
  // is what many cases are about: {values, name} puts the rows ahead of the name they belong to.
  auto members = [](std::initializer_list<std::string> list) {
    std::string out;
    for (const std::string& m : list) out += (out.empty() ? "" : ",") + m;
    return out;
  };
  // Fifty members with the same name, an escaped A and 4000 plain ones, so 4001 letters once
  // decoded. Together they take about 200 KB between the rows and the columns. The text ends in a
  // comma, so the next member can follow directly.
  std::string longNames;
  for (int i = 0; i < 50; ++i) longNames += "\"\\u0041" + std::string(4000, 'A') + "\":0,";
  // Here the 400 long names differ by the number at their end, which makes a series of about 1.6
  // MB whose columns come last, after the values.
  std::string manyMembers = R"({"results":[{"series":[{"values":[],)";
  for (int i = 0; i < 400; ++i)
    manyMembers += "\"" + std::string(4000, 'A') + std::to_string(i) + "\":0,";
  manyMembers += R"("columns":[]}]}]})";
  // One document of a chunked answer, marked partial unless told otherwise. The last chunk passes
  // an empty `extra` to leave the mark out.
  auto chunk = [](std::string_view rows, std::string_view extra = R"(,"partial":true)") {
    return R"({"results":[{"statement_id":0,"series":[{"name":"jobs","columns":["time","x"],)"
           R"("values":)" +
           std::string(rows) + "}]" + std::string(extra) + "}]}";
  };
  const std::string boom = R"({"results":[{"statement_id":0,"error":"boom"}]})";
  // The cells hold brackets, an escaped quote and a lone escaped backslash right before the
  // closing quote. Whoever looks for the end of a JSON document by its brackets must skip texts
  // properly, or the first chunk would seem to end elsewhere.
  const std::string firstChunk = chunk(R"([[1,"a{[\"}"],[2,"\\"]])");
  // Lines in msgpackSeen are in the Recorder's notation: "row 2:1.5=0" is a row whose cell has
  // kind 2 (number), text 1.5 and integer value 0. Cases with one document cover the shape of an
  // answer, those with several cover what carries over from one chunk to the next.
  return {
      // The answer as a whole.
      {"rows", {OneSeries(R"(["objid"])", R"([["a"]])")}},
      {"top-level error", {R"({"error":"timeout"})"}},
      {"top-level after results",
       {R"({"results":[{"statement_id":0,"error":"second"}],"error":"first"})"}},
      {"statement error after rows of an earlier statement",
       {R"({"results":[{"statement_id":0,"series":[{"columns":["objid"],"values":[["a"]]}]},)"
        R"({"statement_id":1,"error":""},{"statement_id":2,"error":"database not found"},)"
        R"({"statement_id":3,"error":"later"}]})"}},
      {"statement error before its series",
       {R"({"results":[{"error":"e","series":[{"columns":["objid"],"values":[["a"]]}]}]})"}},
      {"empty statement", {R"({"results":[{"statement_id":0,"series":[]}]})"}},
      {"null answer", {"null"}},
      {"null results, series, rows and cells",
       {R"({"results":[null,{"series":[null,{"name":"a","tags":null,"columns":["x","y"],)"
        R"("values":[null,[null],[1,2,3]]}]},{"series":null}]})"}},
      {"results of the wrong type", {R"({"results":"none"})"}},
      {"error of the wrong type", {R"({"error":1})"}},
      {"statement error of the wrong type", {R"({"results":[{"error":true}]})"}},
      {"columns of the wrong type", {OneSeries(R"(["objid",1])", "[]")}},
      {"row of the wrong type", {OneSeries(R"(["objid"])", R"(["a"])")}},
      {"series of the wrong type", {R"({"results":[{"series":[1]}]})"}},
      {"tags of the wrong type", {Series(R"("tags":["a"])")}},
      {"a tag of the wrong type", {Series(R"("tags":{"a":false})")}},
      // InfluxDB's MessagePack answers hold tags in any order, its JSON answers sorted by name:
      // they are handed over sorted.
      {"tags not sorted",
       {Series(R"("tags":{"stream":"0","location":"cloud","a":"1","location":"local"})")},
       {"series 0  {a=1;location=cloud;location=local;stream=0;} []"}},
      {"name of the wrong type", {Series(R"("name":{})")}},
      {"array answer", {"[]"}},
      // Cells as written, with the number texts InfluxDB writes.
      {"cells",
       {R"({"results":[{"statement_id":0,"series":[{"name":"jobs","tags":{"poolid":"p\u00e91",)"
        R"("x":null},"columns":["time","total"],"values":[["1970-01-01T00:00:00Z",1.5],)"
        R"([null,-7,"past"],[true,false],[{"a":1},[2]],["a\\b\"\u2028\n",12000],)"
        R"([9223372036854775807,-9223372036854775808],[9223372036854775808,1e+21],)"
        R"([1e-7,0.000001],[100,2.5]]}]}]})"}},
      // Number texts that InfluxDB never writes: the float64 read from them is written as
      // InfluxDB writes it, and "-0" is the integer 0.
      {"numbers in other forms",
       {OneSeries(R"(["a","b","c","d"])", R"([[1.50,-0,12e3,1E2],[0.0,-0.0,1e-07,100.0]])")},
       {"series 0 jobs {} [a,b,c,d,]", "row 2:1.5=0 2:0=0 2:12000=12000 2:100=100",
        "row 2:0=0 2:-0=0 2:1e-7=0 2:100=100"}},
      // Members in any order, a member given twice taking its later value.
      {"InfluxDB's order", {Series(members({name, tags, columns, values}))}},
      {"values first", {Series(members({values, name, tags, columns}))}},
      {"tags after values", {Series(members({name, columns, values, tags}))}},
      {"values between columns and name", {Series(members({columns, values, tags, name}))}},
      {"values twice", {Series(members({name, tags, columns, R"("values":[["t0",7]])", values}))}},
      {"values twice, the first not rows",
       {Series(members({R"("values":"x")", name, tags, columns, values}))}},
      {"values twice, the first null",
       {Series(members({R"("values":null)", name, tags, columns, values}))}},
      {"columns twice", {Series(members({name, tags, R"("columns":["total"])", values, columns}))}},
      {"tags twice", {Series(members({name, R"("tags":{"poolid":"p0"})", columns, values, tags}))}},
      {"tags then null tags", {Series(members({name, tags, columns, values, R"("tags":null)"}))}},
      {"name then null name", {Series(members({name, columns, values, R"("name":null)"}))}},
      {"names in other letter case",
       {Series(members(
           {R"("VALUES":[["t1",1],["t2",2]])", name, tags, R"("Columns":["time","total"])"}))}},
      {"escaped names",
       {Series(members({R"("v\u0061lues":[["t1",1],["t2",2]])", R"("n\u0061me":"jobs")",
                        R"("\u0074ags":{"poolid":"p1"})",
                        R"("columns\u0000":1,"c\u006flumns":["time","total"])"}))}},
      {"long names before the columns",
       {Series(values + "," + longNames + members({name, tags, columns}))}},
      {"many long member names", {manyMembers}},
      {"results twice",
       {R"({"results":[{"series":[{"columns":["x"],"values":[[1]]}]}],"results":)"
        R"([{"statement_id":0,"series":[{)" +
        members({name, tags, columns, values}) + "}]}]}"}},
      {"series twice",
       {R"({"results":[{"series":[{"columns":["x"],"values":[[1]]}],"statement_id":0,)"
        R"("series":[{)" +
        members({name, tags, columns, values}) + "}]}]}"}},
      {"error given twice, the later empty",
       {R"({"error":"early","results":[{"error":"e","statement_id":0,"series":[{)" +
        members({name, tags, columns, values}) + R"(}],"error":null}],"error":""})"}},
      {"a later error text replaces an earlier one",
       {R"({"error":"","results":[],"error":"late"})"}},
      {"the first statement's later text",
       {R"({"results":[{"error":"first","error":"second"},{"error":"third"}]})"}},
      {"values of the wrong type before the columns",
       {R"({"results":[{"series":[{"values":"x","columns":[]}]}]})"}},
      {"columns of the wrong type after the rows",
       {R"({"results":[{"series":[{"values":[[1]],"columns":[1]}]}]})"}},
      // Chunked answers: rows of every document, error texts folded across them.
      {"rows of every document", {firstChunk, chunk(R"([[3,"}]"]])", "")}},
      {"an error after rows", {firstChunk, boom}},
      {"the first error text counts",
       {firstChunk, boom, R"({"results":[{"statement_id":0,"error":"later"}]})"}},
      {"a top-level text wins over a statement's", {boom, R"({"error":"top"})"}},
      {"a later null error clears nothing", {boom, R"({"results":[{"error":null}]})"}},
      {"a later document of the wrong shape", {firstChunk, R"({"results":"none"})"}},
  };
}

// Uses the JSON reader as the reference: each case is read once as JSON, then once as MessagePack
// for every piece size. Error texts must match word for word too, not just success or failure.
TEST(MsgpackAnswerTest, JsonAnswersReadTheSame) {
  for (const JsonCase& c : JsonCases()) {
    SCOPED_TRACE(c.name);
    std::string json, msgpack;
    for (const std::string& doc : c.docs) {
      // JSON documents are parted by a newline, while the MessagePack ones are joined with nothing
      // between them, as each value tells its own length.
      json += (json.empty() ? "" : "\n") + doc;
      const std::optional<std::string> converted = JsonToMsgpack(doc);
      // A document that can't be converted ends the test here, since there would be nothing to
      // compare. Only 200 characters are printed because some documents run to more than a
      // megabyte.
      ASSERT_TRUE(converted.has_value()) << doc.substr(0, 200);
      msgpack += *converted;
    }
    // With `values` set the Recorder adds the integer value to number cells, so a difference in
    // value shows even where the texts agree.
    Recorder jsonSeen(/*values=*/true);
    const std::string want = Said(FoldStreamed(Answer(json), jsonSeen, 0));
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      // A fresh Recorder for each piece size, or the visits of the previous round would be counted
      // again.
      Recorder seen(/*values=*/true);
      EXPECT_EQ(ReadMsgpackBody(msgpack, seen, piece), want);
      // Visits are compared only for answers that succeed. For the others just the outcome has to
      // agree, so how many rows were handed over before the error is left open.
      if (want == "ok") {
        EXPECT_EQ(seen.seen, c.msgpackSeen.empty() ? jsonSeen.seen : c.msgpackSeen);
      }
    }
  }
}

// A visitor that refuses a row stops the reading where the JSON reader stops it.
TEST(MsgpackAnswerTest, VisitorErrorStopsTheVisits) {
  // Keeps the row first and refuses it afterwards, so the refused row is still part of the record.
  struct Refusing : Recorder {
    util::Status Row(std::span<const Cell> cells) override {
      (void)Recorder::Row(cells);
      // The record has one line for the series head and one for each row, so the third line is the
      // row [2] and the refusal falls in the middle of a series. The test on == 3 fires once: a
      // reader that ignored the error and went on would record further lines, and the comparison
      // of the two records would show them.
      if (seen.size() == 3) return util::Fail(util::Error::Plain("enough"));
      return {};
    }
  };
  const std::string json =
      R"({"results":[{"series":[{"columns":["a"],"values":[[1],[2],[3]],"name":"x"},)"
      R"({"columns":["b"],"values":[[4]]}]},{"series":[{"columns":["c"],"values":[[5]]}]}]})";
  Refusing jsonSeen, seen;
  const std::string want = Said(FoldStreamed(Answer(json), jsonSeen, 0));
  EXPECT_EQ(want, "enough");
  // The visitor's own text must come back unchanged, without the "undecodable: " that marks a body
  // that can't be read.
  EXPECT_EQ(ReadMsgpackBody(*JsonToMsgpack(json), seen, 0), want);
  EXPECT_EQ(seen.seen, jsonSeen.seen);
}

// ---------------------------------------------------------------------------------------------
// What only MessagePack can hold

// The cells of the first row of a one-column answer, as the visitor receives them.
struct CellRecorder : AnswerVisitor {
  // One line for each cell: the number of its kind, a colon and its text, then " int N" if the
  // cell is marked as an integer and " =N" with parseInt's result if it is a number. The uint16
  // 256 gives "2:256 int 256 =256", and the text "12" gives "1:12 int 12", without the last part
  // as its kind is text.
  std::vector<std::string> cells;
  util::Status Series(const SeriesHead&) override { return {}; }
  util::Status Row(std::span<const Cell> row) override {
    for (const Cell& c : row) {
      std::string line = std::to_string(int(c.kind)) + ":" + std::string(c.text);
      if (c.isInt) line += " int " + std::to_string(c.value);
      // parseInt is asked for number cells whether or not isInt is set, which shows what it makes
      // of numbers that are no int64. By the cases below, 100.0 gives 100, plain digits beyond the
      // range give the int64 maximum, and a fraction or an exponent gives 0.
      if (c.kind == Cell::Kind::kNumber) line += " =" + std::to_string(parseInt(c));
      cells.push_back(line);
    }
    return {};
  }
};

// Builds {"results":[{"series":[{"columns":[c0,c1,...],"values":[row]}]}]} with one column per
// cell. The cells are spliced in as raw bytes, so a caller can pass any encoding, even one the mp
// helpers don't produce. A cell sits inside seven containers, which the nesting cases in Failures
// count on.
std::string OneRow(const std::vector<std::string>& cells) {
  // The column count has to equal the cell count: cells beyond the columns are not handed to the
  // visitor.
  std::string columns = mp::Array(static_cast<uint32_t>(cells.size()));
  std::string row = mp::Array(static_cast<uint32_t>(cells.size()));
  for (std::size_t i = 0; i < cells.size(); ++i) {
    columns += mp::Str("c" + std::to_string(i));
    row += cells[i];
  }
  return mp::Map(1) + mp::Str("results") + mp::Array(1) + mp::Map(1) + mp::Str("series") +
         mp::Array(1) + mp::Map(2) + mp::Str("columns") + columns + mp::Str("values") +
         mp::Array(1) + row;
}

// Feeds one encoded cell at a time to the reader. In the expected lines kind 0 is null, 1 text, 2
// number, 3 true, 4 false and 5 a value that a JSON answer has no scalar for, such as NaN, binary,
// an array or a time outside the years 0 to 9999.
TEST(MsgpackAnswerTest, Cells) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // U+FFFD in UTF-8. Each byte of an invalid sequence gets one of its own: the two bytes e2 82 cut
  // short before "a" give two replacements and then "a", and a surrogate of three bytes gives
  // three.
  const std::string fffd = "\xEF\xBF\xBD";
  // Encodings with zero bytes are built with an explicit length, as a plain literal would end at
  // the first zero. The literals split in two keep a following letter such as b from being read as
  // part of the hex escape. Time(...).substr(3) drops the extension header (type byte, length,
  // type 5) and leaves the 12 bytes of seconds and nanoseconds. Nanoseconds count forward even
  // before 1970: -2 s and 500000000 ns is -1.5 s, hence 23:59:58.5.
  const struct {
    std::string name;
    std::string cell;
    std::string want;
  } cases[] = {
      {"nil", mp::Nil(), "0:"},
      {"true", mp::Bool(true), "3:"},
      {"false", mp::Bool(false), "4:"},
      {"fixint", mp::Int(7), "2:7 int 7 =7"},
      {"negative fixint", mp::Int(-32), "2:-32 int -32 =-32"},
      {"int64 limits", mp::Int(kMin),
       "2:-9223372036854775808 int " + std::to_string(kMin) + " =" + std::to_string(kMin)},
      {"uint64 at the int64 limit", mp::Uint(kMax),
       "2:9223372036854775807 int " + std::to_string(kMax) + " =" + std::to_string(kMax)},
      {"uint64 beyond int64", mp::Uint(std::numeric_limits<uint64_t>::max()),
       "2:18446744073709551615 =" + std::to_string(kMax)},
      {"int64 written long", std::string("\xd3\0\0\0\0\0\0\0\x05", 9), "2:5 int 5 =5"},
      {"int8", std::string("\xd0\xfe", 2), "2:-2 int -2 =-2"},
      {"uint16", std::string("\xcd\x01\x00", 3), "2:256 int 256 =256"},
      {"int32", std::string("\xd2\xff\xff\xff\xff", 5), "2:-1 int -1 =-1"},
      {"100.0", mp::Double(100.0), "2:100 =100"},
      {"1.5", mp::Double(1.5), "2:1.5 =0"},
      {"1e21", mp::Double(1e21), "2:1e+21 =0"},
      {"just below 1e21", mp::Double(999999999999999900000.0),
       "2:999999999999999900000 =" + std::to_string(kMax)},
      {"1e-7", mp::Double(1e-7), "2:1e-7 =0"},
      {"-1e-7", mp::Double(-1e-7), "2:-1e-7 =0"},
      {"0.000001", mp::Double(0.000001), "2:0.000001 =0"},
      {"123456789012345680000.0", mp::Double(123456789012345680000.0),
       "2:123456789012345680000 =" + std::to_string(kMax)},
      {"-0.0", mp::Double(-0.0), "2:-0 =0"},
      {"0.0", mp::Double(0.0), "2:0 =0"},
      {"5e-324", mp::Double(5e-324), "2:5e-324 =0"},
      {"largest float64", mp::Double(1.7976931348623157e308), "2:1.7976931348623157e+308 =0"},
      {"1e100", mp::Double(1e100), "2:1e+100 =0"},
      {"float32 read as float64", mp::Float(0.1f), "2:0.10000000149011612 =0"},
      {"NaN", mp::Double(std::nan("")), "5:"},
      {"infinity", mp::Double(-INFINITY), "5:"},
      {"text", mp::Str("cloud"), "1:cloud"},
      {"empty text", mp::Str(""), "1:"},
      {"integer text", mp::Str("12"), "1:12 int 12"},
      {"text with a plus", mp::Str("+5"), "1:+5"},
      {"long text", mp::Str(std::string(70000, 'x')), "1:" + std::string(70000, 'x')},
      {"UTF-8 text", mp::Str("p\xC3\xA9\xE2\x80\xA8"), "1:p\xC3\xA9\xE2\x80\xA8"},
      {"invalid byte",
       mp::Str("a\xff"
               "b"),
       "1:a" + fffd + "b"},
      {"sequence cut short",
       mp::Str("\xe2\x82"
               "a"),
       "1:" + fffd + fffd + "a"},
      {"surrogate", mp::Str("\xed\xa0\x80"), "1:" + fffd + fffd + fffd},
      {"overlong", mp::Str("\xc0\x80"), "1:" + fffd + fffd},
      {"beyond U+10FFFF", mp::Str("\xf4\x90\x80\x80"), "1:" + fffd + fffd + fffd + fffd},
      // InfluxDB's times (asked without epoch), as its JSON answer writes them.
      {"time", mp::Time(1000000000, 0), "1:2001-09-09T01:46:40Z"},
      {"time with half a second", mp::Time(0, 500000000), "1:1970-01-01T00:00:00.5Z"},
      {"time with nanoseconds", mp::Time(0, 123456789), "1:1970-01-01T00:00:00.123456789Z"},
      {"time with hundredths", mp::Time(1700000000, 120000000), "1:2023-11-14T22:13:20.12Z"},
      {"time before 1970", mp::Time(-2, 500000000), "1:1969-12-31T23:59:58.5Z"},
      {"the last nanosecond before 1970", mp::Time(-1, 999999999),
       "1:1969-12-31T23:59:59.999999999Z"},
      {"InfluxDB's earliest time", mp::Time(-9223372037, 145224194),
       "1:1677-09-21T00:12:43.145224194Z"},
      {"InfluxDB's latest time", mp::Time(9223372036, 854775806),
       "1:2262-04-11T23:47:16.854775806Z"},
      {"a leap day", mp::Time(951782400, 0), "1:2000-02-29T00:00:00Z"},
      {"the first time of year 0", mp::Time(-62167219200, 0), "1:0000-01-01T00:00:00Z"},
      {"the last time of year 9999", mp::Time(253402300799, 999999999),
       "1:9999-12-31T23:59:59.999999999Z"},
      {"time in a 16-bit extension",
       std::string("\xc8\x00\x0c\x05", 4) + mp::Time(0, 500000000).substr(3),
       "1:1970-01-01T00:00:00.5Z"},
      {"time in a 32-bit extension",
       std::string("\xc9\x00\x00\x00\x0c\x05", 6) + mp::Time(0, 500000000).substr(3),
       "1:1970-01-01T00:00:00.5Z"},
      // No time a JSON answer can hold.
      {"a year past 9999", mp::Time(253402300800, 0), "5:"},
      {"a year before 0", mp::Time(-62167219201, 0), "5:"},
      {"the lowest seconds", mp::Time(std::numeric_limits<int64_t>::min(), 0), "5:"},
      {"nanoseconds of a whole second", mp::Time(0, 1000000000), "5:"},
      {"another type of 12 bytes", mp::Ext(6, mp::Time(0, 0).substr(3)), "5:"},
      {"type 5 of 8 bytes", std::string("\xd7\x05", 2) + std::string(8, '\0'), "5:"},
      {"binary", mp::Bin("\x01\x02"), "5:"},
      {"extension", mp::Ext(5, "abc"), "5:"},
      {"fixext", std::string("\xd4\x01\x02", 3), "5:"},
      {"array", mp::Array(2) + mp::Int(1) + mp::Array(0), "5:"},
      {"map", mp::Map(1) + mp::Str("a") + mp::Int(1), "5:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CellRecorder r;
    MsgpackAnswerReader reader(r);
    // The integer after the cell makes the reader step over the cell's bytes to reach it. A wrong
    // length for the cell would derail the rest of the document, which is why two cells are
    // demanded below.
    const std::string doc = OneRow({c.cell, mp::Int(1)});
    auto st = reader.Read(doc);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_EQ(r.cells.size(), 2u);
    EXPECT_EQ(r.cells[0], c.want);
  }
}

// Times in every column of every row: each is handed over with its own text.
TEST(MsgpackAnswerTest, TimesOfARow) {
  // The first row holds two times. If both were written into one shared buffer, the row would show
  // the same text twice. The second row mixes a time with a plain text, and its 10 ns need eight
  // decimals: .00000001.
  const std::string doc = mp::Map(1) + mp::Str("results") + mp::Array(1) + mp::Map(1) +
                          mp::Str("series") + mp::Array(1) + mp::Map(2) + mp::Str("columns") +
                          mp::Array(2) + mp::Str("time") + mp::Str("last") + mp::Str("values") +
                          mp::Array(2) + mp::Array(2) + mp::Time(-2, 500000000) + mp::Time(1, 0) +
                          mp::Array(2) + mp::Time(0, 10) + mp::Str("x");
  Recorder r;
  MsgpackAnswerReader reader(r);
  ASSERT_TRUE(reader.Read(doc).has_value());
  EXPECT_EQ(r.seen, (std::vector<std::string>{"series 0  {} [time,last,]",
                                              "row 1:1969-12-31T23:59:58.5Z 1:1970-01-01T00:00:01Z",
                                              "row 1:1970-01-01T00:00:00.00000001Z 1:x"}));
}

// Texts that are not UTF-8, several in one row and in the head, each get their own replacement.
TEST(MsgpackAnswerTest, TextsReplacedAtOnce) {
  // Every invalid text has a different bad byte and a different letter, so a replacement that
  // ended up at the wrong text would be seen. The row has three cells for two columns, and the
  // third, "z", is left out of the visit.
  const std::string doc =
      mp::Map(1) + mp::Str("results") + mp::Array(1) + mp::Map(1) + mp::Str("series") +
      mp::Array(1) + mp::Map(4) + mp::Str("name") + mp::Str("n\xff") + mp::Str("tags") +
      mp::Map(2) + mp::Str("k\xfe") + mp::Str("v\xfd") + mp::Str("ok") + mp::Str("fine") +
      mp::Str("columns") + mp::Array(2) + mp::Str("a\xfc") + mp::Str("b") + mp::Str("values") +
      mp::Array(1) + mp::Array(3) + mp::Str("x\xff") + mp::Str("y\xfe") + mp::Str("z\xfd");
  Recorder r;
  MsgpackAnswerReader reader(r);
  ASSERT_TRUE(reader.Read(doc).has_value());
  const std::string f = "\xEF\xBF\xBD";
  EXPECT_EQ(r.seen, (std::vector<std::string>{
                        "series 0 n" + f + " {k" + f + "=v" + f + ";ok=fine;} [a" + f + ",b,]",
                        "row 1:x" + f + " 1:y" + f}));
}

// Documents that are no answer, or not MessagePack, and chunked answers that fail later.
TEST(MsgpackAnswerTest, Failures) {
  const std::string rows = OneRow({mp::Int(1), mp::Str("a")});
  const std::string statementError = mp::Map(1) + mp::Str("results") + mp::Array(1) + mp::Map(2) +
                                     mp::Str("statement_id") + mp::Int(0) + mp::Str("error") +
                                     mp::Str("boom");
  // The cell starts at byte 41 of the document, inside seven containers. Each one-element array
  // takes one byte, so the arrays at bytes 41 to 97 reach level 64 and the one at byte 98 would be
  // level 65.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += mp::Array(1);
  deep += mp::Nil();
  std::string deepest;  // 64 levels in all: the root, results, a result, series, ...
  // 57 arrays and the seven containers around the cell make 64. The nil inside adds no level, as
  // it is no container.
  for (int i = 0; i < 57; ++i) deepest += mp::Array(1);
  deepest += mp::Nil();
  // Put before errors about the body itself when it is read through ReadMsgpackBody. Errors
  // reported by a statement read "query failed: " instead, and the reader's own messages, checked
  // at the end of this test, carry no such prefix.
  const std::string undecodable = "undecodable: ";
  // A case without `seen` checks the outcome alone, so an empty list does not claim that nothing
  // was visited.
  const struct {
    std::string name;
    std::string body;
    std::string outcome;
    std::vector<std::string> seen = {};  // checked when not empty
  } cases[] = {
      {"empty body", "", undecodable + "empty body"},
      {"truncated", rows.substr(0, rows.size() - 1),
       undecodable + "truncated MessagePack value at byte " + std::to_string(rows.size() - 1)},
      {"a length beyond the document",
       mp::Map(1) + mp::Str("error") +
           "\xdb\xff\xff\xff\xff"
           "abc",
       undecodable + "truncated MessagePack value at byte 15"},
      {"a type byte MessagePack never uses", mp::Map(1) + mp::Str("error") + "\xc1",
       undecodable + "invalid MessagePack type byte 0xc1 at byte 7"},
      {"a map where an array belongs", mp::Map(1) + mp::Str("results") + mp::Map(0),
       undecodable + "results: expected an array, got object"},
      {"binary results", mp::Map(1) + mp::Str("results") + mp::Bin("x"),
       undecodable + "results: expected an array, got binary"},
      {"extension rows",
       mp::Map(1) + mp::Str("results") + mp::Array(1) + mp::Map(1) + mp::Str("series") +
           mp::Array(1) + mp::Map(1) + mp::Str("values") + mp::Ext(1, "x"),
       undecodable + "series.values: expected an array, got extension"},
      {"a text answer", mp::Str("{}"), undecodable + "answer: expected an object, got string"},
      {"a statement error in a later document", rows + rows + statementError, "query failed: boom"},
      // Anything but a document after the first one: the body is read whole, as one document.
      {"no document after the first", rows + mp::Array(2) + "\xc1",
       undecodable + "unexpected data after the answer at byte " + std::to_string(rows.size())},
      {"a later document not MessagePack", rows + rows + mp::Map(1) + "\xc1",
       undecodable + "invalid MessagePack type byte 0xc1 at byte 1"},
      {"a later document cut short", rows + rows.substr(0, 20),
       undecodable + "truncated MessagePack value at byte 20"},
      {"nested too deep in a cell", OneRow({deep}),
       undecodable + "MessagePack value nested deeper than 64 levels at byte 98"},
      {"nested as deep as allowed", OneRow({deepest}), "ok"},
      {"names that are no texts skipped",
       mp::Map(2) + mp::Int(1) + mp::Str("x") + mp::Str("results") + mp::Array(1) + mp::Map(1) +
           mp::Str("series") + mp::Array(1) + mp::Map(2) + mp::Str("tags") + mp::Map(2) +
           mp::Nil() + mp::Int(3) + mp::Str("k") + mp::Str("v") + mp::Bool(true) + mp::Array(0),
       "ok",
       {"series 0  {k=v;} []"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      Recorder r;
      EXPECT_EQ(ReadMsgpackBody(c.body, r, piece), c.outcome);
      if (!c.seen.empty()) {
        EXPECT_EQ(r.seen, c.seen);
      }
    }
  }
  // One document given to the reader with more after it, or nothing.
  Recorder r;
  MsgpackAnswerReader reader(r);
  auto after = reader.Read(rows + mp::Nil());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(),
            "unexpected data after the answer at byte " + std::to_string(rows.size()));
  // The same reader is used again after its failure, and must report the new input rather than the
  // earlier error.
  auto empty = reader.Read("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "empty MessagePack document");
  // The rows ahead of the stray nil were complete, yet none was handed over: the surplus is found
  // before the first visit.
  EXPECT_TRUE(r.seen.empty());
}

// ---------------------------------------------------------------------------------------------
// Framing

// The ends found when the bytes of `body` arrive in pieces of `piece` bytes (0: whole), each end
// counted from the start of the body; a failure as its text.
std::vector<std::string> Ends(std::string_view body, std::size_t piece) {
  // Plays the part of a caller that receives a body bit by bit. The framing object lives across
  // the pieces and remembers how far the unfinished value has been scanned, so bytes it has seen
  // must stay in the buffer until an end is found.
  MsgpackFraming framing;
  std::vector<std::string> ends;
  std::string buffer;
  std::size_t dropped = 0;
  if (piece == 0) piece = std::max<std::size_t>(body.size(), 1);
  for (std::size_t at = 0; at < body.size(); at += piece) {
    buffer += body.substr(at, piece);
    // A piece can hold several values, so Next is asked again until it finds no further end.
    while (const std::optional<std::size_t> end = framing.Next(buffer)) {
      dropped += *end;
      ends.push_back(std::to_string(dropped));
      // Next counts from the front of the buffer, so a finished value has to be removed before the
      // next call. `dropped` adds up the removed bytes: values of 3 and 5 bytes are listed as "3"
      // and "8".
      buffer.erase(0, *end);
    }
    // Checked after the loop, so ends found before the failure stay in the list. The offset in the
    // failure text counts from the start of the broken value, not of the body.
    if (framing.Failed()) {
      ends.push_back(framing.Failure());
      break;
    }
  }
  return ends;
}

// Strings values of many encodings together and expects an end after each one for all piece sizes.
// With one-byte pieces, each header and length arrives split.
TEST(MsgpackFramingTest, PiecesFindTheSameEnds) {
  std::string nested;
  // 64 arrays inside each other, the innermost empty: the deepest nesting that is accepted.
  for (int i = 0; i < 64; ++i) nested += mp::Array(i == 63 ? 0 : 1);
  // Mixes lengths that need 8, 16 and 32 bits, fixed-size extensions, empty containers and the
  // long header forms used for small counts, such as a 16-bit array of two elements. Each entry
  // must be exactly one value, or the ends computed below would be wrong.
  const std::vector<std::string> values = {
      OneRow({mp::Int(1000000000000000000), mp::Str("cloud"), mp::Double(2.5), mp::Nil()}),
      mp::Int(0),
      mp::Str(std::string(70000, 's')),
      mp::Bin(std::string(300, 'b')),
      mp::Array(3) + mp::Map(0) + mp::Ext(3, std::string(200, 'e')) + std::string("\xd8\x01", 2) +
          std::string(16, 'x'),
      mp::Map(2) + mp::Str("a") + mp::Uint(~uint64_t{0}) + mp::Float(1.0f) + mp::Array(0),
      std::string("\xdc\x00\x02\xc0\xc3", 5),
      std::string("\xdf\x00\x00\x00\x01\xa0\xc2", 7),
      nested,
  };
  std::string body;
  std::vector<std::string> want;
  for (const std::string& v : values) {
    body += v;
    want.push_back(std::to_string(body.size()));
    // msgpuck's own check finds the same end.
    const char* p = v.data();
    // mp_check returns 0 for a well-formed value and moves p past it. This confirms that the
    // hand-written bytes are one whole value before they are used to judge the framing.
    ASSERT_EQ(mp_check(&p, v.data() + v.size()), 0);
    EXPECT_EQ(p, v.data() + v.size());
  }
  for (std::size_t piece : kPieces) {
    SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
    EXPECT_EQ(Ends(body, piece), want);
  }
}

TEST(MsgpackFramingTest, FailuresAndLongClaims) {
  std::string tooDeep;
  // 64 arrays of one element around an empty one. The empty array counts as level 65 although it
  // holds nothing, and as every header is one byte it stands at byte 64.
  for (int i = 0; i < 65; ++i) tooDeep += mp::Array(0 + (i < 64 ? 1 : 0));
  // An empty `ends` means neither an end nor a failure, since Ends would list the text of a
  // failure. In the first case the nil ends at 1, and the bad byte is then at byte 2 of the array
  // that follows, though at byte 3 of the body. A map of 2^32 - 1 entries stands for twice as many
  // values, more than 32 bits can count.
  const struct {
    std::string name;
    std::string body;
    std::vector<std::string> ends;
  } cases[] = {
      {"0xc1 after a value",
       mp::Nil() + mp::Array(2) + mp::Int(1) + "\xc1",
       {"1", "invalid MessagePack type byte 0xc1 at byte 2"}},
      {"65 levels", tooDeep, {"MessagePack value nested deeper than 64 levels at byte 64"}},
      // Lengths and counts up to 2^32 - 1 wait for their bytes; nothing is wrong yet.
      {"a text of 4 GiB", "\xdb\xff\xff\xff\xff" + std::string(100, 'x'), {}},
      {"an array of 2^32 - 1", "\xdd\xff\xff\xff\xff" + std::string(100, '\x01'), {}},
      {"a map of 2^32 - 1", "\xdf\xff\xff\xff\xff" + std::string(100, '\x01'), {}},
      {"an extension of 4 GiB", "\xc9\xff\xff\xff\xff\x01" + std::string(100, 'x'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : kPieces) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      EXPECT_EQ(Ends(c.body, piece), c.ends);
    }
  }
  // Reset forgets a failure and a value under way.
  MsgpackFraming framing;
  // 0x92 opens an array of two elements, and 0xc1 in place of the first one is an error.
  EXPECT_FALSE(framing.Next("\x92\xc1").has_value());
  EXPECT_TRUE(framing.Failed());
  framing.Reset();
  // The same array with one of its two elements is merely unfinished: no end, but no failure
  // either.
  EXPECT_FALSE(framing.Next("\x92\x01").has_value());
  EXPECT_FALSE(framing.Failed());
  framing.Reset();
  // After the reset the buffer is a new value: the integer 1 ends at byte 1, and the 2 behind it
  // is left for a later call. The array that was still waiting for its second element must play no
  // part.
  EXPECT_EQ(framing.Next("\x01\x02"), std::optional<std::size_t>(1));
}

}  // namespace
}  // namespace tarn::store
