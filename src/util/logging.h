#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::util {

enum class Level { kPanic, kFatal, kError, kWarning, kInfo, kDebug, kTrace };

/// Key/value pairs of one entry; written in ascending byte order of their keys.
using Fields = std::vector<std::pair<std::string, std::string>>;

/// Writes whole lines to a file descriptor under its own lock: logfmt when the descriptor is not
/// a terminal, the coloured form when it is. Entries below level info are dropped. Safe for
/// concurrent use.
class Logger {
 public:
  /// A logger writing to `fd`; `terminal` picks the coloured form.
  Logger(int fd, bool terminal);

  void Log(Level level, std::string_view msg, Fields fields = {});
  void Info(std::string_view msg, Fields fields = {}) { Log(Level::kInfo, msg, std::move(fields)); }
  void Error(std::string_view msg, Fields fields = {}) {
    Log(Level::kError, msg, std::move(fields));
  }
  /// Writes the line completely, then ends the process with status 1 (nothing else is done).
  [[noreturn]] void Fatal(std::string_view msg, Fields fields = {});

  /// The logfmt form of one entry (without the trailing newline); `now` is the entry's time.
  static std::string FormatText(std::chrono::system_clock::time_point now, Level level,
                                std::string_view msg, Fields fields);
  /// The terminal form; `sinceStart` is the time since the process started.
  static std::string FormatTerminal(std::chrono::seconds sinceStart, Level level,
                                    std::string_view msg, Fields fields);

 private:
  int fd_;
  bool terminal_;
  std::mutex mu_;
};

/// The service logger: standard output, terminal form when standard output is a terminal.
std::shared_ptr<Logger> NewLogger();

/// The process-wide default logger (same format, level and output); used by the start-up and
/// stop steps only.
Logger& DefaultLogger();

/// A logfmt value: bare when every byte is an ASCII letter, digit or one of - . _ / @ ^ + (or
/// the value is empty), otherwise quoted.
std::string LogValue(std::string_view v);

/// RFC 3339 local time with whole seconds and the zone offset ("Z" for UTC).
std::string LocalRFC3339(std::chrono::system_clock::time_point t);

/// Writes all of `data` to `fd`, retrying on short writes and EINTR.
void WriteAll(int fd, std::string_view data);

/// Standard output for log and access lines. Whole lines are appended to a buffer that a
/// background thread writes out every few milliseconds (or at once when it grows large), so a
/// busy server does not pay one write call per request. Lines keep their order. Safe for
/// concurrent use.
class OutputSink {
 public:
  /// Appends whole lines (each ending in a newline).
  static void Append(std::string_view lines);
  /// Writes out everything appended so far; call before ending the process.
  static void Flush();
};

}  // namespace tarn::util
