#pragma once

#include <pthread.h>
#include <signal.h>

namespace tarn::util {

/// Blocks every signal in the calling thread while it lives and restores the thread's mask
/// after. Threads started meanwhile inherit the full mask, so a signal meant for the main
/// thread (SIGINT, which it waits for to stop in order) never reaches them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace tarn::util
