/*
 * Runs `vira serve` as a child process and lets a test follow its log. The constructor writes the
 * configuration and creates both tokens with the binary before Start spawns the service, whose
 * standard error goes through a pipe to a reader thread. That thread appends to stderr_ under mu_
 * and signals cv_, on which Start and WaitForEvents wait. Stop, Kill and a failed Restart end the
 * process through Signal, which reaps it, sets pid_ to -1 and joins the reader, the state that
 * Restart needs. pid_, address_ and reader_ are not guarded by mu_, so starting and stopping
 * belong on one thread.
 */
#include "vira_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>

#include "testing/subprocess.h"

namespace vira::e2e {

namespace json = boost::json;

namespace {

// The secret that `vira token create` printed.
std::string CreateToken(const vira::testing::TempDir& dir, const std::string& name, const std::string& permission) {
  auto r = vira::testing::RunProcess(VIRA_BINARY, {"token", "create", name, "--permission", permission}, dir.path());
  std::smatch m;
  // A search, not a full match, because the output has other lines around the token.
  if (r.exit_code != 0 || !std::regex_search(r.out, m, std::regex("Token: (vir_[A-Za-z0-9_-]{43})\n")))
    throw std::runtime_error("token create " + name + " failed: " + r.err);
  return m[1];
}

}  // namespace

std::vector<json::object> EventsIn(std::string_view text, std::string_view msg) {
  std::vector<json::object> events;
  size_t start = 0;
  // Only lines that already have their newline are parsed, so an event whose second half is still
  // in the pipe is left for a later call instead of failing as broken JSON.
  for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    std::string_view line = text.substr(start, end - start);
    if (!line.starts_with('{')) continue;
    // A line that begins with a brace must be a complete JSON object with a string "msg"; anything
    // else throws.
    json::object event = json::parse(line).as_object();
    if (event.at("msg").as_string() == msg) events.push_back(std::move(event));
  }
  return events;
}

ViraServer::ViraServer(std::string_view config) {
  vira::testing::WriteFileText(dir_ / "vira.yaml", "dataDir: " + data_dir() + "\n" + std::string(config));
  admin_secret_ = CreateToken(dir_, "root", "admin");
  deploy_secret_ = CreateToken(dir_, "ci", "deploy");

  if (!Start()) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the program. Stopping first joins the reader, which also makes the Stderr() text below
    // complete.
    Stop();
    throw std::runtime_error("vira serve did not start: " + Stderr());
  }
}

bool ViraServer::Start() {
  int err_pipe[2];
  // Close-on-exec keeps the pipe's original descriptors out of spawned programs; the service keeps
  // only the copy made as its standard error. With the parent's write end closed after the spawn,
  // the reader sees the end of the stream once the service is gone.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
  const char* argv[] = {VIRA_BINARY, "serve", "--http-addr", "127.0.0.1:0", nullptr};
  const char* envp[] = {nullptr};
  int rc = posix_spawn(&pid_, VIRA_BINARY, &actions, nullptr, const_cast<char**>(argv), const_cast<char**>(envp));
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(err_pipe[0]);
    // A failed spawn leaves the pid unspecified, and Signal would send to any positive value.
    pid_ = -1;
    throw std::runtime_error("posix_spawn vira serve failed");
  }
  // The reader owns the read end and closes it. Assigning to reader_ requires that the previous
  // thread was joined.
  reader_ = std::thread([this, fd = err_pipe[0]] { ReadStderr(fd); });

  {
    std::unique_lock lock(mu_);
    // A service that exits early closes the pipe and ends this wait at once, without using up
    // kPatience.
    cv_.wait_for(lock, kPatience,
                 [this] { return stderr_closed_ || stderr_.find("\"msg\":\"vira listening\"") != std::string::npos; });
  }
  auto listening = Events("vira listening");
  if (listening.empty()) return false;
  address_ = std::string(listening[0].at("address").as_string());
  return true;
}

bool ViraServer::Restart() {
  if (pid_ > 0) return false;
  {
    // Left set, the closed flag would end the wait in Start before the new process had written
    // anything.
    std::lock_guard lock(mu_);
    stderr_.clear();
    stderr_closed_ = false;
  }
  address_.clear();
  if (Start()) return true;
  // The process may still be running without having reported an address; this reaps it and
  // collects the rest of its log.
  Signal(SIGKILL);
  return false;
}

ViraServer::~ViraServer() {
  if (pid_ > 0) Stop();
  if (reader_.joinable()) reader_.join();
}

int ViraServer::Stop() {
  if (pid_ <= 0) return -1;
  int status = Signal(SIGTERM);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ViraServer::Kill() {
  if (pid_ <= 0) return false;
  Signal(SIGKILL);
  return true;
}

int ViraServer::Signal(int sig) {
  int status = 0;
  if (pid_ > 0) {
    ::kill(pid_, sig);
    // A wait interrupted by a signal is repeated, since pid_ may be dropped only after the child
    // is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  // The process has ended, so its end of the pipe is closed and the reader
  // sees the end of the stream after the last line.
  if (reader_.joinable()) reader_.join();
  return status;
}

void ViraServer::ReadStderr(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is taken after the blocking read, so a silent service does not hold up callers of
    // Stderr().
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  stderr_closed_ = true;
  cv_.notify_all();
}

std::string ViraServer::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

// The temporary copy of the log lives until EventsIn returns, so the view into it stays valid.
std::vector<json::object> ViraServer::Events(std::string_view msg) const { return EventsIn(Stderr(), msg); }

bool ViraServer::WaitForEvents(std::string_view msg, size_t count) const {
  std::unique_lock lock(mu_);
  // The closed flag ends the wait but is no success, so the events are counted again under the
  // same lock. The count covers the whole log since the last start, including events written
  // before the call.
  return cv_.wait_for(lock, kPatience, [&] { return stderr_closed_ || EventsIn(stderr_, msg).size() >= count; }) &&
         EventsIn(stderr_, msg).size() >= count;
}

}  // namespace vira::e2e
