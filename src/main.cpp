// tarn-api: read-only JSON reports about recordings. Configured by environment variables only.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/flags.h"
#include "service/service.h"
#include "util/logging.h"
#include "util/memory.h"

namespace {

namespace util = tarn::util;
using tarn::util::WriteAll;

[[noreturn]] void FailedToStart(const util::Error& err) {
  tarn::util::OutputSink::Flush();
  WriteAll(STDERR_FILENO, "Failed to start service: " + err.Detailed() + "\n");
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  tarn::util::ReturnLargeBlocks();
  // The default logger exists before anything else logs.
  tarn::util::DefaultLogger();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = tarn::config::ParseFlags(argc > 0 ? argv[0] : "tarn-api", args);
  if (flags.exit) {
    WriteAll(STDERR_FILENO, flags.stderrText);
    return flags.exitStatus;
  }

  auto logger = tarn::util::NewLogger();

  auto config = tarn::config::LoadConfig("");
  if (!config) logger->Fatal("Error reading config: " + config.error().Detailed());

  WriteAll(STDOUT_FILENO, "Config: " + tarn::config::Encode(*config) + "\n");

  // The I/O thread never takes SIGINT: only the main thread waits for it, and until it does an
  // interrupt keeps its default effect.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // One I/O thread: every request is I/O-bound (a few socket operations and small JSON), and one
  // thread serves them without cross-thread wake-ups or contended strands. Connections still
  // run on strands of their own, so more threads stay safe if a heavier load ever wants them.
  boost::asio::io_context ioc(1);
  auto work = boost::asio::make_work_guard(ioc);
  std::thread ioThread([&ioc] { ioc.run(); });
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);

  auto service = tarn::service::Service::New(std::move(*config), logger, ioc);
  if (auto st = service->Open([](util::Error err) { FailedToStart(err); }); !st)
    FailedToStart(st.error());

  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  int sig = 0;
  while (sigwait(&interrupt, &sig) != 0) {
  }

  tarn::util::DefaultLogger().Info("service exiting");
  if (auto st = service->Close(); !st) {
    tarn::util::DefaultLogger().Fatal("Error stopping service: " + st.error().Detailed());
  }

  work.reset();
  ioc.stop();
  ioThread.join();
  tarn::util::OutputSink::Flush();
  return 0;
}
