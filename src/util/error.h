#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::util {

/// An error value: cheap to copy (a shared pointer to an immutable node), safe to pass between
/// threads. Three forms:
///   plain   - a message only (errors coming from libraries and parsers);
///   created - a message plus the call stack where it was made (Error::New);
///   wrapped - a context text over an inner error plus the stack where the context was added.
/// Stacks are kept as raw return addresses and symbolized only when Detailed() prints them.
class Error {
 public:
  /// A message without a stack.
  static Error Plain(std::string message);
  /// A message with the stack of the caller of New.
  [[gnu::noinline]] static Error New(std::string message);
  /// `context` over `inner`, with the stack of the caller of Wrap.
  [[gnu::noinline]] static Error Wrap(Error inner, std::string context);

  /// One-line form: outermost context first, joined by ": ".
  std::string Message() const;
  /// Detailed form: for plain, the message; for created, the message then its stack; for
  /// wrapped, the inner detailed form, a newline, the context text and the layer's stack.
  std::string Detailed() const;

  struct Node;

 private:
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

/// Operations return a value or an error, never throw across module boundaries. A result must
/// not be dropped: a caller handles it, or discards it with a cast and says why. For a
/// coroutine's Task<Result<T>> that holds for the value of the co_await.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

/// Formats a captured stack as "\nfunction\n\tfile:line" per frame (innermost first, at most 32
/// frames), the files of the source tree named relative to it ("src/util/time.cpp"). In a
/// coroutine the stack ends with the coroutine's own frame: the event loop that resumed it is
/// left out. Symbol look-ups are cached process-wide.
std::string FormatStack(const std::vector<const void*>& frames);

/// Whether a frame of that (qualified) function name belongs to the event loop that resumed a
/// coroutine, where FormatStack ends a stack: from there on every error would show the same
/// executor plumbing.
bool IsEventLoopFrame(std::string_view name);

/// Captures up to 32 return addresses of the calling thread, skipping `skip` frames above the
/// caller of CaptureStack.
[[gnu::noinline]] std::vector<const void*> CaptureStack(int skip);

}  // namespace tarn::util
