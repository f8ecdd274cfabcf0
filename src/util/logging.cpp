#include "util/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "util/signals.h"
#include "util/text.h"

namespace tarn::util {

namespace {

const auto kProcessStart = std::chrono::steady_clock::now();

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

int LevelColor(Level level) {
  switch (level) {
    case Level::kDebug:
    case Level::kTrace:
      return 37;
    case Level::kWarning:
      return 33;
    case Level::kError:
    case Level::kFatal:
    case Level::kPanic:
      return 31;
    default:
      return 36;
  }
}

bool IsBareByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void SortFields(Fields& fields) {
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

std::string LogValue(std::string_view v) {
  if (std::all_of(v.begin(), v.end(), IsBareByte)) return std::string(v);
  return Quote(v);
}

std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string Logger::FormatText(std::chrono::system_clock::time_point now, Level level,
                               std::string_view msg, Fields fields) {
  SortFields(fields);
  std::string line = "time=" + Quote(LocalRFC3339(now)) + " level=" + std::string(LevelName(level));
  if (!msg.empty()) line += " msg=" + LogValue(msg);
  for (const auto& [k, v] : fields) line += " " + k + "=" + LogValue(v);
  return line;
}

std::string Logger::FormatTerminal(std::chrono::seconds sinceStart, Level level,
                                   std::string_view msg, Fields fields) {
  SortFields(fields);
  const int color = LevelColor(level);
  std::string name(LevelName(level));
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  name.resize(std::min<std::size_t>(name.size(), 4));
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  // Messages may carry request values; escaped, they cannot end the line or drive the terminal.
  const std::string text = EscapeText(msg);
  char buf[64];
  std::snprintf(buf, sizeof buf, "\x1b[%dm", color);
  std::string line = buf + name + "\x1b[0m";
  std::snprintf(buf, sizeof buf, "[%04lld] ", static_cast<long long>(sinceStart.count()));
  line += buf;
  line += text;
  // The message column is 44 code points wide.
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    DecodeRune(text, i, len);
    i += len;
    ++width;
  }
  if (width < 44) line.append(44 - width, ' ');
  line += ' ';
  for (const auto& [k, v] : fields) {
    std::snprintf(buf, sizeof buf, " \x1b[%dm", color);
    line += buf + k + "\x1b[0m=" + LogValue(v);
  }
  return line;
}

Logger::Logger(int fd, bool terminal) : fd_(fd), terminal_(terminal) {}

void Logger::Log(Level level, std::string_view msg, Fields fields) {
  if (level > Level::kInfo) return;
  std::string line =
      terminal_ ? FormatTerminal(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - kProcessStart),
                                 level, msg, std::move(fields))
                : FormatText(std::chrono::system_clock::now(), level, msg, std::move(fields));
  line += '\n';
  if (fd_ == STDOUT_FILENO) {
    OutputSink::Append(line);  // keeps its order with the access lines
    return;
  }
  std::lock_guard lock(mu_);
  WriteAll(fd_, line);
}

void Logger::Fatal(std::string_view msg, Fields fields) {
  Log(Level::kFatal, msg, std::move(fields));
  OutputSink::Flush();
  std::_Exit(1);
}

namespace {

class Sink {
 public:
  void Append(std::string_view lines) {
    std::unique_lock lock(mu_);
    const bool first = buffer_.empty();
    buffer_.append(lines);
    if (!started_) {
      started_ = true;
      // Lives as long as the process (the sink is never destroyed); Flush() before exiting.
      // It takes no signals, so an interrupt always reaches the thread that waits for it.
      AllSignalsBlocked blocked;
      writer_ = std::thread([this] { Run(); });
    }
    // The writer sleeps while there is nothing to write: the first lines wake it, and so does a
    // full batch.
    if (first || buffer_.size() >= kEager) cv_.notify_one();
  }

  void Flush() {
    std::lock_guard writing(writeMu_);
    std::string out;
    {
      std::lock_guard lock(mu_);
      out.swap(buffer_);
    }
    WriteAll(STDOUT_FILENO, out);
  }

 private:
  static constexpr std::size_t kEager = 64 * 1024;

  void Run() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // Asleep while there is nothing to write, so that an idle service does not wake every
        // few milliseconds; once lines come, up to 5 ms more for others to join them in one
        // write, unless a batch is full already.
        cv_.wait(lock, [this] { return !buffer_.empty(); });
        cv_.wait_for(lock, std::chrono::milliseconds(5),
                     [this] { return buffer_.size() >= kEager; });
        if (buffer_.empty()) continue;  // a Flush() from elsewhere took them
      }
      Flush();
    }
  }

  std::mutex mu_;       // guards buffer_ and started_
  std::mutex writeMu_;  // one writer at a time, so lines keep their order
  std::condition_variable cv_;
  std::string buffer_;
  bool started_ = false;
  std::thread writer_;
};

Sink& TheSink() {
  static auto* sink = new Sink();  // used until the process ends
  return *sink;
}

}  // namespace

void OutputSink::Append(std::string_view lines) { TheSink().Append(lines); }

void OutputSink::Flush() { TheSink().Flush(); }

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::shared_ptr<Logger> NewLogger() {
  return std::make_shared<Logger>(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
}

Logger& DefaultLogger() {
  static Logger* logger = new Logger(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1);
  return *logger;
}

}  // namespace tarn::util
