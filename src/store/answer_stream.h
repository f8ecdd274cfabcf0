#pragma once

// The splitting of an answer's body into its documents while it arrives: a chunked answer is a
// run of documents, each read as soon as it is complete and then freed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "store/answer.h"
#include "util/body_buffer.h"
#include "util/error.h"

namespace tarn::store {

/// Finds where the documents of an answer in one form begin and end, in bytes that arrive piece
/// by piece. Knows nothing of what a document means. Not thread safe.
class DocumentFraming {
 public:
  virtual ~DocumentFraming() = default;

  /// What a byte outside the documents is: a blank passed over, the first byte of a document,
  /// or anything else (which ends the run of documents).
  enum class Outside : uint8_t { kBlank, kStart, kOther };
  virtual Outside Classify(char c) const = 0;

  /// Starts the scan of a new document, whose first byte Classify called kStart.
  virtual void Begin() = 0;

  /// `document`: the bytes of the current document from its first byte on, as far as they have
  /// arrived; each call passes the bytes of the call before unchanged (possibly at another
  /// address), with any new ones after them. Returns the size of the document once it is
  /// complete; nullopt while more bytes are needed, and from then on where the bytes can be no
  /// document (it then runs to the end of the body, and its reader names the fault).
  virtual std::optional<std::size_t> End(std::string_view document) = 0;
};

/// Splits an answer's body, while it arrives, into the documents `framing` finds, and hands each
/// to `reader` (see the contract in answer_stream.cpp): the documents of a chunked answer one by
/// one as they complete, each freed once read; an answer of one document whole, exactly as
/// DecodeWhole reads a body that arrived whole. Both must outlive the stream.
class AnswerStream {
 public:
  AnswerStream(DocumentFraming& framing, DocumentReader& reader)
      : framing_(framing), reader_(reader) {}
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  /// The next bytes of the body, in order; valid only during the call.
  void Take(std::string_view bytes);

  /// Once the whole body was taken (`status`: the answer's): the first failure to read it, with
  /// the error texts of every document read folded into Errors(). Frees the body.
  util::Status Finish(unsigned status);

  AnswerErrors& Errors() { return errors_; }

 private:
  enum class State : uint8_t {
    kStart,       // before the first byte that is not a blank
    kFirst,       // inside the first document
    kAfterFirst,  // after it, held, not yet read
    kWhole,       // not a run of documents: read whole at the end
    kLater,       // inside a later document, which starts the buffer
    kBetween,     // after a later document
    kFailed,      // a failure is known; the rest is passed over
  };

  void fail(std::unexpected<util::Error> failure);
  void scan(std::size_t from);
  void read(std::size_t begin, std::size_t end);

  DocumentFraming& framing_;
  DocumentReader& reader_;
  AnswerErrors errors_;
  util::Status decoded_;  // the first failure to read a document
  util::BodyBuffer buffer_;
  State state_ = State::kStart;
  std::size_t first_ = 0;     // where the first document starts
  std::size_t firstEnd_ = 0;  // and ends
};

/// Reads a body that arrived whole, as one document, with `reader`, folding its error texts into
/// `errors`; frees the body. An empty body is a failure only with status 200.
util::Status DecodeWhole(util::BodyBuffer& body, unsigned status, DocumentReader& reader,
                         AnswerErrors& errors);

}  // namespace tarn::store
