#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "store/answer.h"
#include "util/error.h"

namespace tarn::store {

/// The quick reader of answers in the compact form InfluxDB writes (the form is described in
/// answer_compact.cpp): such an answer is checked and taken apart in one pass over its bytes,
/// without the general JSON reader's index of its structure and walk over it. Everything is
/// checked before the first row is handed over, so an answer that turns out not to be in the
/// form has handed over nothing, and is left to the general reader.
///
/// The parts of an answer are kept in scratch of the thread, reused from answer to answer. A
/// reader remembers the bytes of its last successful Parse, so that the framing of a streamed
/// answer, which parses a document to find where it ends, and the reading of that document share
/// one parse. Not thread safe.
class QuickReader {
 public:
  /// Whether [data, data + size) is an answer in the compact form; its parts are then kept for
  /// a Read of exactly these bytes.
  bool Parse(const char* data, std::size_t size);

  /// Reads [data, data + size) if it is in the compact form: hands its series and rows to
  /// `visitor` while `visitorError` is empty, and sets it to the visitor's first error. False,
  /// with nothing handed over, when the bytes are not in the form. Parses them unless the last
  /// Parse of this reader was of these same bytes (unchanged since: the caller's promise) and no
  /// other parse came after it on this thread.
  bool Read(const char* data, std::size_t size, AnswerVisitor& visitor,
            std::optional<util::Error>& visitorError);

 private:
  const char* parsedData_ = nullptr;  // null: no parse is kept for a Read
  std::size_t parsedSize_ = 0;
  uint64_t parse_ = 0;  // the thread's count of parses at the one kept
};

}  // namespace tarn::store
