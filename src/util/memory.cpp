#include "util/memory.h"

#include <sys/mman.h>

#include <cstdint>

namespace tarn::util {

void AdviseHugePages(const void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (p == nullptr || last <= first) return;
  // Advice only: where it is refused the memory simply stays in small pages.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::string TextKeeper::Take(std::size_t bytes) {
  std::string text;
  if (bytes >= kMin) {
    std::lock_guard lock(mu_);
    std::string* best = nullptr;
    for (std::string& kept : kept_) {
      const std::size_t room = kept.capacity();
      if (room >= bytes && room / 2 <= bytes && (best == nullptr || room < best->capacity())) {
        best = &kept;
      }
    }
    if (best != nullptr) text.swap(*best);
  }
  text.clear();
  text.reserve(bytes);
  return text;
}

void TextKeeper::Keep(std::string&& text) {
  std::string freed = std::move(text);  // freed outside the lock
  if (freed.capacity() < kMin || freed.capacity() > kMax) return;
  std::lock_guard lock(mu_);
  std::string& smaller = kept_[0].capacity() <= kept_[1].capacity() ? kept_[0] : kept_[1];
  if (freed.capacity() > smaller.capacity()) freed.swap(smaller);
}

TextKeeper& AnswerTexts() {
  static TextKeeper keeper;
  return keeper;
}

}  // namespace tarn::util
