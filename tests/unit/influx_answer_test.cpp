/*
 * Checks how an InfluxDB answer is turned into series and rows, or into one error message. Each
 * case builds a response from a body, a status and a content type, folds it through the shared
 * helpers, and compares either the message or the text lines a Recorder collected. The
 * InfluxAnswerTest cases fold a whole body; the stream tests feed a run of documents in pieces of
 * several sizes, as JSON and as MessagePack. Expected parser errors are mostly taken from simdjson
 * itself, so they follow the library's wording.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <vector>

#include "answer_test_support.h"
#include "msgpack_test_support.h"
#include "store/influx_query.h"

namespace tarn::store {
namespace {

using testing::Answer;
using testing::Fold;
using testing::FoldStreamed;
using testing::JsonToMsgpack;
using testing::OneSeries;
using testing::Outcome;
using testing::Recorder;

// ---------------------------------------------------------------------------------------------
// The answer as a whole: folding of error texts and the failures before decoding

TEST(InfluxAnswerTest, Answers) {
  struct Case {
    std::string name;
    db::InfluxResponse answer;
    std::string message;  // empty: success
    // Narrows the forms the case is folded in. kJsonOnly goes with bodies whose fault lies in the
    // JSON text, such as a cut array or the number 01, which has no MessagePack counterpart.
    testing::Forms forms;
  };
  const std::string rows = OneSeries(R"(["objid"])", R"([["a"]])");
  std::vector<Case> cases;
  auto add = [&cases](std::string name, db::InfluxResponse answer, std::string message,
                      testing::Forms forms = {}) {
    cases.push_back({std::move(name), std::move(answer), std::move(message), forms});
  };
  add("rows", Answer(rows), "");
  add("charset parameter", Answer(rows, 200, "Application/JSON; charset=utf-8"), "");
  add("top-level error", Answer(R"({"error":"timeout"})"), "query failed: timeout");
  // The top-level text is preferred wherever it stands: here the statement's error comes first in
  // the body and still loses.
  add("top-level after results",
      Answer(R"({"results":[{"statement_id":0,"error":"second"}],"error":"first"})"),
      "query failed: first");
  // An empty error text counts as none, so statement 1 is passed over and statement 2 supplies the
  // message; statement 3 comes too late. The rows of statement 0 do not turn the answer into a
  // success.
  add("statement error after rows of an earlier statement",
      Answer(R"({"results":[{"statement_id":0,"series":[{"columns":["objid"],"values":[["a"]]}]},)"
             R"({"statement_id":1,"error":""},{"statement_id":2,"error":"database not found"},)"
             R"({"statement_id":3,"error":"later"}]})"),
      "query failed: database not found");
  add("statement error before its series",
      Answer(R"({"results":[{"error":"e","series":[{"columns":["objid"],"values":[["a"]]}]}]})"),
      "query failed: e");
  // An error text in the body takes precedence over the status code. With no text, or with an
  // empty body, the status itself becomes the failure, as the next two cases show.
  add("error text with a non-200 status", Answer(R"({"error":"bad query"})", 400),
      "query failed: bad query");
  add("non-200 without error text", Answer(R"({"results":[]})", 404),
      "execute influxdb query: received status code 404 from server");
  add("non-200 empty body", Answer("", 403),
      "execute influxdb query: received status code 403 from server");
  add("500 from InfluxDB itself", Answer(R"({"error":"engine failed"})", 500),
      "query failed: engine failed");
  // The final false marks an answer that does not come from InfluxDB itself. That is checked
  // before the content type: this text/html body gives the downstream message, not the one about
  // expected json.
  add("intermediary 502", Answer("<h1>Bad Gateway</h1>\n", 502, "text/html", false),
      "execute influxdb query: received status code 502 from downstream server, with response "
      "body: \"<h1>Bad Gateway</h1>\\n\"");
  add("intermediary 503 without body", Answer("", 503, "application/json", false),
      "execute influxdb query: received status code 503 from downstream server");
  // The content type is named without its charset parameter, and bytes that do not print are shown
  // as \x01 and \xff.
  add("not json", Answer("<html>\x01\xff</html>", 200, "text/html; charset=utf-8"),
      "execute influxdb query: expected json response, got \"text/html\", with status: 200 and "
      "response body: \"<html>\\x01\\xff</html>\"");
  add("no content type", Answer("{}", 200, ""),
      "execute influxdb query: expected json response, got \"\", with status: 200 and "
      "response body: \"{}\"");
  // The content type is checked before the status: this 401 reports the unexpected type, where the
  // empty 403 above reports its code.
  add("not json, empty", Answer("", 401, "text/plain"),
      "execute influxdb query: expected json response, got empty body, with status: 401");
  // At most 1024 bytes of the body are quoted, so 2000 bytes of x leave 1024 in the message.
  add("not json, long", Answer(std::string(2000, 'x'), 200, "text/plain"),
      "execute influxdb query: expected json response, got \"text/plain\", with status: 200 and "
      "response body: \"" +
          std::string(1024, 'x') + "\"");
  add("empty 200", Answer(""),
      "execute influxdb query: unable to decode json: received status code 200 err: empty body");
  add("truncated", Answer(R"({"results":[{"statement_id":0,"series":[)"),
      "execute influxdb query: unable to decode json: received status code 200 err: " +
          std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
      testing::kJsonOnly);
  // Text that cannot be decoded outranks the status message: the 404 above, with readable JSON and
  // no error text, reports its code instead.
  add("broken 404", Answer("{", 404),
      "execute influxdb query: unable to decode json: received status code 404 err: " +
          std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
      testing::kJsonOnly);
  // From here on some bodies are valid JSON with a member of the wrong type. The message then
  // names the member, what was expected and what was found; an object is not accepted in place of
  // an array, even when empty.
  add("results of the wrong type", Answer(R"({"results":"none"})"),
      "execute influxdb query: unable to decode json: received status code 200 err: results: "
      "expected an array, got string");
  add("results as an object", Answer(R"({"results":{}})"),
      "execute influxdb query: unable to decode json: received status code 200 err: results: "
      "expected an array, got object");
  add("error of the wrong type", Answer(R"({"error":1})"),
      "execute influxdb query: unable to decode json: received status code 200 err: error: "
      "expected a string, got number");
  add("columns of the wrong type", Answer(OneSeries(R"(["objid",1])", "[]")),
      "execute influxdb query: unable to decode json: received status code 200 err: "
      "series.columns: expected strings, got number");
  add("row of the wrong type", Answer(OneSeries(R"(["objid"])", R"(["a"])")),
      "execute influxdb query: unable to decode json: received status code 200 err: "
      "series.values: expected arrays, got string");
  add("bad number", Answer(OneSeries(R"(["size"])", "[[01]]")),
      "execute influxdb query: unable to decode json: received status code 200 err: " +
          std::string(simdjson::error_message(simdjson::NUMBER_ERROR)),
      testing::kJsonOnly);
  add("bad literal", Answer(OneSeries(R"(["size"])", "[[nul]]")),
      "execute influxdb query: unable to decode json: received status code 200 err: " +
          std::string(simdjson::error_message(simdjson::N_ATOM_ERROR)),
      testing::kJsonOnly);
  add("array answer", Answer("[]"),
      "execute influxdb query: unable to decode json: received status code 200 err: answer: "
      "expected an object, got array");
  add("data after the answer", Answer(R"({"results":[]} 1)"),
      "execute influxdb query: unable to decode json: received status code 200 err: " +
          std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
      testing::kJsonOnly);
  // The reference is not const because each answer is moved into Fold, so a case can be folded
  // only once.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    auto got = Fold(std::move(c.answer), recorder, c.forms);
    if (c.message.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

// What the usage report relies on: series tags, and cells as kind plus exact text.
TEST(InfluxAnswerTest, SeriesHeadsAndCellsAsWritten) {
  // A null tag becomes an empty text. The row with three cells for two columns loses its third.
  // Objects and arrays are handed over as a kind without text. 9223372036854775808 is one more
  // than a signed 64-bit integer holds and stays exact because numbers are kept as written.
  const std::string body = R"({"results":[
    {"statement_id":0,"series":[
      {"name":"jobs","tags":{"poolid":"p\u00e91","x":null},"columns":["time","total"],
       "values":[["1970-01-01T00:00:00Z",1.50],[null,-0,"past"],[true,false],[{"a":1},[2]],["a\\b",12e3]]},
      {"name":"jobs","tags":{"poolid":""},"columns":["time","total"],"values":[]}]},
    {"statement_id":1,"series":[{"name":"other","columns":["total"],"values":[[9223372036854775808]]}]}
  ]})";
  Recorder r;
  // "1.50", "-0" and "12e3": MessagePack holds 1.5, 0 and 12000.
  auto st = Fold(Answer(body), r, testing::kNumberTexts);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  // In a row, the digit is the kind and the rest the text: 0 null, 1 string, 2 number, 3 true, 4
  // false, 5 object or array. A series without rows still produces its head. The first literal is
  // split after \xA9 because a hex escape takes in the hex digits that follow, so the 1 would
  // become part of it.
  const std::vector<std::string> want = {
      "series 0 jobs {poolid=p\xC3\xA9"
      "1;x=;} [time,total,]",
      "row 1:1970-01-01T00:00:00Z 2:1.50",
      "row 0: 2:-0",
      "row 3: 4:",
      "row 5: 5:",
      "row 1:a\\b 2:12e3",
      "series 0 jobs {poolid=;} [time,total,]",
      "series 1 other {} [total,]",
      "row 2:9223372036854775808",
  };
  EXPECT_EQ(r.seen, want);
}

// Members in any order, a member given twice taking its later value: every shape of the same
// series is handed over as InfluxDB's own order is, each row once.
TEST(InfluxAnswerTest, MemberOrder) {
  // Answers that ran past the reader's string buffer: rows before columns, and member names
  // making up most of the answer (the second as a large answer, read by the other parser).
  const std::string overrun = R"({"results":[{"series":[{"values":[],")" + std::string(310, 'A') +
                              R"(":0,"columns":[]}]}]})";
  // Pins the length, 37 + 310 + 21 bytes, because the case depends on how much of the answer the
  // member name fills; an edit to the literal would otherwise quietly change what is tested.
  ASSERT_EQ(overrun.size(), 368u);
  std::string bigOverrun = R"({"results":[{"series":[{"values":[],)";
  // 400 names of about 4000 characters make some 1.6 MB. The number at the end keeps the names
  // distinct.
  for (int i = 0; i < 400; ++i)
    bigOverrun += "\"" + std::string(4000, 'A') + std::to_string(i) + "\":0,";
  bigOverrun += R"("columns":[]}]}]})";
  for (const std::string* body : {&overrun, static_cast<const std::string*>(&bigOverrun)}) {
    Recorder r;
    auto st = Fold(Answer(*body), r);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // The two blanks surround an empty name: the series has neither name nor tags, and its empty
    // column list still gives a head.
    EXPECT_EQ(r.seen, (std::vector<std::string>{"series 0  {} []"}));
  }

  const std::string name = R"("name":"jobs")";
  const std::string tags = R"("tags":{"poolid":"p1"})";
  const std::string columns = R"("columns":["time","total"])";
  const std::string values = R"("values":[["t1",1],["t2",2]])";
  auto answer = [](const std::string& series) {
    return R"({"results":[{"statement_id":0,"series":[{)" + series + "}]}]}";
  };
  auto members = [](std::initializer_list<std::string> list) {
    std::string out;
    for (const std::string& m : list) out += (out.empty() ? "" : ",") + m;
    return out;
  };
  // Shared by all the cases below: the head comes first, with name, tags and columns complete,
  // then each row once. Rows met before the columns or tags therefore cannot be handed over as
  // they are read.
  const std::vector<std::string> want = {
      "series 0 jobs {poolid=p1;} [time,total,]",
      "row 1:t1 2:1",
      "row 1:t2 2:2",
  };
  const std::string longName(4000, 'A');
  std::string manyLongNames;
  // Each name begins with A written as an escape, so it cannot be compared as plain bytes. The 50
  // names, about 200 KB together, stand between the values and the columns in the case that uses
  // them.
  for (int i = 0; i < 50; ++i)
    manyLongNames += "\"\\u0041" + longName + std::to_string(i) + "\":0,";
  struct Case {
    std::string name;
    std::string body;
  };
  const Case cases[] = {
      {"InfluxDB's order", answer(members({name, tags, columns, values}))},
      {"values first", answer(members({values, name, tags, columns}))},
      {"tags after values", answer(members({name, columns, values, tags}))},
      {"values between columns and name", answer(members({columns, values, tags, name}))},
      {"values twice", answer(members({name, tags, columns, R"("values":[["t0",7]])", values}))},
      {"values twice, the first not rows",
       answer(members({R"("values":"x")", name, tags, columns, values}))},
      {"values twice, the first null",
       answer(members({R"("values":null)", name, tags, columns, values}))},
      {"columns twice", answer(members({name, tags, R"("columns":["total"])", values, columns}))},
      {"tags twice", answer(members({name, R"("tags":{"poolid":"p0"})", columns, values, tags}))},
      {"names in other letter case", answer(members({R"("VALUES":[["t1",1],["t2",2]])", name, tags,
                                                     R"("Columns":["time","total"])"}))},
      {"escaped names", answer(members({R"("v\u0061lues":[["t1",1],["t2",2]])",
                                        R"("n\u0061me":"jobs")", R"("\u0074ags":{"poolid":"p1"})",
                                        R"("columns\u0000":1,"c\u006flumns":["time","total"])"}))},
      {"long escaped names before the columns",
       answer(values + "," + manyLongNames + members({name, tags, columns}))},
      {"results twice", R"({"results":[{"series":[{"columns":["x"],"values":[[1]]}]}],"results":)"
                        R"([{"statement_id":0,"series":[{)" +
                            members({name, tags, columns, values}) + "}]}]}"},
      {"series twice",
       R"({"results":[{"series":[{"columns":["x"],"values":[[1]]}],"statement_id":0,)"
       R"("series":[{)" +
           members({name, tags, columns, values}) + "}]}]}"},
      {"error given twice, the later empty",
       R"({"error":"early","results":[{"error":"e","statement_id":0,"series":[{)" +
           members({name, tags, columns, values}) + R"(}],"error":null}],"error":""})"},
  };
  for (const Case& c : cases) {
    // Cut to 300 characters, since the body with the long names would flood the output.
    SCOPED_TRACE(c.name + ": " + c.body.substr(0, 300));
    Recorder r;
    auto st = Fold(Answer(c.body), r);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(r.seen, want);
  }

  // A later error text replaces an earlier one; the first statement's error still wins over a
  // later statement's.
  const struct {
    // In the second body the statement's own later text replaces its first, while the next
    // statement's text is ignored. The last two put values before columns and check that the wrong
    // type is still reported under the right member.
    std::string body;
    std::string message;
  } failures[] = {
      {R"({"error":"","results":[],"error":"late"})", "query failed: late"},
      {R"({"results":[{"error":"first","error":"second"},{"error":"third"}]})",
       "query failed: second"},
      {R"({"results":[{"series":[{"values":"x","columns":[]}]}]})",
       "execute influxdb query: unable to decode json: received status code 200 err: "
       "series.values: expected an array, got string"},
      {R"({"results":[{"series":[{"values":[[1]],"columns":[1]}]}]})",
       "execute influxdb query: unable to decode json: received status code 200 err: "
       "series.columns: expected strings, got number"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.body);
    Recorder fr;
    auto got = Fold(Answer(f.body), fr);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), f.message);
  }
}

// A chunked answer is a run of documents: rows come from each in order, error texts fold across
// them, and a document that fails fails the whole answer, whatever came before it.
TEST(InfluxAnswerStreamTest, ChunkedAnswers) {
  // Builds one document of a chunked answer, ended by a newline. The default extra marks it as
  // partial; the last document of a run is built with an empty extra.
  auto doc = [](std::string_view rows, std::string_view extra = R"(,"partial":true)") {
    return R"({"results":[{"statement_id":0,"series":[{"name":"jobs","columns":["time","x"],)"
           R"("values":)" +
           std::string(rows) + "}]" + std::string(extra) + "}]}\n";
  };
  // The strings hold braces, brackets, an escaped quote and a backslash, so counting brackets
  // without regard to strings would put the end of a document in the wrong place.
  const std::string first = doc(R"([[1,"a{[\"}"],[2,"\\"]])");
  const std::string last = doc(R"([[3,"}]"]])", "");
  // Each document repeats the series head and it is handed over again, so a receiver sees two
  // heads for one series.
  const std::vector<std::string> rows = {"series 0 jobs {} [time,x,]", "row 2:1 1:a{[\"}",
                                         "row 2:2 1:\\", "series 0 jobs {} [time,x,]",
                                         "row 2:3 1:}]"};
  const std::string statementError = R"({"results":[{"statement_id":0,"error":"boom"}]})"
                                     "\n";
  struct Case {
    std::string name;
    std::string body;
    std::string outcome;
    std::vector<std::string> seen;  // checked on success only
  };
  const std::string undecodable =
      "execute influxdb query: unable to decode json: received status "
      "code 200 err: ";
  // As InfluxDB writes them: no blanks, no escapes.
  const std::string compact = doc(R"([[1,"a{["],[2,"b"]])");
  const std::string compactLast = doc(R"([[3,null]])", "");
  const std::vector<std::string> compactRows = {"series 0 jobs {} [time,x,]", "row 2:1 1:a{[",
                                                "row 2:2 1:b", "series 0 jobs {} [time,x,]",
                                                "row 2:3 0:"};
  // Newlines do not decide where a document ends: they may be missing, repeated or inside one. A
  // later null error clears nothing here, unlike a repeated member within one document. The cut
  // cases keep 30 or 40 bytes of the second document and fail the whole answer, though the first
  // was complete.
  const Case cases[] = {
      {"compact documents", compact + compactLast, "ok", compactRows},
      {"compact documents without a newline between them",
       compact.substr(0, compact.size() - 1) + compactLast, "ok", compactRows},
      {"compact documents, the last without a newline",
       compact + compactLast.substr(0, compactLast.size() - 1), "ok", compactRows},
      {"compact, then pretty-printed",
       compact +
           "{\n\"results\": [{\"series\": [{\"name\": \"jobs\", \"columns\": [\"time\", \"x\"],\n"
           "\"values\": [[3, null]]}]}]}\n",
       "ok", compactRows},
      {"compact, cut short",
       compact + compactLast.substr(0, 30),
       undecodable + std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
       {}},
      {"rows of every document in order", first + last, "ok", rows},
      {"documents not one per line", first + "\n \n" + last + "\n\n", "ok", rows},
      {"pretty-printed documents", "{\n \"results\": [\n]\n}\n" + first + last, "ok", rows},
      {"an error after rows", first + statementError, "query failed: boom", {}},
      {"the first error text counts",
       first + statementError + R"({"results":[{"statement_id":0,"error":"later"}]})",
       "query failed: boom",
       {}},
      {"a top-level text wins over a statement's",
       statementError + R"({"error":"top"})",
       "query failed: top",
       {}},
      {"a later null error clears nothing",
       statementError + R"({"results":[{"error":null}]})",
       "query failed: boom",
       {}},
      {"a later document that does not decode",
       first + doc(R"([[3,"x"]]])", ""),
       undecodable + std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
       {}},
      {"a later document of the wrong shape",
       first + R"({"results":"none"})",
       undecodable + "results: expected an array, got string",
       {}},
      {"cut short in a later document",
       first + last.substr(0, 40),
       undecodable + std::string(simdjson::error_message(simdjson::INCOMPLETE_ARRAY_OR_OBJECT)),
       {}},
      {"not a document after a later one",
       first + last + "x",
       undecodable + "unexpected data after the answer",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The outcome must not depend on where the body is cut in transit. Pieces of one byte put a
    // cut inside each longer string, escape and number; pieces of five place the cuts without
    // regard to the documents.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      Recorder r;
      auto st = FoldStreamed(Answer(c.body), r, piece);
      EXPECT_EQ(Outcome(st), c.outcome);
      // Rows are compared on success only, as those of earlier documents may have been handed over
      // before a later one fails.
      if (c.outcome == "ok") {
        EXPECT_EQ(r.seen, c.seen);
      }
    }
  }
}

// A chunked answer in MessagePack: one value after another. What only the documents of a
// chunked answer can hold, and faults of the form itself, beside the tables that Fold reads in
// both forms.
TEST(InfluxAnswerStreamTest, ChunkedMsgpackAnswers) {
  namespace mp = testing::mp;
  // EXPECT is used because ASSERT cannot stand in a lambda that returns a value. A failed
  // conversion goes on with an empty body instead of reading an empty optional.
  auto doc = [](std::string_view json) {
    std::optional<std::string> converted = JsonToMsgpack(json);
    EXPECT_TRUE(converted.has_value()) << json;
    return converted.value_or("");
  };
  auto series = [&doc](std::string_view members, std::string_view extra = R"(,"partial":true)") {
    return doc(R"({"results":[{"statement_id":0,"series":[{)" + std::string(members) + "}]" +
               std::string(extra) + "}]}");
  };
  const std::string first = series(R"("name":"jobs","columns":["time","x"],"values":[[1,"a"]])");
  const std::string last = series(R"("name":"jobs","columns":["time","x"],"values":[[2,"b"]])", "");
  // The cases below record values too, so 2:1=1 means kind 2, text 1 and value 1.
  const std::vector<std::string> rows = {"series 0 jobs {} [time,x,]", "row 2:1=1 1:a",
                                         "series 0 jobs {} [time,x,]", "row 2:2=2 1:b"};
  const std::string boom = doc(R"({"results":[{"statement_id":0,"error":"boom"}]})");
  const std::string undecodable =
      "execute influxdb query: unable to decode msgpack: received status code 200 err: ";
  struct Case {
    std::string name;
    std::string body;
    std::string outcome;
    std::vector<std::string> seen;  // checked on success only
  };
  // Offsets count from the start of the document at fault, so a second document cut after 20 bytes
  // fails at byte 20. For the invalid type, the map header takes 1 byte and the text error 1 + 5,
  // which puts 0xc1, a byte MessagePack leaves unused, at byte 7. With a stray value after the
  // first document the body is read as one value, and the offset is the size of that document.
  // Tags written as stream, location are expected in name order.
  const Case cases[] = {
      {"rows of every document in order", first + last, "ok", rows},
      {"an error in a later document", first + boom, "query failed: boom", {}},
      {"the first error text counts",
       first + boom + doc(R"({"results":[{"error":"later"}]})"),
       "query failed: boom",
       {}},
      {"a top-level text in a later document wins",
       boom + doc(R"({"error":"top"})"),
       "query failed: top",
       {}},
      {"a later document cut short",
       first + last.substr(0, 20),
       undecodable + "truncated MessagePack value at byte 20",
       {}},
      {"the first document cut short",
       first.substr(0, 20),
       undecodable + "truncated MessagePack value at byte 20",
       {}},
      {"a later document that is no MessagePack",
       first + mp::Map(1) + mp::Str("error") + "\xc1" + last,
       undecodable + "invalid MessagePack type byte 0xc1 at byte 7",
       {}},
      {"a map where an array belongs in a later document",
       first + doc(R"({"results":[{"series":{"values":[[3]]}}]})"),
       undecodable + "series: expected an array, got object",
       {}},
      {"a member given twice in a later document",
       first + series(R"("name":"jobs","columns":["time","x"],"values":[[7,"z"]],)"
                      R"("values":[[2,"b"]])",
                      ""),
       "ok", rows},
      {"members in odd order in a later document",
       first + series(R"("values":[[2,"b"]],"tags":{"stream":"1","location":"cloud"},)"
                      R"("columns":["time","x"],"name":"jobs")",
                      ""),
       "ok",
       {rows[0], rows[1], "series 0 jobs {location=cloud;stream=1;} [time,x,]", rows[3]}},
      {"a value that is no document after a later one",
       first + last + mp::Int(1),
       undecodable + "unexpected data after the answer",
       {}},
      // With one document and anything else, the body is read whole, as one value.
      {"a value that is no document after the first",
       first + mp::Int(1),
       undecodable + "unexpected data after the answer at byte " + std::to_string(first.size()),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      Recorder r(/*values=*/true);
      // The content type selects the form: with application/x-msgpack the body is decoded as
      // MessagePack and errors name msgpack instead of json.
      auto st = FoldStreamed(Answer(c.body, 200, "application/x-msgpack"), r, piece);
      EXPECT_EQ(Outcome(st), c.outcome);
      if (c.outcome == "ok") {
        EXPECT_EQ(r.seen, c.seen);
      }
    }
  }
}

}  // namespace
}  // namespace tarn::store
