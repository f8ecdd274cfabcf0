#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace tarn::util {

/// Asks the kernel to back the untouched 2 MiB-aligned part of [p, p + bytes) with transparent
/// huge pages, for large blocks of fresh memory that are filled once: backed so, a block takes
/// one page fault per 2 MiB instead of one per 4 KiB. Pages already touched keep their small
/// pages. Does nothing for small ranges or where the kernel declines.
void AdviseHugePages(const void* p, std::size_t bytes);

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

/// Keeps the two largest answer texts between answers. A large report writes its answer text
/// once, into fresh memory whose pages the kernel zeroes on first touch while the caller waits
/// (about a seventh of a month-long report's CPU, measured); a kept text's pages are resident
/// already. Two, so that the two reports of one camera, asked in turn or at once, each find theirs.
class TextKeeper {
 public:
  /// Texts smaller than this come from the allocator's own reused memory and are not kept.
  static constexpr std::size_t kMin = std::size_t{4} << 20;
  /// A larger kept text would hold more memory idle than it saves: the two hold at most 128 MiB,
  /// and a month of a busy 4-stream camera takes 34 MB.
  static constexpr std::size_t kMax = std::size_t{64} << 20;

  /// An empty text with room for at least `bytes`: the smallest kept one whose room is at least
  /// `bytes` and at most twice that (a small answer does not take the buffer a concurrent large
  /// one would then allocate anew), else a new one.
  std::string Take(std::size_t bytes);

  /// Takes back a text that has been sent. It is kept, in place of the smaller kept one, when
  /// its room lies within [kMin, kMax] and exceeds that one's; what is not kept is freed.
  void Keep(std::string&& text);

 private:
  std::mutex mu_;
  std::array<std::string, 2> kept_;  // room below kMin: none kept there
};

/// The keeper of the process's answer texts.
TextKeeper& AnswerTexts();

}  // namespace tarn::util
