/*
 * Takes SIGINT and SIGTERM synchronously through sigwait, which needs them blocked beforehand:
 * otherwise their default action would end the process before WaitForStopSignal saw them.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

namespace vira::platform {

namespace {

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void BlockStopSignals() {
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStopSignal() {
  sigset_t signals = stopSignals();
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
}

}  // namespace vira::platform
