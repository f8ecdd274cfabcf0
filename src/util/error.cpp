#include "util/error.h"

// GCC 12 reports a false -Wrestrict inside std::string appends here (its bug 105329).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <boost/stacktrace.hpp>
#include <mutex>
#include <unordered_map>

namespace tarn::util {

namespace {
constexpr std::size_t kMaxFrames = 32;

enum class Kind { kPlain, kCreated, kWrapped };
}  // namespace

struct Error::Node {
  Kind kind;
  std::string text;  // message, or context text for a wrapped error
  std::shared_ptr<const Node> inner;
  std::vector<const void*> stack;
};

std::vector<const void*> CaptureStack(int skip) {
  // Frame 0 of the capture is this function itself.
  boost::stacktrace::stacktrace st(static_cast<std::size_t>(skip) + 1, kMaxFrames);
  std::vector<const void*> frames;
  frames.reserve(st.size());
  for (const auto& f : st) frames.push_back(f.address());
  return frames;
}

Error Error::Plain(std::string message) {
  return Error(std::make_shared<const Node>(Node{Kind::kPlain, std::move(message), nullptr, {}}));
}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(
      Node{Kind::kCreated, std::move(message), nullptr, CaptureStack(1)}));
}

Error Error::Wrap(Error inner, std::string context) {
  return Error(std::make_shared<const Node>(
      Node{Kind::kWrapped, std::move(context), std::move(inner.node_), CaptureStack(1)}));
}

std::string Error::Message() const {
  std::string out;
  for (const Node* n = node_.get(); n; n = n->inner.get()) {
    out += n->text;
    if (n->kind == Kind::kWrapped) out += ": ";
  }
  return out;
}

namespace {

void AppendDetailed(const Error::Node* n, std::string& out) {
  if (n->kind == Kind::kWrapped) {
    AppendDetailed(n->inner.get(), out);
    out += '\n';
    out += n->text;
    out += FormatStack(n->stack);
    return;
  }
  out += n->text;
  if (n->kind == Kind::kCreated) out += FormatStack(n->stack);
}

// Drops the parameter list from a demangled name: "ns::f(int) const" -> "ns::f".
std::string QualifiedName(std::string name) {
  if (name.empty()) return "???";
  // Compiler-made copies ("f(int) [clone .actor]", a coroutine's body) are named for f.
  while (name.ends_with("]")) {
    auto clone = name.rfind(" [clone ");
    if (clone == std::string::npos) break;
    name.resize(clone);
  }
  std::size_t end = name.size();
  if (name.ends_with(" const")) end -= 6;
  if (end == 0 || name[end - 1] != ')') return name;
  int depth = 0;
  for (std::size_t i = end; i-- > 0;) {
    if (name[i] == ')') {
      ++depth;
    } else if (name[i] == '(') {
      if (--depth == 0) {
        // "(anonymous namespace)" is part of a name, not a parameter list.
        if (i > 0) return name.substr(0, i);
        return name;
      }
    }
  }
  return name;
}

struct SymbolEntry {
  std::string text;   // "\nfunction\n\tfile:line"
  bool loop = false;  // a frame of the event loop that resumed a coroutine
};

struct SymbolCache {
  std::mutex mu;
  std::unordered_map<const void*, SymbolEntry> entries;
};

// A source file named relative to the source tree ("src/util/time.cpp"): where the build machine
// kept the tree means nothing to a caller, and it would tell them about that machine. Files
// outside the tree (system headers) keep their full path.
std::string SourcePath(std::string file) {
  constexpr std::string_view kTree = TARN_SOURCE_DIR;  // ends in "/"
  if (file.starts_with(kTree)) file.erase(0, kTree.size());
  return file;
}

SymbolCache& Symbols() {
  static auto* cache = new SymbolCache();  // never destroyed: used until the process ends
  return *cache;
}

}  // namespace

bool IsEventLoopFrame(std::string_view name) {
  // A function template's name starts with its return type ("void boost::asio::..."): an
  // optimised build names the first frame of the loop that way, where an unoptimised one shows
  // the coroutine handle's resume() first. The return type ends at the first blank before any
  // template argument or parameter list.
  const std::size_t blank = name.find(' ');
  if (blank != std::string_view::npos && blank < name.find_first_of("<(")) {
    name.remove_prefix(blank + 1);
  }
  return name.starts_with("std::__n4861::coroutine_handle") ||
         name.starts_with("std::coroutine_handle") ||
         name.starts_with("boost::asio::detail::awaitable_");
}

std::string FormatStack(const std::vector<const void*>& frames) {
  std::string out;
  auto& cache = Symbols();
  std::lock_guard lock(cache.mu);
  for (std::size_t i = 0; i < frames.size() && i < kMaxFrames; ++i) {
    auto [it, inserted] = cache.entries.try_emplace(frames[i]);
    if (inserted) {
      boost::stacktrace::frame f(frames[i]);
      std::string file = SourcePath(f.source_file());
      std::string name = QualifiedName(f.name());
      SymbolEntry& entry = it->second;
      entry.loop = IsEventLoopFrame(name);
      entry.text = "\n";
      entry.text += name;
      entry.text += "\n\t";
      entry.text += file.empty() ? "???" : file;
      entry.text += ":";
      entry.text += std::to_string(f.source_line());
    }
    if (it->second.loop && i > 0) break;
    out += it->second.text;
  }
  return out;
}

std::string Error::Detailed() const {
  std::string out;
  AppendDetailed(node_.get(), out);
  return out;
}

}  // namespace tarn::util
