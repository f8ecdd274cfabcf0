// The splitting of an answer's body into documents while it arrives (AnswerStream), with the
// framing and the reader of either form: JSON (JsonFraming, JsonAnswerReader) or MessagePack
// (MsgpackDocumentFraming, MsgpackAnswerReader).
//
// Whatever the body, the reading must not depend on where the pieces of the body end: fed in
// pieces of a fixed size, or of mixed sizes, the stream must give the outcome, the folded error
// texts, the visitor's error, the visitor calls and the documents handed to the reader of the body
// fed whole. Every document is handed over with zeroed padding after it. A body that is no run of
// documents (none, one, or one followed by anything but another document) must read as
// DecodeWhole reads it.
//
// The first byte of the input picks the form (bit 0: MessagePack), whether the visitor refuses
// its third call (bit 1), and the size of the pieces (the other bits: 1 to 64 bytes); the rest is
// the body.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "store/answer.h"
#include "store/answer_json.h"
#include "store/answer_json_framing.h"
#include "store/answer_msgpack.h"
#include "store/answer_stream.h"
#include "store/influx_query.h"
#include "util/body_buffer.h"

using namespace tarn;

namespace {

// Every call it is handed, as one line each; refuses its third call when told to.
class Recorder : public store::AnswerVisitor {
 public:
  explicit Recorder(bool refuses) : refuses_(refuses) {}

  std::vector<std::string> log;

  util::Status Series(const store::SeriesHead& s) override {
    std::string line = "series " + std::to_string(s.result) + " " + std::string(s.name) + " |";
    for (const auto& [k, v] : s.tags) line += " " + std::string(k) + "=" + std::string(v);
    line += " |";
    for (std::string_view c : s.columns) line += " " + std::string(c);
    return take(std::move(line));
  }

  util::Status Row(std::span<const store::Cell> cells) override {
    std::string line = "row";
    for (const store::Cell& c : cells) {
      line += " " + std::to_string(static_cast<int>(c.kind)) + ":" + std::string(c.text);
      if (c.isInt) line += "=" + std::to_string(c.value);
      line += "/" + std::to_string(store::parseInt(c));
    }
    return take(std::move(line));
  }

 private:
  util::Status take(std::string line) {
    log.push_back(std::move(line));
    if (refuses_ && log.size() == 3) return util::Fail(util::Error::Plain("refused"));
    return {};
  }

  const bool refuses_;
};

// Hands each document to the reader of the form, after writing it down and checking that the
// padding after it is zeroed.
class Documents : public store::DocumentReader {
 public:
  explicit Documents(store::DocumentReader& reader) : reader_(reader) {}

  std::vector<std::string> read;

  util::Status Read(const char* data, std::size_t size, store::AnswerErrors& errors) override {
    read.emplace_back(data, size);
    const char zeros[util::BodyBuffer::kPadding] = {};
    FUZZ_CHECK(std::memcmp(data + size, zeros, sizeof zeros) == 0, "padding zeroed");
    return reader_.Read(data, size, errors);
  }
  const std::optional<util::Error>& VisitorError() const override { return reader_.VisitorError(); }

