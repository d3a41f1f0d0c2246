#include "platform/process.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>

#include "base/syserror.h"
#include "platform/internal/command_line.h"
#include "platform/internal/program_path.h"
#include "platform/internal/win32.h"
#include "platform/internal/win32_handle.h"
#include "platform/platform.h"

namespace vira::platform {

using internal::UniqueHandle;
using internal::WinSyscallError;

namespace {

Error runError(const std::string& program, std::string_view what, DWORD code) {
  return Errorf("run {}: {}", program, WinSyscallError(what, code));
}

// One output stream of the child: the read end stays here (overlapped, so
// that one thread can wait for both streams, the child and cancellation at
// once); the write end is the child's, the only handle it inherits for it.
// Anonymous pipes know no overlapped reads, hence a named one, unique and
// first of its name so nobody else can have made it first.
struct OutputPipe {
  UniqueHandle read;
  UniqueHandle write;
};

Result<OutputPipe> makeOutputPipe(const std::string& program) {
  static std::atomic<unsigned> counter{0};
  std::string name = "\\\\.\\pipe\\vira-run-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)) + "-" + RandomDecimal();
  VIRA_TRY(std::wstring wide, internal::Wide(name));
  OutputPipe pipe;
  pipe.read.Reset(::CreateNamedPipeW(
      wide.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 << 10, 0, nullptr));
  if (!pipe.read.valid()) return Fail(runError(program, "pipe", ::GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  pipe.write.Reset(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!pipe.write.valid()) return Fail(runError(program, "pipe", ::GetLastError()));
  return pipe;
}

// The attribute that limits what the child inherits to the handles named:
// without it, a child started by another thread at the same moment would
// inherit this child's pipe ends too and hold its output open.
class InheritList {
 public:
  Result<void> Init(const std::string& program, HANDLE* handles, size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size))
      return Fail(runError(program, "attribute list", ::GetLastError()));
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr))
      return Fail(runError(program, "attribute list", ::GetLastError()));
    return Ok();
  }
  ~InheritList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<char[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Reads one pipe with one overlapped read at a time. The destructor cancels
// a read still under way and waits for it: the system writes into buf_ and
// overlapped_ until the read is over.
class PipeReader {
 public:
  PipeReader(UniqueHandle pipe, std::string* text) : pipe_(std::move(pipe)), text_(text) {}
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() {
    if (!pending_) return;
    ::CancelIoEx(pipe_.get(), &overlapped_);
    DWORD got = 0;
    ::GetOverlappedResult(pipe_.get(), &overlapped_, &got, TRUE);
  }

  bool open() const { return open_; }
  HANDLE event() const { return event_.get(); }
  bool ready() const { return pending_ && ::WaitForSingleObject(event_.get(), 0) == WAIT_OBJECT_0; }

  // Starts the next read; a pipe whose writers are all gone is closed.
  Result<void> Start(const std::string& program) {
    if (!event_.valid()) {
      event_.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!event_.valid()) return Fail(runError(program, "event", ::GetLastError()));
    }
    overlapped_ = OVERLAPPED{};
    overlapped_.hEvent = event_.get();
    if (::ReadFile(pipe_.get(), buf_, sizeof buf_, nullptr, &overlapped_) || ::GetLastError() == ERROR_IO_PENDING) {
      pending_ = true;
      return Ok();
    }
    return closeOrFail(program, ::GetLastError());
  }

  // Takes what the finished read brought (at most max_output bytes in all)
  // and starts the next one.
  Result<void> Finish(const std::string& program, size_t max_output) {
    DWORD got = 0;
    BOOL ok = ::GetOverlappedResult(pipe_.get(), &overlapped_, &got, FALSE);
    pending_ = false;
    if (!ok) return closeOrFail(program, ::GetLastError());
    if (text_->size() + got > max_output) return Failf("{} printed more than {} bytes", program, max_output);
    text_->append(buf_, got);
    return Start(program);
  }

 private:
  Result<void> closeOrFail(const std::string& program, DWORD code) {
    if (code != ERROR_BROKEN_PIPE) return Fail(runError(program, "read", code));
    open_ = false;
    return Ok();
  }

  UniqueHandle pipe_;
  UniqueHandle event_;
  std::string* text_;
  OVERLAPPED overlapped_{};
  char buf_[16384];
  bool pending_ = false;
  bool open_ = true;
};

// How long to wait before the context's deadline passes (INFINITE without
// one); its cancellation wakes the wait through an event instead.
DWORD untilDeadline(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return INFINITE;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// Ends the child at once and waits until it is gone. Its own children live
// on, as they do after a kill on POSIX.
void terminate(HANDLE process) {
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
}

}  // namespace

Result<ProcessOutput> RunProcess(const Context& ctx, const std::vector<std::string>& argv, const std::string& dir,
                                 size_t max_output) {
  if (argv.empty()) return Failf("run: no program given");
  const std::string& program = argv[0];
  auto path = internal::FindProgram(program);
  if (!path) return Failf("run {}: start: {}", program, path.error());
  auto command_line = internal::CommandLine(argv);
  if (!command_line) return Failf("run {}: {}", program, command_line.error());
  std::wstring wide_dir;
  if (!dir.empty()) {
    auto d = internal::WidePath("chdir", dir);
    if (!d) return Failf("run {}: {}", program, d.error());
    wide_dir = std::move(*d);
  }

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  UniqueHandle null_input(
      ::CreateFileW(L"NUL", GENERIC_READ, internal::kShareAll, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!null_input.valid()) return Fail(runError(program, "open NUL", ::GetLastError()));
  VIRA_TRY(OutputPipe out, makeOutputPipe(program));
  VIRA_TRY(OutputPipe err, makeOutputPipe(program));

  HANDLE inherited[] = {null_input.get(), out.write.get(), err.write.get()};
  InheritList inherit_list;
  VIRA_CHECK(inherit_list.Init(program, inherited, std::size(inherited)));
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_input.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = inherit_list.get();
  PROCESS_INFORMATION info{};
  // The program is named by its full path, never looked up by the system:
  // CreateProcessW would search vira's directory and the current one first.
  if (!::CreateProcessW(path->c_str(), command_line->data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                        nullptr, wide_dir.empty() ? nullptr : wide_dir.c_str(), &startup.StartupInfo, &info))
    return Fail(runError(program, "start", ::GetLastError()));
  UniqueHandle process(info.hProcess);
  ::CloseHandle(info.hThread);
  // Only the child holds the write ends now, so its exit ends the reads.
  out.write.Reset(INVALID_HANDLE_VALUE);
  err.write.Reset(INVALID_HANDLE_VALUE);
  null_input.Reset(INVALID_HANDLE_VALUE);

  UniqueHandle cancelled(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelled.valid()) {
    DWORD code = ::GetLastError();
    terminate(process.get());
    return Fail(runError(program, "event", code));
  }
  std::stop_callback on_cancel(ctx.StopToken(), [&] { ::SetEvent(cancelled.get()); });

  ProcessOutput output;
  PipeReader readers[] = {{std::move(out.read), &output.Stdout}, {std::move(err.read), &output.Stderr}};
  auto fail = [&](Error e) -> Result<ProcessOutput> {
    terminate(process.get());
    return Fail(std::move(e));
  };
  for (PipeReader& r : readers)
    if (auto started = r.Start(program); !started) return fail(started.error());

  // Reads until both streams end, then waits for the exit; cancellation
  // and the deadline end either wait.
  for (;;) {
    if (auto e = ctx.Err()) return fail(*e);
    HANDLE waits[3] = {cancelled.get()};
    DWORD n = 1;
    for (PipeReader& r : readers)
      if (r.open()) waits[n++] = r.event();
    if (n == 1) waits[n++] = process.get();
    DWORD woke = ::WaitForMultipleObjects(n, waits, FALSE, untilDeadline(ctx));
    if (woke == WAIT_FAILED) return fail(runError(program, "wait", ::GetLastError()));
    if (woke == WAIT_TIMEOUT) continue;
    bool reading = false;
    for (PipeReader& r : readers) {
      if (r.ready())
        if (auto done = r.Finish(program, max_output); !done) return fail(done.error());
      reading = reading || r.open();
    }
    if (!reading && ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) break;
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return Fail(runError(program, "wait", ::GetLastError()));
  output.ExitCode = static_cast<int>(code);
  return output;
}

// A console, and one that draws the escape sequences a progress line is
// made of: Windows 10's console does once asked to, older ones would print
// them, so there the answer is no. Redirected output (a file, a pipe, NUL,
// which _isatty takes for a terminal) has no console mode at all.
bool IsTerminal(int fd) {
  HANDLE h = internal::HandleOf(fd);
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace vira::platform
