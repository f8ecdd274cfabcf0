#include "store/answer_json_parsers.h"

#include <mutex>
#include <utility>

namespace tarn::store {

namespace {

namespace od = simdjson::ondemand;

// The parser of the last large answer, kept for the next one. Its index (four bytes per
// structural character, about the size of the answer) is the costliest memory of a decode to
// touch for the first time, page by page; reusing it spares that on every later large report.
// One is kept at most: concurrent large decodes make parsers of their own that are freed after.
// The body, the larger part, is still freed before the caller writes its report, so keeping the
// index does not raise the peak of a request.
class LargeParsers {
 public:
  std::unique_ptr<od::parser> Take() {
    {
      std::lock_guard lock(mu_);
      if (idle_) return std::move(idle_);
    }
    return std::make_unique<od::parser>();
  }
  void Put(std::unique_ptr<od::parser> parser) {
    std::unique_ptr<od::parser> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    if (!idle_ || idle_->capacity() < parser->capacity()) {
      dropped = std::exchange(idle_, std::move(parser));
    }
  }

 private:
  std::mutex mu_;
  std::unique_ptr<od::parser> idle_;
};

LargeParsers& Large() {
  static LargeParsers large;
  return large;
}

}  // namespace

ParserLease::ParserLease(std::size_t size) {
  if (size <= kSharedLimit) {
    thread_local od::parser shared;
    parser_ = &shared;
    return;
  }
  large_ = Large().Take();
  parser_ = large_.get();
}

ParserLease::~ParserLease() {
  if (large_) Large().Put(std::move(large_));
}

}  // namespace tarn::store
