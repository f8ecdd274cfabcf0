#include "store/answer_json_framing.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>

namespace tarn::store {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The number of bits set in a 16-bit mask (without the library call that a popcount compiles
// to on the baseline instruction set).
std::size_t Ones16(uint32_t x) {
  x = x - ((x >> 1) & 0x5555u);
  x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
  x = (x + (x >> 4)) & 0x0F0Fu;
  return (x + (x >> 8)) & 0x1Fu;
}

}  // namespace

DocumentFraming::Outside JsonFraming::Classify(char c) const {
  if (IsBlank(c)) return Outside::kBlank;
  return c == '{' ? Outside::kStart : Outside::kOther;
}

// The scan starts just after the document's opening brace.
void JsonFraming::Begin() {
  next_ = 1;
  depth_ = 1;
  inString_ = false;
  escaped_ = false;
}

std::optional<std::size_t> JsonFraming::End(std::string_view document) {
  const char* data = document.data();
  const std::size_t n = document.size();
  std::size_t i = next_;
  while (i < n) {
    const char c = data[i];
    if (escaped_) {
      escaped_ = false;
      ++i;
      continue;
    }
    if (const std::size_t skipped = skipBlocks(data, i, n); skipped != i) {
      i = skipped;
      continue;
    }
    if (inString_) {
      if (c == '\\') {
        escaped_ = true;
      } else if (c == '"') {
        inString_ = false;
      }
    } else if (c == '"') {
      inString_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if ((c == '}' || c == ']') && --depth_ == 0) {
      return i + 1;
    }
    ++i;
  }
  next_ = i;
  return std::nullopt;
}

// Passes over whole blocks of 16 bytes inside a document, from `i`, that hold no backslash and
// cannot close it, keeping the string state and the depth; returns where the scan must go on
// byte by byte (`i` itself when the block there needs it). Rows are mostly digits and short
// texts, so nearly every block is passed over whole.
std::size_t JsonFraming::skipBlocks(const char* data, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lower = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)) != 0) break;
    const __m128i folded = _mm_or_si128(v, lower);
    const auto quotes = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
    // Bit j: byte j lies in a string (its opening quote counted in, its closing one out).
    uint32_t inString = quotes ^ (quotes << 1);
    inString ^= inString << 2;
    inString ^= inString << 4;
    inString ^= inString << 8;
    inString = (inString ^ (inString_ ? 0xFFFFu : 0u)) & 0xFFFFu;
    const auto opens =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, open))) & ~inString;
    const auto closes =
        static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(folded, close))) & ~inString;
    const std::size_t closed = Ones16(closes);
    if (closed >= depth_) break;  // the document may end in this block
    depth_ = depth_ + Ones16(opens) - closed;
    inString_ = (inString >> 15) != 0;
  }
#else
  (void)data;
  (void)n;
#endif
  return i;
}

}  // namespace tarn::store
