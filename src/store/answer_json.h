#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "store/answer.h"
#include "util/error.h"

namespace tarn::store {

class AnswerReader;

/// Reads the JSON documents of an answer with simdjson's on-demand API (see answer_json.cpp).
/// Members may come in any order, and a member given twice takes its later value.
class JsonAnswerReader final : public DocumentReader {
 public:
  /// `visitor` must outlive the reader.
  explicit JsonAnswerReader(AnswerVisitor& visitor);
  ~JsonAnswerReader() override;
  JsonAnswerReader(const JsonAnswerReader&) = delete;
  JsonAnswerReader& operator=(const JsonAnswerReader&) = delete;

  util::Status Read(const char* data, std::size_t size, AnswerErrors& errors) override;
  const std::optional<util::Error>& VisitorError() const override;

 private:
  std::unique_ptr<AnswerReader> reader_;
};

}  // namespace tarn::store
