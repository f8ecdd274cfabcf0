#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "store/answer.h"
#include "store/answer_compact.h"
#include "util/error.h"

namespace tarn::store {

class AnswerReader;

/// Reads the JSON documents of an answer: one in the compact form InfluxDB writes with the quick
/// reader of that form (unless AnswerOptions::quick is off), any other with the general reader
/// (simdjson's on-demand API; see answer_json.cpp). Both hand over the same series and rows and
/// fail alike. Members may come in any order, and a member given twice takes its later value.
class JsonAnswerReader final : public DocumentReader {
 public:
  /// `visitor` must outlive the reader.
  JsonAnswerReader(AnswerVisitor& visitor, AnswerOptions options);
  ~JsonAnswerReader() override;
  JsonAnswerReader(const JsonAnswerReader&) = delete;
  JsonAnswerReader& operator=(const JsonAnswerReader&) = delete;

  util::Status Read(const char* data, std::size_t size, AnswerErrors& errors) override;
  const std::optional<util::Error>& VisitorError() const override;

  /// The quick reader this reader reads with, for the JsonFraming of the same answer, whose
  /// parses it then reuses; null when the quick reader is off.
  QuickReader* Quick() { return quickOn_ ? &quick_ : nullptr; }

 private:
  AnswerVisitor& visitor_;
  std::unique_ptr<AnswerReader> general_;
  QuickReader quick_;
  const bool quickOn_;
};

}  // namespace tarn::store
