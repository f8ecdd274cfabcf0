/*
 * Finds where a MessagePack document ends in a buffer that may still be growing, by stepping over
 * values without decoding them. Position, payload bytes left to skip and a stack of outstanding
 * value counts survive between calls, so a scan resumes where the bytes ran out. Until a document
 * is complete, the caller must pass the same bytes again with more appended. After that the state
 * starts over at offset 0, so the next buffer must begin at the next document.
 */
#include <cstring>
#include <string>

#include "store/answer_msgpack.h"
#include "store/msgpack_text.h"

namespace tarn::store {

namespace {

using msgpack::Load16;
using msgpack::Load32;

std::string AtByte(std::string_view what, std::size_t at) {
  return std::string(what) + " at byte " + std::to_string(at);
}

}  // namespace

DocumentFraming::Outside MsgpackDocumentFraming::Classify(char c) const {
  const auto b = static_cast<uint8_t>(c);
  // fixmap, map 16, map 32
  return (b & 0xf0) == 0x80 || b == 0xde || b == 0xdf ? Outside::kStart : Outside::kOther;
}

void MsgpackFraming::Reset() {
  pos_ = 0;
  skip_ = 0;
  // The bottom level stands for the document itself, which is one outstanding value; depth 0
  // therefore means that it is complete.
  depth_ = 1;
  pending_[0] = 1;
  failed_ = false;
  failure_.clear();
}

void MsgpackFraming::fail(std::string text) {
  failed_ = true;
  failure_ = std::move(text);
}

std::optional<std::size_t> MsgpackFraming::Next(std::string_view buffered) {
  return scan(buffered, nullptr);
}

// Each round skips payload, closes finished containers, then reads one header. An empty result
// means either that more bytes are needed or that the scan failed, which failed_ tells apart. With
// `containers` given, the start and end offsets of non-empty containers in the outer levels are
// recorded too.
std::optional<std::size_t> MsgpackFraming::scan(std::string_view buffered, Containers* containers) {
  if (failed_) return std::nullopt;
  const auto* data = reinterpret_cast<const uint8_t*>(buffered.data());
  const std::size_t size = buffered.size();
  std::size_t pos = pos_;
  uint64_t skip = skip_;
  std::size_t depth = depth_;
  auto save = [&] {
    pos_ = pos;
    skip_ = skip;
    depth_ = depth;
  };
  for (;;) {
    if (skip != 0) {
      // Payload may be longer than what has arrived: a 10-byte text with 4 bytes present leaves 6
      // to skip in the next call.
      if (skip > size - pos) {
        skip -= size - pos;
        pos = size;
        save();
        return std::nullopt;
      }
      pos += static_cast<std::size_t>(skip);
      skip = 0;
    }
    // Has to follow the skip, because a value is counted off at its header, before its payload has
    // passed. It is a loop since one value can end several containers, as the 1 in [[1]] does.
    while (depth > 0 && pending_[depth - 1] == 0) {
      --depth;
      if (containers != nullptr && depth != 0 && depth <= containers->levels) {
        containers->ends[containers->open[depth]].second = pos;
      }
    }
    if (depth == 0) {
      Reset();
      return pos;
    }
    // Tested after the closing step, so a document that ends exactly with the buffer is reported
    // without waiting for another byte.
    if (pos == size) {
      save();
      return std::nullopt;
    }
    const uint8_t b = data[pos];
    // One byte of a scalar whose whole size the type byte gives: fixints, nil, booleans.
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      --pending_[depth - 1];
      ++pos;
      continue;
    }
    uint64_t count = 0;  // values a container holds
    bool container = false;
    std::size_t header = 1;
    const std::size_t avail = size - pos;
    if (b >= 0xa0 && b <= 0xbf) {
      skip = b & 0x1f;
    } else if (b >= 0x80 && b <= 0x9f) {
      container = true;
      // A map holds a key and a value per entry, so 0x82 announces 4 values, while the array 0x92
      // announces 2.
      count = b <= 0x8f ? 2u * (b & 0x0f) : (b & 0x0f);
    } else {
      switch (b) {
        case 0xc1:
          fail(AtByte("invalid MessagePack type byte 0xc1", pos));
          return std::nullopt;
        case 0xca:
          skip = 4;
          break;
        case 0xcb:
          skip = 8;
          break;
        case 0xcc:
        case 0xd0:
          skip = 1;
          break;
        case 0xcd:
        case 0xd1:
          skip = 2;
          break;
        case 0xce:
        case 0xd2:
          skip = 4;
          break;
        case 0xcf:
        case 0xd3:
          skip = 8;
          break;
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:
          skip = 1 + (uint64_t{1} << (b - 0xd4));  // the ext type, then 1 to 16 bytes
          break;
        case 0xc4:
        case 0xd9:
        case 0xc7:
          header = 2;
          if (avail < header) break;
          // The length of an ext value leaves out its type byte, so 0xc7 with length 3 skips 4
          // bytes.
          skip = data[pos + 1] + (b == 0xc7 ? 1u : 0u);
          break;
        case 0xc5:
        case 0xda:
        case 0xc8:
          header = 3;
          if (avail < header) break;
          skip = Load16(data + pos + 1) + (b == 0xc8 ? 1u : 0u);
          break;
        case 0xc6:
        case 0xdb:
        case 0xc9:
          header = 5;
          if (avail < header) break;
          skip = uint64_t{Load32(data + pos + 1)} + (b == 0xc9 ? 1u : 0u);
          break;
        case 0xdc:
        case 0xde:
          header = 3;
          container = true;
          if (avail < header) break;
          count = uint64_t{Load16(data + pos + 1)} * (b == 0xde ? 2u : 1u);
          break;
        default:  // 0xdd, 0xdf
          header = 5;
          container = true;
          if (avail < header) break;
          // Widened before doubling: a map 32 may announce up to 4294967295 entries, and twice
          // that does not fit in 32 bits.
          count = uint64_t{Load32(data + pos + 1)} * (b == 0xdf ? 2u : 1u);
          break;
      }
      // Nothing has been counted off or advanced yet, so reading the same header again later
      // counts its value once.
      if (avail < header) {
        // The header is read again whole when more bytes have come.
        skip = 0;
        save();
        return std::nullopt;
      }
    }
    // Guards the write to pending_[depth] below. Depth starts at 1, so kMaxDepth nested containers
    // pass and one more fails, even an empty one.
    if (container && depth > kMaxDepth) {
      fail(AtByte("MessagePack value nested deeper than " + std::to_string(kMaxDepth) + " levels",
                  pos));
      return std::nullopt;
    }
    // Counts the value in its parent, which must happen before a container pushes its own level.
    --pending_[depth - 1];
    pos += header;
    // An empty container is complete with its header, so it gets neither a level nor a recorded
    // range.
    if (container && count != 0) {
      if (containers != nullptr && depth <= containers->levels) {
        // Inner containers append their own ranges before this one closes, so its index is kept
        // per depth to fill in the end later.
        containers->open[depth] = containers->ends.size();
        containers->ends.emplace_back(pos - header, 0);
      }
      pending_[depth++] = count;
    }
  }
}

}  // namespace tarn::store
