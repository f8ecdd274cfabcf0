#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/answer.h"
#include "store/answer_stream.h"
#include "util/error.h"

namespace tarn::store {

/// Finds where one complete top-level MessagePack value ends in a buffer that grows piece by
/// piece. Resumable: each call goes on where the last one stopped, so every byte is looked at
/// once however the bytes arrive. Knows nothing of what the value means.
///
/// Refuses the type byte 0xc1 (never used by MessagePack) and values nested deeper than
/// kMaxDepth containers; lengths and counts up to 2^32 - 1 are taken as they are. Not thread safe;
/// holds no pointer into the bytes between calls.
class MsgpackFraming {
 public:
  /// Containers nested in one another at most (the top-level one counts as the first).
  static constexpr std::size_t kMaxDepth = 64;

  MsgpackFraming() { Reset(); }

  /// `buffered`: the bytes of the value from its first byte on, as far as they have arrived;
  /// each call passes the bytes of the call before unchanged, with any new ones after them.
  /// Returns the offset just past the end of the value once it is complete; the framing then
  /// starts afresh, and the next call passes the bytes after that end. Returns nullopt while
  /// more bytes are needed, and from the first failure on (see Failed).
  std::optional<std::size_t> Next(std::string_view buffered);

  /// Whether the bytes are no MessagePack value; Failure() then says why and where.
  bool Failed() const { return failed_; }
  /// e.g. "invalid MessagePack type byte 0xc1 at byte 12"; empty unless Failed().
  const std::string& Failure() const { return failure_; }

  /// Forgets the value under way and any failure: the next call starts a new value.
  void Reset();

 private:
  friend class MsgpackAnswerReader;

  /// Where the containers of the first `levels` levels of a value start and end (the top-level
  /// value is at level 1), in the order they start; containers that hold nothing are left out.
  struct Containers {
    std::size_t levels = 0;
    std::vector<std::pair<std::size_t, std::size_t>> ends;
    std::array<std::size_t, kMaxDepth + 1> open{};  // the entry of each level under way
  };

  /// Next, recording the containers of the value in `containers` unless it is null.
  std::optional<std::size_t> scan(std::string_view buffered, Containers* containers);
  void fail(std::string text);

  std::size_t pos_ = 0;    // the bytes taken so far
  uint64_t skip_ = 0;      // payload bytes still to pass over
  std::size_t depth_ = 0;  // levels of pending_ in use
  // Values still to come at each open level; the first level is the top-level value itself.
  std::array<uint64_t, kMaxDepth + 1> pending_{};
  bool failed_ = false;
  std::string failure_;
};

/// The documents of a streamed MessagePack answer: one value after another, nothing between
/// them. A document is a map (InfluxDB writes each as one); any other first byte ends the run of
/// documents, and the reader names the fault.
class MsgpackDocumentFraming final : public DocumentFraming {
 public:
  Outside Classify(char c) const override;
  void Begin() override { framing_.Reset(); }
  std::optional<std::size_t> End(std::string_view document) override {
    return framing_.Next(document);
  }

 private:
  MsgpackFraming framing_;
};

/// Reads one document of an InfluxDB answer written as MessagePack (the whole body of an answer
/// that is not chunked, or one of the documents of a chunked one) and hands its series and rows
/// to `visitor` with the same outcome, calls and texts as the JSON reader gives for the JSON
/// answer to the same query: member names matched exactly or else without regard to ASCII
/// letter case, members in any order, a member given twice taking its later value, unknown
/// members (and members whose name is not a string) passed over, the same type checks and
/// texts (MessagePack types named by their JSON names; bin is "binary", ext "extension").
/// Tags are handed over sorted by name, the order of InfluxDB's JSON answers (its MessagePack
/// answers write them in any order).
///
/// Cells: nil, booleans and strings as in JSON; an integer is a number whose text is its
/// decimal digits (with isInt and value set when it is within the signed 64-bit range); a
/// float is a number whose text is the one InfluxDB's JSON writer gives for it (shortest
/// round-trip digits, the exponent form below 1e-6 and from 1e21 on); a time (extension type 5
/// of 12 bytes, written for answers asked without epoch) is a string, the RFC 3339 text the JSON
/// answer holds (see msgpack::TimeText); NaN, infinities, bin, other extensions, arrays and maps
/// are kOther with no text. Strings that are not valid UTF-8 have each invalid byte replaced by
/// U+FFFD, as the JSON answer holds them.
///
/// Texts handed to the visitor point into the document or into scratch the reader keeps and
/// reuses; they are valid during the visitor call only. Not thread safe.
class MsgpackAnswerReader : public DocumentReader {
 public:
  explicit MsgpackAnswerReader(AnswerVisitor& visitor) : visitor_(visitor) {}
  MsgpackAnswerReader(const MsgpackAnswerReader&) = delete;
  MsgpackAnswerReader& operator=(const MsgpackAnswerReader&) = delete;

  /// Reads `document`, which must hold exactly one MessagePack value. A failure is a plain error
  /// whose text names the fault (bytes that are no MessagePack value, data after it, a member
  /// of the wrong type); rows are handed over only while no failure and no error text is known.
  /// The error texts found are added to topError and statementError as the JSON reader adds
  /// them.
  util::Status Read(std::string_view document);

  /// Read(document) as a DocumentReader: the error texts found are moved to `errors`. The
  /// padding after the document is not read.
  util::Status Read(const char* data, std::size_t size, AnswerErrors& errors) override {
    util::Status read = Read(std::string_view(data, size));
    errors.Take(topError, statementError);
    return read;
  }
  const std::optional<util::Error>& VisitorError() const override { return visitorError; }

  std::string topError;
  std::string statementError;  // the first non-empty one
  std::optional<util::Error> visitorError;

 private:
  class Walk;
  friend class Walk;

  bool visiting() const {
    return !visitorError && topError.empty() && statementError.empty() && resultError_.empty();
  }
  /// Moves `p` past the value there, in one step for the containers the check recorded.
  void skip(const char*& p) const;
  void startSeries(std::size_t result);
  void sendHead();
  /// A scratch text for the head of the current series, kept until the next series starts.
  std::string& headScratch();

  AnswerVisitor& visitor_;
  const char* document_ = nullptr;
  // The containers of the first levels of the document: the members of the answer's objects
  // are passed over by their ends.
  MsgpackFraming::Containers containers_;
  bool inOrder_ = true;
  std::string resultError_;  // of the statement result being read
  // The current series, reused from series to series.
  std::string_view name_;
  std::vector<std::pair<std::string_view, std::string_view>> tags_;
  std::vector<std::string_view> columns_;
  std::vector<Cell> cells_;
  std::vector<char> numbers_;  // the texts of number cells, a slot per column
  std::deque<std::string> headTexts_;
  std::size_t headTextsUsed_ = 0;
  std::deque<std::string> cellTexts_;  // strings of the current row that needed replacements
  std::size_t cellTextsUsed_ = 0;
  std::string errorScratch_;
  std::size_t result_ = 0;
  bool headSent_ = false;
};

}  // namespace tarn::store
