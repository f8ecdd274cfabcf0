#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "store/answer_stream.h"

namespace tarn::store {

/// Finds where the JSON documents of a streamed answer end, by a scan of their structure that
/// respects strings and escapes, so that documents need not be one per line. A document starts
/// with "{"; JSON's blanks may come between documents. Each byte is looked at once, however the
/// bytes arrive.
class JsonFraming final : public DocumentFraming {
 public:
  Outside Classify(char c) const override;
  void Begin() override;
  std::optional<std::size_t> End(std::string_view document) override;

 private:
  std::size_t skipBlocks(const char* data, std::size_t i, std::size_t n);

  std::size_t next_ = 0;  // the first byte of the document not yet looked at
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
};

}  // namespace tarn::store
