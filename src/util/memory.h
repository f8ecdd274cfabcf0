#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

namespace tarn::util {

/// Asks the kernel to back the untouched 2 MiB-aligned part of [p, p + bytes) with transparent
/// huge pages, for large blocks of fresh memory that are filled once: backed so, a block takes
/// one page fault per 2 MiB instead of one per 4 KiB. Pages already touched keep their small
/// pages. Does nothing for small ranges or where the kernel declines.
void AdviseHugePages(const void* p, std::size_t bytes);

/// Makes every allocation of 1 MiB or more a mapping of its own, given back to the kernel when it
/// is freed. glibc otherwise raises that threshold after the first such block is freed, up to 32
/// MiB, and keeps freed blocks below it in its heap, resident: the lists of a large report would
/// stay resident after its answer, beside the next report's (measured: the peak RSS of two month
/// reports at once, 79 MB against 62 MB). Call once, at the start, before other threads run.
void ReturnLargeBlocks();

/// push_back for lists that may grow to many megabytes: growth past 1 MiB takes a block of twice
/// the capacity, advises it with AdviseHugePages while it is untouched, then moves the elements
/// into it.
template <class T>
[[gnu::noinline]] void PushLargeGrowing(std::vector<T>& v, const T& value) {
  std::vector<T> grown;
  grown.reserve(v.capacity() * 2);
  AdviseHugePages(grown.data(), grown.capacity() * sizeof(T));
  grown.insert(grown.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  grown.push_back(value);  // before v's block is freed: `value` may be one of its elements
  v.swap(grown);
}

template <class T>
inline void PushLarge(std::vector<T>& v, const T& value) {
  // The growth is out of line: a report calls this once per chunk, and grows a list some ten
  // times.
  if (v.size() == v.capacity() && v.capacity() * sizeof(T) >= (std::size_t{1} << 20)) {
    PushLargeGrowing(v, value);
    return;
  }
  v.push_back(value);
}

}  // namespace tarn::util
