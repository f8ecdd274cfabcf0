#include "util/body_buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "util/memory.h"

namespace tarn::util {

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

BodyBuffer::~BodyBuffer() { Release(); }

void BodyBuffer::Release() {
  if (mapped_) {
    ::munmap(data_, capacity_ + kPadding);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  mapped_ = false;
}

bool BodyBuffer::reserve(std::size_t n) {
  if (n <= capacity_ && data_ != nullptr) return true;
  if (n > std::numeric_limits<std::size_t>::max() - kMapAlign) return false;
  if (n + kPadding < kMapThreshold) {
    void* grown = std::realloc(data_, n + kPadding);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = n;
    return true;
  }
  // Large bodies live in a mapping of their own that asks for transparent huge pages, so that
  // filling one takes a page fault per 2 MiB rather than per 4 KiB. Growth remaps the pages
  // instead of copying them.
  const std::size_t bytes = (n + kPadding + kMapAlign - 1) / kMapAlign * kMapAlign;
  void* block = MAP_FAILED;
  if (mapped_) {
    block = ::mremap(data_, capacity_ + kPadding, bytes, MREMAP_MAYMOVE);
  } else {
    block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED && data_ != nullptr) {
      std::memcpy(block, data_, size_);
      std::free(data_);
    }
  }
  if (block == MAP_FAILED) return false;
  util::AdviseHugePages(block, bytes);
  data_ = static_cast<char*>(block);
  capacity_ = bytes - kPadding;
  mapped_ = true;
  return true;
}

bool BodyBuffer::append(const char* bytes, std::size_t n) {
  if (n == 0) return true;
  if (n > capacity_ - size_ || data_ == nullptr) {
    if (n > std::numeric_limits<std::size_t>::max() - kMapAlign - size_) return false;
    std::size_t want = size_ + n;
    // Doubling keeps the number of moves logarithmic; pages past the data are never touched,
    // so the spare room costs address space, not resident memory.
    std::size_t grown = capacity_ < (std::size_t{1} << 62) ? capacity_ * 2 : want;
    if (!reserve(std::max({want, grown, std::size_t{4096}}))) return false;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

void BodyBuffer::erase_front(std::size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

const char* BodyBuffer::Padded() {
  if (data_ == nullptr && !reserve(0)) return nullptr;
  std::memset(data_ + size_, 0, kPadding);
  return data_;
}

}  // namespace tarn::util
