#include "store/answer_stream.h"

#include <array>
#include <cstring>
#include <utility>

namespace tarn::store {

namespace {

// A failure to read the answer as the expected document: a plain error whose text ends the
// message of an undecodable answer (see Verdict in influx_query.cpp).
std::unexpected<util::Error> Undecodable(std::string text) {
  return util::Fail(util::Error::Plain(std::move(text)));
}

// The body's memory cannot be had: the text the JSON reader gives for the same failure.
std::unexpected<util::Error> OutOfMemory() {
  return Undecodable("Error allocating memory, we're most likely out of memory");
}

}  // namespace

// Reads an answer's body while it arrives, so that a large answer never sits in memory whole.
//
// A chunked answer is a run of documents, each a complete answer holding the next rows
// (InfluxDB ends each JSON one with a newline); its error texts fold across the documents as
// they would within one answer, and a document that fails to decode fails the whole answer,
// whatever the documents before it held. Document ends are found by the framing (for JSON a
// scan of the structure, strings and escapes respected), so documents need not be one per line.
//
// An answer that is a single document is decoded exactly as a body read whole: the first
// document is held until a second one begins, and when none does (the body ends, or anything but
// another document follows) the whole body is decoded at the end as it stands, trailing bytes
// included. Only the documents of a chunked answer are decoded as they complete and then freed,
// so memory holds one document at a time.

void AnswerStream::Take(std::string_view bytes) {
  if (state_ == State::kFailed) return;
  const std::size_t from = buffer_.size();
  if (!buffer_.append(bytes.data(), bytes.size())) {
    fail(OutOfMemory());
    return;
  }
  if (state_ != State::kWhole) scan(from);
}

util::Status AnswerStream::Finish(unsigned status) {
  switch (state_) {
    case State::kStart:
    case State::kFirst:
    case State::kAfterFirst:
    case State::kWhole:
      decoded_ = DecodeWhole(buffer_, status, reader_, errors_);
      break;
    case State::kLater:
      // The body ended inside a document: decoding what there is names the fault.
      read(0, buffer_.size());
      if (decoded_) decoded_ = Undecodable("unexpected end of the answer");
      break;
    case State::kBetween:
    case State::kFailed:
      break;
  }
  buffer_.Release();
  return decoded_;
}

void AnswerStream::fail(std::unexpected<util::Error> failure) {
  decoded_ = std::move(failure);
  state_ = State::kFailed;
  buffer_.Release();
}

// Goes on over the bytes from `from` on (outside a document; the framing keeps its own place
// inside one).
void AnswerStream::scan(std::size_t from) {
  std::size_t i = from;
  while (state_ != State::kFailed && state_ != State::kWhole) {
    if (state_ == State::kFirst || state_ == State::kLater) {
      const std::size_t start = state_ == State::kFirst ? first_ : 0;
      const std::optional<std::size_t> size = framing_.End(buffer_.view().substr(start));
      if (!size) return;
      i = start + *size;
      if (state_ == State::kFirst) {
        firstEnd_ = i;
        state_ = State::kAfterFirst;
        continue;
      }
      read(0, i);
      if (state_ == State::kFailed) return;
      buffer_.erase_front(i);
      i = 0;
      state_ = State::kBetween;
      continue;
    }
    if (i >= buffer_.size()) return;
    switch (framing_.Classify(buffer_.data()[i])) {
      case DocumentFraming::Outside::kBlank:
        ++i;
        break;
      case DocumentFraming::Outside::kOther:
        if (state_ == State::kBetween) {
          fail(Undecodable("unexpected data after the answer"));
        } else {
          state_ = State::kWhole;
        }
        return;
      case DocumentFraming::Outside::kStart:
        if (state_ == State::kStart) {
          state_ = State::kFirst;
          first_ = i;
        } else {
          // Another document begins: the one before it is complete.
          if (state_ == State::kAfterFirst) read(first_, firstEnd_);
          if (state_ == State::kFailed) return;
          buffer_.erase_front(i);
          i = 0;
          state_ = State::kLater;
        }
        framing_.Begin();
        break;
    }
  }
}

// Reads the document at [begin, end) of the buffer; its error texts join the folded ones.
void AnswerStream::read(std::size_t begin, std::size_t end) {
  // A reader may look past the end of what it is given: the bytes after the document are zeroed
  // for the call (the buffer keeps the padding after its data) and put back after.
  char* data = buffer_.bytes();
  std::array<char, util::BodyBuffer::kPadding> after;
  std::memcpy(after.data(), data + end, after.size());
  std::memset(data + end, 0, after.size());
  util::Status decoded = reader_.Read(data + begin, end - begin, errors_);
  std::memcpy(data + end, after.data(), after.size());
  if (!decoded) fail(util::Fail(decoded.error()));
}

util::Status DecodeWhole(util::BodyBuffer& body, unsigned status, DocumentReader& reader,
                         AnswerErrors& errors) {
  util::Status decoded;
  if (body.empty()) {
    if (status == 200) decoded = Undecodable("empty body");
  } else if (const char* data = body.Padded(); data == nullptr) {
    decoded = OutOfMemory();
  } else {
    decoded = reader.Read(data, body.size(), errors);
  }
  // The rows have all been handed over: the body is not needed for the verdict.
  body.Release();
  return decoded;
}

}  // namespace tarn::store
