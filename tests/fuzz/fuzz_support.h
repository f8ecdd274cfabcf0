// Helpers shared by the fuzz targets: every target is one LLVMFuzzerTestOneInput over a parser
// of outside input, plus checks of what the parser promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tarn::fuzz {

/// The input as text.
inline std::string_view AsText(const uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A broken promise: reported with the input's place in the target and turned into a crash, so
/// libFuzzer keeps the input as an artifact.
[[noreturn]] inline void Broken(const char* file, int line, const char* what,
                                std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %.*s\n", file, line, what,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

/// Splits the input at the first `separator`: the part before it goes to `head`, the rest is
/// returned. Without a separator `head` takes everything.
inline std::string_view TakeField(std::string_view& rest, char separator) {
  auto at = rest.find(separator);
  std::string_view head = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
  return head;
}

}  // namespace tarn::fuzz

#define FUZZ_CHECK(cond, detail)                                            \
  do {                                                                      \
    if (!(cond)) ::tarn::fuzz::Broken(__FILE__, __LINE__, #cond, (detail)); \
  } while (0)
