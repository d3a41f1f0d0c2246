// The vira executable: ties the run's context to SIGINT and SIGTERM and hands
// the arguments to the command line.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "config/env.h"
#include "rizuvuz/run.h"

#ifndef VIRA_COMMIT
#define VIRA_COMMIT ""
#endif

int main(int argc, char** argv) {
  // Block the two signals in every thread; one waiter thread takes them. The
  // first cancels the run; later ones are absorbed, so a second Ctrl-C during
  // a graceful stop does not cut it short.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  vira::ContextSource run(vira::Context::Background());
  std::thread([&run, signals] {
    bool cancelled = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&signals, &sig) != 0) continue;
      if (!cancelled) {
        cancelled = true;
        run.Cancel();
      }
    }
  }).detach();

  vira::FdWriter out(STDOUT_FILENO);
  vira::FdWriter err(STDERR_FILENO);
  vira::rizuvuz::Options options;
  options.Stdout = &out;
  options.Stderr = &err;
  options.LookupEnv = vira::config::ProcessLookupEnv();
  options.Version = VIRA_VERSION;
  options.Commit = VIRA_COMMIT;
  options.BuildDate = VIRA_BUILD_DATE;

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = vira::rizuvuz::Run(run.context(), args, options);
  // Exit without running static destructors while the signal thread is parked.
  std::fflush(nullptr);
  std::_Exit(code);
}
