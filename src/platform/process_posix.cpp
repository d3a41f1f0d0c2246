/*
 * Spawns a child whose standard output and error feed two pipes, and collects both until each has
 * ended. A single poll loop drains the pipes and looks at the context on every turn; after that
 * the child is reaped and its status becomes the exit code. A return from inside the loop kills
 * and reaps the child first, so that no zombie is left.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/scope_exit.h"
#include "platform/fd.h"
#include "platform/process.h"

extern char** environ;

namespace vira::platform {

namespace {

Error errnoError(const std::string& program, std::string_view what, int err) {
  return Failf("run {}: {}: {}", program, what, std::strerror(err)).error();
}

Result<void> makePipe(UniqueFd& read_end, UniqueFd& write_end, const std::string& program) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(errnoError(program, "pipe", errno));
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return Ok();
}

}  // namespace

Result<ProcessOutput> RunProcess(const Context& ctx, const std::vector<std::string>& argv, const std::string& dir,
                                 size_t max_output) {
  if (argv.empty()) return Failf("run: no program given");
  const std::string& program = argv[0];
  UniqueFd out_read, out_write, err_read, err_write;
  VIRA_CHECK(makePipe(out_read, out_write, program));
  VIRA_CHECK(makePipe(err_read, err_write, program));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  ScopeExit destroy_actions = [&] { posix_spawn_file_actions_destroy(&actions); };
  // The child gets an empty input rather than the caller's, so a program that reads it sees the
  // end at once. The copies made on 1 and 2 lose the close-on-exec flag that the pipe ends
  // themselves carry.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, hence rc and not errno.
  if (int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, args.data(), environ); rc != 0)
    return Fail(errnoError(program, "start", rc));
  // While a write end stays open here, the reads below would never see the end of the stream.
  out_write.Reset();
  err_write.Reset();
  // Both pipes are read in one loop: neither read may block on the other.
  (void)::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  (void)::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  bool killed = false;
  auto reap = [&]() -> Result<int> {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return Fail(errnoError(program, "wait", errno));
    }
    // A child ended by SIGKILL (9) gives 137, as a shell would report it.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
  };
  auto stop = [&] {
    if (!killed) ::kill(pid, SIGKILL);
    killed = true;
    (void)reap();
  };

  ProcessOutput output;
  struct Stream {
    UniqueFd* fd;
    std::string* text;
  } streams[] = {{&out_read, &output.Stdout}, {&err_read, &output.Stderr}};
  char buf[16384];
  while (out_read.valid() || err_read.valid()) {
    if (auto err = ctx.Err()) {
      stop();
      return Fail(*err);
    }
    pollfd fds[2];
    int n = 0;
    for (const Stream& s : streams)
      if (s.fd->valid()) fds[n++] = {s.fd->get(), POLLIN, 0};
    // The 100 ms limit bounds how long a cancellation goes unnoticed while the child prints
    // nothing.
    if (::poll(fds, n, 100) < 0 && errno != EINTR) {
      // Saved first, since the kill and wait in stop may overwrite errno.
      int err = errno;
      stop();
      return Fail(errnoError(program, "poll", err));
    }
    for (Stream& s : streams) {
      if (!s.fd->valid()) continue;
      ssize_t got = ::read(s.fd->get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        s.fd->Reset();
        continue;
      }
      // Tested before appending, so the text never grows past the cap; exactly max_output bytes
      // still pass.
      if (s.text->size() + static_cast<size_t>(got) > max_output) {
        stop();
        return Failf("{} printed more than {} bytes", program, max_output);
      }
      s.text->append(buf, static_cast<size_t>(got));
    }
  }
  VIRA_TRY(output.ExitCode, reap());
  return output;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace vira::platform
