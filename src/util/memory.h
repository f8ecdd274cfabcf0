#pragma once

#include <cstddef>
#include <vector>

namespace tarn::util {

/// Asks the kernel to back the untouched 2 MiB-aligned part of [p, p + bytes) with transparent
/// huge pages. A report of a month of chunks fills tens of megabytes of fresh memory; in 4 KiB
/// pages every one of them is a fault of its own, which on a virtual machine costs more than
/// the data written into it. Does nothing for small ranges or where the kernel declines.
void AdviseHugePages(const void* p, std::size_t bytes);

/// push_back for lists that may grow to many megabytes: growth past 1 MiB takes the next block
/// with AdviseHugePages before the elements are moved into it.
template <class T>
void PushLarge(std::vector<T>& v, const T& value) {
  if (v.size() == v.capacity() && v.capacity() * sizeof(T) >= (std::size_t{1} << 20)) {
    v.reserve(v.capacity() * 2);
    AdviseHugePages(v.data(), v.capacity() * sizeof(T));
  }
  v.push_back(value);
}

}  // namespace tarn::util
