#include "util/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace tarn::util {

void ReturnLargeBlocks() {
  // A fixed threshold also ends glibc's raising of it.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

void AdviseHugePages(const void* p, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (p == nullptr || last <= first) return;
  // Advice only: where it is refused the memory simply stays in small pages.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace tarn::util