 private:
  store::DocumentReader& reader_;
};

std::unique_ptr<store::DocumentFraming> FramingOf(bool msgpack) {
  if (msgpack) return std::make_unique<store::MsgpackDocumentFraming>();
  return std::make_unique<store::JsonFraming>();
}

std::unique_ptr<store::DocumentReader> ReaderOf(bool msgpack, store::AnswerVisitor& visitor) {
  if (msgpack) return std::make_unique<store::MsgpackAnswerReader>(visitor);
  return std::make_unique<store::JsonAnswerReader>(visitor);
}

std::string Outcome(const util::Status& st) { return st ? "ok" : st.error().Message(); }

// What a reading gave.
struct Reading {
  std::string outcome;
  std::string top, statement;
  std::string visitorError;
  std::vector<std::string> calls;
  std::vector<std::string> documents;
  bool operator==(const Reading&) const = default;
};

Reading Finished(const util::Status& st, const store::AnswerErrors& errors,
                 const store::DocumentReader& reader, Recorder& visitor, Documents& documents) {
  const std::optional<util::Error>& refused = reader.VisitorError();
  return {Outcome(st),
          errors.top,
          errors.statement,
          refused ? refused->Message() : "",
          std::move(visitor.log),
          std::move(documents.read)};
}

// The body fed to an AnswerStream in the pieces `sizes` gives in turn.
template <class Sizes>
Reading Streamed(bool msgpack, bool refuses, std::string_view body, Sizes&& sizes) {
  Recorder visitor(refuses);
  const auto reader = ReaderOf(msgpack, visitor);
  Documents documents(*reader);
  const auto framing = FramingOf(msgpack);
  store::AnswerStream stream(*framing, documents);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t piece = std::min(sizes(), body.size() - at);
    stream.Take(body.substr(at, piece));
    at += piece;
  }
  const util::Status st = stream.Finish(200);
  return Finished(st, stream.Errors(), *reader, visitor, documents);
}

// The body read whole as one document.
Reading Whole(bool msgpack, bool refuses, std::string_view body) {
  Recorder visitor(refuses);
  const auto reader = ReaderOf(msgpack, visitor);
  Documents documents(*reader);
  util::BodyBuffer buffer;
  FUZZ_CHECK(buffer.append(body.data(), body.size()), "append");
  store::AnswerErrors errors;
  const util::Status st = store::DecodeWhole(buffer, 200, documents, errors);
  return Finished(st, errors, *reader, visitor, documents);
}

// Whether the body is a run of two or more documents, as the framing of the form finds them:
// blanks, a document that ends, blanks, and the start of another.
bool IsRun(bool msgpack, std::string_view body) {
  using Outside = store::DocumentFraming::Outside;
  const auto framing = FramingOf(msgpack);
  auto skipBlanks = [&](std::size_t i) {
    while (i < body.size() && framing->Classify(body[i]) == Outside::kBlank) ++i;
    return i;
  };
  const std::size_t first = skipBlanks(0);
  if (first == body.size() || framing->Classify(body[first]) != Outside::kStart) return false;
  framing->Begin();
  const std::optional<std::size_t> size = framing->End(body.substr(first));
  if (!size) return false;
  const std::size_t next = skipBlanks(first + *size);
  return next < body.size() && framing->Classify(body[next]) == Outside::kStart;
}

std::string Show(const Reading& r) {
  std::string out = r.outcome + " | " + r.top + " | " + r.statement + " | " + r.visitorError;
  out += " | " + std::to_string(r.calls.size()) + " calls, documents:";
  for (const std::string& d : r.documents) out += " " + std::to_string(d.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool msgpack = (data[0] & 1) != 0;
  const bool refuses = (data[0] & 2) != 0;
  const std::size_t piece = 1 + (data[0] >> 2);
  const std::string_view body = fuzz::AsText(data + 1, size - 1);

  const Reading whole = Streamed(msgpack, refuses, body, [&] { return body.size() + 1; });
  const Reading pieces = Streamed(msgpack, refuses, body, [&] { return piece; });
  FUZZ_CHECK(pieces == whole, "pieces of " + std::to_string(piece) + ": " + Show(pieces) +
                                  "\n  whole: " + Show(whole));
  uint32_t seed = data[0];
  const Reading mixed = Streamed(msgpack, refuses, body, [&] {
    seed = seed * 1103515245 + 12345;
    return std::size_t{1} + (seed >> 16) % 97;
  });
  FUZZ_CHECK(mixed == whole, "mixed pieces: " + Show(mixed) + "\n  whole: " + Show(whole));

  if (!IsRun(msgpack, body)) {
    const Reading one = Whole(msgpack, refuses, body);
    FUZZ_CHECK(one == whole, "DecodeWhole: " + Show(one) + "\n  streamed: " + Show(whole));
  }
  return 0;
}
