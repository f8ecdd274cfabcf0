#pragma once

#include <cstddef>
#include <string_view>

namespace tarn::util {

/// The bytes of an answer's body, followed by kPadding spare bytes so that a JSON reader that
/// loads whole blocks may read past the end without a copy of the body. Small bodies live on the
/// heap; from kMapThreshold on, in a mapping of their own that asks for transparent huge pages
/// and grows by remapping, so growth never holds an old and a new copy resident at once.
/// Move-only; freed by Release() or the destructor.
class BodyBuffer {
 public:
  /// Spare bytes kept after the data (the block size of the JSON reader).
  static constexpr std::size_t kPadding = 64;

  BodyBuffer() = default;
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer();

  const char* data() const { return data_ != nullptr ? data_ : ""; }
  /// The data, writable; nullptr when nothing was ever stored.
  char* bytes() { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data(), size_}; }

  /// Makes room for `n` bytes of data in all, without changing size(). Returns false when the
  /// memory cannot be had.
  bool reserve(std::size_t n);
  /// Appends bytes, growing geometrically. Returns false when the memory cannot be had.
  bool append(const char* bytes, std::size_t n);
  /// Drops the first `n` bytes of the data (at most size()), keeping the memory.
  void erase_front(std::size_t n);
  /// The data with its padding zeroed (for a reader that looks past the end); nullptr when an
  /// empty buffer cannot get the memory for its padding.
  const char* Padded();
  /// Frees the memory; the buffer is empty afterwards.
  void Release();

 private:
  static constexpr std::size_t kMapThreshold = std::size_t{1} << 20;
  static constexpr std::size_t kMapAlign = std::size_t{2} << 20;  // one huge page

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // data bytes that fit before the padding
  bool mapped_ = false;       // data_ is a mapping of its own, else a heap block
};

}  // namespace tarn::util
