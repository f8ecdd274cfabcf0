#include "http/compression.h"

#include <libdeflate.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <new>

#include "util/memory.h"
#include "util/text.h"

namespace tarn::http {

namespace {

// libdeflate's fastest level: a large report's body must not add more to its answer time than
// writing the plain body would have cost, and the higher levels shrink these bodies little.
constexpr int kGzipLevel = 1;

constexpr std::string_view kBlanks = " \t";

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A weight "q=" qvalue in thousandths: "0" to "1", at most three decimals ("1" only with
// zeros). Nullopt when `text` is not one.
std::optional<int> ParseWeight(std::string_view text) {
  if (text.size() < 3 || (text[0] != 'q' && text[0] != 'Q') || text[1] != '=') return std::nullopt;
  std::string_view v = text.substr(2);
  if (v[0] != '0' && v[0] != '1') return std::nullopt;
  int whole = v[0] - '0';
  v.remove_prefix(1);
  if (v.empty()) return whole * 1000;
  if (v[0] != '.' || v.size() > 4) return std::nullopt;
  int thousandths = 0;
  int scale = 100;
  for (char c : v.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    thousandths += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && thousandths != 0) return std::nullopt;
  return whole * 1000 + thousandths;
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One compressor per thread: it holds a few hundred kilobytes of tables that every body
// reuses, and libdeflate lets only one thread use a compressor at a time.
libdeflate_compressor* ThreadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(kGzipLevel));
  if (!compressor) throw std::bad_alloc();
  return compressor.get();
}

// Makes the calling worker thread what compression needs, once per thread: named "tarn-gzip"
// (for top -H, and for a benchmark that tells when compression runs), and at 10 nice steps
// below the I/O thread, so that compressing a large body gives way to answering other requests
// and to the stores on the same cores. Where lowering is not allowed (a system-call filter), the
// worker keeps the process's priority.
void PrepareWorker() {
  thread_local const bool prepared = [] {
    pthread_setname_np(pthread_self(), "tarn-gzip");
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(current + 10, 19));
    return true;
  }();
  (void)prepared;
}

// Runs `work` on `workers` and resumes the calling coroutine on its own executor with the
// result; an exception of `work` is rethrown in the coroutine. The work is not cancelled with
// the coroutine: it runs to its end, and the coroutine resumes afterwards.
template <class T, class Work>
Task<T> onWorkers(asio::thread_pool& workers, Work work) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, T)>(
      [&workers](auto handler, asio::any_io_executor ex, Work work) {
        // The guard keeps the coroutine's io_context from running out of work meanwhile.
        asio::post(workers, [handler = std::move(handler), guard = asio::make_work_guard(ex),
                             work = std::move(work)]() mutable {
          PrepareWorker();
          std::exception_ptr error;
          T result{};
          try {
            result = work();
          } catch (...) {
            error = std::current_exception();
          }
          auto home = guard.get_executor();
          asio::post(home,
                     [handler = std::move(handler), error, result = std::move(result)]() mutable {
                       std::move(handler)(error, std::move(result));
                     });
        });
      },
      asio::use_awaitable, ex, std::move(work));
}

}  // namespace

bool AcceptsGzip(std::string_view acceptEncoding) {
  bool gzipNamed = false, gzipRefused = false, anyAdmits = false;
  std::string_view rest = acceptEncoding;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view element = util::TrimBlanks(rest.substr(0, comma), kBlanks);
    if (!element.empty()) {
      const auto semi = element.find(';');
      std::string_view coding = util::TrimBlanks(element.substr(0, semi), kBlanks);
      int weight = 1000;
      if (semi != std::string_view::npos) {
        auto parsed = ParseWeight(util::TrimBlanks(element.substr(semi + 1), kBlanks));
        if (!parsed) return false;
        weight = *parsed;
      }
      if (!IsToken(coding)) return false;
      if (util::EqualsIgnoreCase(coding, "gzip") || util::EqualsIgnoreCase(coding, "x-gzip")) {
        gzipNamed = true;
        if (weight == 0) gzipRefused = true;
      } else if (coding == "*") {
        if (weight > 0) anyAdmits = true;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (gzipNamed) return !gzipRefused;
  return anyAdmits;
}

bool AcceptsGzip(const Request& req) {
  std::string joined;
  bool found = false;
  for (const auto& field : req) {
    if (field.name() != bhttp::field::accept_encoding) continue;
    if (found) joined += ',';
    joined += field.value();
    found = true;
  }
  return found && AcceptsGzip(joined);
}

std::string Gzip(std::string_view body) {
  libdeflate_compressor* compressor = ThreadCompressor();
  std::string out;
  // Sized from the library's bound and written in place: no zero fill of a buffer that a large
  // body would mostly not use. The unused tail is kept rather than given back: its pages are
  // never touched, and shrinking would copy the body and unmap the buffer, which stalls the
  // other threads' page faults for as long.
  out.resize_and_overwrite(
      libdeflate_gzip_compress_bound(compressor, body.size()), [&](char* data, std::size_t size) {
        return libdeflate_gzip_compress(compressor, body.data(), body.size(), data, size);
      });
  return out;
}

HandlerFunc Compression(asio::thread_pool& workers) {
  return [&workers](Context& c) -> Task<void> {
    co_await c.Next();
    const unsigned status = c.Status();
    if (status < 200 || status >= 300 || c.Body().size() < kGzipMinBody) co_return;
    if (!AcceptsGzip(c.Req())) co_return;
    if (std::chrono::steady_clock::now() >= c.Deadline()) co_return;
    if (c.Body().size() < kGzipOffThreadBody) {
      c.Body() = Gzip(c.Body());
    } else {
      // The plain body moves to the worker and is freed there as soon as it is compressed. The
      // job is a named local: g++ 12 destroys a lambda temporary of a co_await expression twice.
      auto job = [plain = std::move(c.Body())]() mutable {
        std::string gzipped = Gzip(plain);
        std::string().swap(plain);
        return gzipped;
      };
      std::string gzipped = co_await onWorkers<std::string>(workers, std::move(job));
      c.Body() = std::move(gzipped);
    }
    c.AddHeader("Content-Encoding", "gzip");
    c.AddHeader("Vary", "Accept-Encoding");
  };
}

}  // namespace tarn::http
