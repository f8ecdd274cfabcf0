#include "store/answer_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "answer_test_support.h"

namespace tarn::store {
namespace {

using testing::OneSeries;
using testing::Outcome;
using testing::Recorder;

// A form of documents other than JSON, so that the splitting is seen apart from any JSON rule:
// a document is "<...>", blanks may come between documents, and a document holding "!" can be
// no document (its framing never finds its end).
class AngleFraming final : public DocumentFraming {
 public:
  Outside Classify(char c) const override {
    if (c == ' ') return Outside::kBlank;
    return c == '<' ? Outside::kStart : Outside::kOther;
  }
  void Begin() override {
    next_ = 1;
    broken_ = false;
  }
  std::optional<std::size_t> End(std::string_view document) override {
    for (; !broken_ && next_ < document.size(); ++next_) {
      if (document[next_] == '!') broken_ = true;
      if (document[next_] == '>') return next_ + 1;
    }
    return std::nullopt;
  }

 private:
  std::size_t next_ = 0;
  bool broken_ = false;
};

// Writes down every document it is given; a document holding "bad" fails, one holding "err" has
// a statement error text (the document itself), one holding "top" a top-level one.
class AngleReader final : public DocumentReader {
 public:
  std::vector<std::string> read;

  util::Status Read(const char* data, std::size_t size, AnswerErrors& errors) override {
    const std::string document(data, size);
    read.push_back(document);
    const char zeros[util::BodyBuffer::kPadding] = {};
    if (std::memcmp(data + size, zeros, sizeof zeros) != 0) {
      return util::Fail(util::Error::Plain("padding not zeroed"));
    }
    if (document.find("bad") != std::string::npos) {
      return util::Fail(util::Error::Plain("bad document " + document));
    }
    std::string top = document.find("top") != std::string::npos ? document : "";
    std::string statement = document.find("err") != std::string::npos ? document : "";
    errors.Take(top, statement);
    return {};
  }
  const std::optional<util::Error>& VisitorError() const override { return visitorError_; }

 private:
  std::optional<util::Error> visitorError_;
};

// The splitting of a body into documents, with a framing and a reader that are not JSON's: the
// documents handed to the reader, the outcome and the folded error texts, however the body
// arrives.
TEST(AnswerStreamTest, SplitsAnyForm) {
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::vector<std::string> read;
    std::string outcome;
    std::string top, statement;
  };
  const Case cases[] = {
      {"documents one by one", " <a> <b><c> ", 200, {"<a>", "<b>", "<c>"}, "ok", "", ""},
      {"one document is read whole, blanks included", " <a>  ", 200, {" <a>  "}, "ok", "", ""},
      {"one document and anything else: whole", "<a> x<b>", 200, {"<a> x<b>"}, "ok", "", ""},
      {"not a document at all: whole", "xyz", 200, {"xyz"}, "ok", "", ""},
      {"anything else after a later document",
       "<a><b> x",
       200,
       {"<a>", "<b>"},
       "unexpected data after the answer",
       "",
       ""},
      {"the body ends inside a later document",
       "<a><b",
       200,
       {"<a>", "<b"},
       "unexpected end of the answer",
       "",
       ""},
      {"a later document that can be none runs to the end",
       "<a><b!> <c>",
       200,
       {"<a>", "<b!> <c>"},
       "unexpected end of the answer",
       "",
       ""},
      {"a failed document ends the reading",
       "<bad><b><c>",
       200,
       {"<bad>"},
       "bad document <bad>",
       "",
       ""},
      {"the first texts fold",
       "<err1><top1><err2><top2>",
       200,
       {"<err1>", "<top1>", "<err2>", "<top2>"},
       "ok",
       "<top1>",
       "<err1>"},
      {"an empty body with status 200", "", 200, {}, "empty body", "", ""},
      {"an empty body with another status", "", 404, {}, "ok", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.body.size()}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece) + " bytes");
      AngleFraming framing;
      AngleReader reader;
      AnswerStream stream(framing, reader);
      for (std::size_t at = 0; at < c.body.size(); at += std::max<std::size_t>(piece, 1)) {
        stream.Take(std::string_view(c.body).substr(at, piece));
      }
      EXPECT_EQ(Outcome(stream.Finish(c.status)), c.outcome);
      EXPECT_EQ(reader.read, c.read);
      if (c.outcome == "ok") {
        EXPECT_EQ(stream.Errors().top, c.top);
        EXPECT_EQ(stream.Errors().statement, c.statement);
      }
    }
  }
}

}  // namespace
}  // namespace tarn::store
