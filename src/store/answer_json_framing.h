#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "store/answer_stream.h"

namespace tarn::store {

class QuickReader;

/// Finds where the JSON documents of a streamed answer end, by a scan of their structure that
/// respects strings and escapes, so that documents need not be one per line. A document starts
/// with "{"; JSON's blanks may come between documents.
///
/// With a quick reader of the compact form, a document is first looked at only where a line
/// ends: InfluxDB ends each document with a newline, and a document in its compact form holds no
/// other blank, so at a newline the document so far is tried in that form (by `quick`, which
/// keeps the parse for the reader of the document); only a document not in that form, or not
/// ended by a newline, is scanned.
class JsonFraming final : public DocumentFraming {
 public:
  /// `quick` (may be null: every document is scanned) must outlive the framing.
  explicit JsonFraming(QuickReader* quick) : quick_(quick) {}

  Outside Classify(char c) const override;
  void Begin() override;
  std::optional<std::size_t> End(std::string_view document, bool last) override;

 private:
  void restartScan();
  std::size_t skipBlocks(const char* data, std::size_t i, std::size_t n);

  QuickReader* const quick_;
  std::size_t next_ = 0;  // the first byte of the document not yet looked at
  std::size_t depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool atNewlines_ = false;  // the document is looked at only at newlines (see End)
};

}  // namespace tarn::store
