// The vira executable: ties the run's context to SIGINT and SIGTERM and hands
// the arguments to the command line.
#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/io.h"
#include "config/env.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "rizuvuz/run.h"

#ifndef VIRA_COMMIT
#define VIRA_COMMIT ""
#endif

int main(int argc, char** argv) {
  // Block the two signals in every thread; one waiter thread takes them. The
  // first cancels the run; later ones are absorbed, so a second Ctrl-C during
  // a graceful stop does not cut it short.
  vira::platform::BlockStopSignals();

  vira::ContextSource run(vira::Context::Background());
  std::thread([&run] {
    vira::platform::WaitForStopSignal();
    run.Cancel();
    for (;;) vira::platform::WaitForStopSignal();
  }).detach();

  vira::platform::FdWriter out(vira::platform::kStdout);
  vira::platform::FdWriter err(vira::platform::kStderr);
  vira::rizuvuz::Options options;
  options.Stdout = &out;
  options.Stderr = &err;
  options.StderrIsTerminal = vira::platform::IsTerminal(vira::platform::kStderr);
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
