// Runs this test program again as a child, to show what another process
// sees: a child test reads what the parent hands it from the environment.
#pragma once

#ifdef _WIN32
#include "testing/windows_api.h"
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace vira::testing {

// Sets the environment variable name to value for this process and the
// children it starts from now on.
inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

// This program running one of its tests as a child, started at once and
// waited for by Wait (or the destructor); the child inherits the
// environment as it is when it starts.
class SelfTestProcess {
 public:
  explicit SelfTestProcess(const std::string& test) {
    const std::string filter = "--gtest_filter=" + test;
#ifdef _WIN32
    std::wstring self(32768, L'\0');
    self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
    std::wstring command = L"\"" + self + L"\" " + std::wstring(filter.begin(), filter.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
      throw std::runtime_error("CreateProcessW failed");
    ::CloseHandle(process.hThread);
    process_ = process.hProcess;
    id_ = static_cast<long>(process.dwProcessId);
#else
    std::vector<char> self(4096);
    ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) throw std::runtime_error("readlink /proc/self/exe failed");
    self[static_cast<size_t>(n)] = '\0';
    char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
    if (::posix_spawn(&pid_, self.data(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("posix_spawn failed");
    id_ = static_cast<long>(pid_);
#endif
  }
  SelfTestProcess(const SelfTestProcess&) = delete;
  SelfTestProcess& operator=(const SelfTestProcess&) = delete;
  ~SelfTestProcess() { (void)Wait(); }

  // The child's process ID, as it would learn it from platform::ProcessID.
  long pid() const { return id_; }

  // Ends the child at once, as a crash would, and waits for it.
  void Kill() {
#ifdef _WIN32
    if (process_ != nullptr) ::TerminateProcess(process_, 1);
#else
    if (pid_ > 0) ::kill(pid_, SIGKILL);
#endif
    (void)Wait();
  }

  // The child's exit code (-1 when a signal ended it); the same again on
  // later calls.
  int Wait() {
#ifdef _WIN32
    if (process_ != nullptr) {
      ::WaitForSingleObject(process_, INFINITE);
      DWORD code = 0;
      ::GetExitCodeProcess(process_, &code);
      ::CloseHandle(process_);
      process_ = nullptr;
      code_ = static_cast<int>(code);
    }
#else
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
#endif
    return code_;
  }

 private:
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
  long id_ = 0;
  int code_ = -1;
};

// Runs this program with --gtest_filter=<test> and waits for it; its exit
// code. The child inherits the environment.
inline int RunSelfTest(const std::string& test) { return SelfTestProcess(test).Wait(); }

#ifdef _WIN32
// A start signal for children: each waits at the gate (named by the
// environment variable the parent sets) until the parent opens it, so that
// they all begin their work at the same moment.
class StartGate {
 public:
  StartGate() {
    static int count = 0;
    name_ = "vira-test-gate-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count);
    event_ = ::CreateEventA(nullptr, TRUE, FALSE, name_.c_str());
    if (event_ == nullptr) throw std::runtime_error("CreateEventA failed");
  }
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  ~StartGate() { ::CloseHandle(event_); }

  const std::string& name() const { return name_; }
  void Open() { ::SetEvent(event_); }

  // The child's side; false when there is no such gate.
  static bool WaitAt(const std::string& name) {
    HANDLE event = ::OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (event == nullptr) return false;
    bool opened = ::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
    ::CloseHandle(event);
    return opened;
  }

 private:
  std::string name_;
  HANDLE event_ = nullptr;
};
#endif

}  // namespace vira::testing
