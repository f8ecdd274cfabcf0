#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>

namespace tarn::store {

/// The JSON reader's parser for one document of `size` bytes, while the lease lasts:
/// up to kSharedLimit bytes the parser the thread keeps, above it the parser kept from the last
/// large document (see LargeParsers in answer_json_parsers.cpp) or a new one, kept for the next
/// when the lease ends. One lease at a time per thread; the parser is used on that thread only.
class ParserLease {
 public:
  /// Documents up to this size are read with the parser kept per thread.
  static constexpr std::size_t kSharedLimit = 1 << 20;

  explicit ParserLease(std::size_t size);
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;

  simdjson::ondemand::parser& get() { return *parser_; }

 private:
  std::unique_ptr<simdjson::ondemand::parser> large_;
  simdjson::ondemand::parser* parser_;
};

}  // namespace tarn::store
