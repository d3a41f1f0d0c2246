// Running another program on Windows: the command line gives the child
// exactly the arguments it was handed, the program is found on PATH alone,
// and the output, the working directory, the empty input, the cap and
// cancellation behave as on POSIX. The children are this test program
// again, started for one of the ProcessChild tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>
#undef ReplaceFile  // winbase.h's macro would rename platform::ReplaceFile
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/syserror.h"
#include "platform/internal/command_line.h"
#include "platform/process.h"
#include "testing/matchers.h"
#include "testing/self_process.h"
#include "testing/temp_dir.h"

namespace vira::platform {
namespace {

using testing::HasErrorMessage;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// The child's role travels in the environment, which leaves the argument list free for the values
// being checked. An unset, empty or unknown role makes the ProcessChild tests skip.
constexpr char kChildVariable[] = "VIRA_PROCESS_CHILD";
constexpr char kChildFileVariable[] = "VIRA_PROCESS_CHILD_FILE";
// GoogleTest's own runs end in 0 or 1, so a 3 shows that Report reached its last line rather than
// being skipped or failing.
constexpr int kChildExitCode = 3;

// Converts in two calls, one to measure and one to fill. The length is passed explicitly, so
// embedded NULs survive and no terminator is counted; empty text measures as 0 and gives an empty
// string.
std::string utf8(std::wstring_view text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The reverse of utf8, by the same two calls. With no flags set, invalid UTF-8 is replaced rather
// than reported, so this suits only text already known to convert.
std::wstring wide(std::string_view text) {
  int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The arguments as the child reads its command line back.
std::vector<std::string> splitCommandLine(const std::wstring& line) {
  int argc = 0;
  // One allocation holds both the pointer array and the strings, so the arguments are copied out
  // before the single LocalFree.
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
  ::LocalFree(argv);
  return args;
}

// The buffer has room for the longest path Windows allows. The returned length leaves out the
// terminator, so the resize trims the string to the path alone.
std::string selfPath() {
  std::wstring self(32768, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return utf8(self);
}

// Writes straight to the Win32 handle: no C runtime buffer that _Exit would lose, and no text mode
// that would turn "\n" into "\r\n" and upset the parent's exact comparisons.
void writeStd(DWORD which, std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Sets or clears a variable in the environment the children inherit.
void setVariable(const std::string& name, const std::string& value) { testing::SetEnv(name, value); }

// The children's side. Each runs only when a test below started this
// program for it; run directly, they skip.
TEST(ProcessChild, Report) {
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr || std::string_view(mode) != "report") GTEST_SKIP() << "runs only as RunProcess's child";
  // stderr carries the report: GoogleTest writes its own lines to stdout.
  std::wstring cwd(32768, L'\0');
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  char input[16];
  DWORD got = 0;
  // Empty input succeeds with 0 bytes and reports "stdin=0". A missing handle or a broken pipe
  // makes the read fail and reports "error", so the parent can tell the two apart.
  BOOL read = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), input, sizeof input, &got, nullptr);
  std::string report = "cwd=" + utf8(cwd) + "\nstdin=" + (read ? std::to_string(got) : "error") + "\nargs=";
  // The raw command line is read because GoogleTest removes its own flags from argv. Each argument
  // ends with 0x1F, so an empty one still shows: "a", "" becomes a, 0x1F, 0x1F.
  for (const std::string& arg : splitCommandLine(::GetCommandLineW())) report += arg + '\x1f';
  writeStd(STD_ERROR_HANDLE, report);
  writeStd(STD_OUTPUT_HANDLE, "\nto stdout\n");
  std::fflush(nullptr);
  // Leaves before GoogleTest can print a result or choose the exit code. _Exit flushes nothing,
  // hence the fflush before it.
  std::_Exit(kChildExitCode);
}

TEST(ProcessChild, Flood) {
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr || std::string_view(mode) != "flood") GTEST_SKIP() << "runs only as RunProcess's child";
  std::string block(64 << 10, 'x');
  // 64 blocks of 64 KiB make 4 MiB, far beyond the 65536 bytes that CapsTheOutput allows.
  for (int i = 0; i < 64; ++i) writeStd(STD_OUTPUT_HANDLE, block);
  std::_Exit(0);
}

// Says it runs (its process ID in a file), then waits far longer than any
// test: only a kill ends it early.
TEST(ProcessChild, Wait) {
  const char* mode = std::getenv(kChildVariable);
  const char* file = std::getenv(kChildFileVariable);
  if (mode == nullptr || std::string_view(mode) != "wait" || file == nullptr)
    GTEST_SKIP() << "runs only as RunProcess's child";
  { std::ofstream(testing::FsPath(std::string(file) + ".tmp")) << ::GetCurrentProcessId(); }
  // The stream above is closed by now, so the final name appears only with the whole process ID in
  // it. Written in place, the file could be seen while still empty, and the parent would read no
  // ID.
  std::filesystem::rename(testing::FsPath(std::string(file) + ".tmp"), testing::FsPath(file));
  ::Sleep(120000);
  std::_Exit(0);
}

// Holds the child's role for one scope. The environment belongs to the whole process, so two of
// these must not overlap; clearing it at the end keeps later ProcessChild tests skipping.
struct ChildMode {
  explicit ChildMode(const std::string& mode) { setVariable(kChildVariable, mode); }
  ~ChildMode() { setVariable(kChildVariable, ""); }
};

TEST(CommandLineTest, TheChildReadsBackExactlyTheArguments) {
  const std::vector<std::string> cases[] = {
      {"prog"},
      {"prog", "plain", "two words", ""},
      {"prog", "tab\there", "new\nline", "vertical\vtab"},
      {"prog", "say \"hi\"", "\"", "\"\"", "a\"b c\"d"},
      {"prog", "\\", "\\\\", "a\\b", "trailing\\", "trailing\\\\", "C:\\Program Files\\"},
      {"prog", "\\\"", "\\\\\"", "x\\\\\"y z"},
      {"prog", "& calc.exe", "%PATH%", "^", "|", "<in", ">out", "a;b"},
      {"prog", "--flag=a b", "ünïcødé ✓"},
      {"C:\\Program Files\\Git\\cmd\\git.exe", "x y"},
      {"\\\\server\\share\\tool.exe", "\\\\server\\share\\"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    auto line = internal::CommandLine(argv);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(splitCommandLine(*line), argv);
  }
}

TEST(CommandLineTest, RefusesWhatNoCommandLineCanCarry) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string message;
  };
  // Arguments are numbered from the program's name as 0, so "bad\xff" is argument 2. The explicit
  // length 9 keeps the bytes after the NUL; a plain literal would stop at "cut".
  const Case cases[] = {
      {"a quote in the program's name", {"pr\"og", "x"}, "the program's name contains a quote"},
      {"a NUL", {"prog", std::string("cut\0short", 9)}, "argument 1: name contains a NUL byte"},
      {"invalid UTF-8", {"prog", "ok", "bad\xff"}, "argument 2: name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(internal::CommandLine(c.argv), HasErrorMessage(c.message));
  }
}

TEST(RunProcessTest, OutputsExitCodeDirectoryAndInputAsGiven) {
  TempDir dir;
  ChildMode mode("report");
  const std::vector<std::string> args = {"a b", "\"quoted\"", "back\\slash\\", "", "& calc.exe"};
  // Without the filter the child would run the whole suite, including the tests that start
  // children.
  std::vector<std::string> argv = {selfPath(), "--gtest_filter=ProcessChild.Report"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(Context::Background(), argv, dir.path());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExitCode, kChildExitCode);
  EXPECT_THAT(r->Stdout, HasSubstr("\nto stdout\n"));

  std::string report = r->Stderr;
  size_t cwd_end = report.find('\n');
  ASSERT_NE(cwd_end, std::string::npos) << report;
  // Skips the 4 characters of "cwd=". The directory is then compared by identity, since one
  // directory can be spelled in several ways.
  std::string cwd = report.substr(4, cwd_end - 4);
  EXPECT_TRUE(std::filesystem::equivalent(testing::FsPath(cwd), testing::FsPath(dir.path()))) << cwd;
  EXPECT_THAT(report, HasSubstr("\nstdin=0\n"));
  std::string want_args;
  for (const std::string& a : argv) want_args += a + '\x1f';
  // The arguments come last and start 6 characters after the marker's beginning, so this
  // comparison also fails if anything else reaches stderr after them.
  EXPECT_EQ(report.substr(report.find("\nargs=") + 6), want_args);
}

TEST(RunProcessTest, CapsTheOutput) {
  ChildMode mode("flood");
  const std::string self = selfPath();
  EXPECT_THAT(RunProcess(Context::Background(), {self, "--gtest_filter=ProcessChild.Flood"}, "", 64 << 10),
              HasErrorMessage(self + " printed more than 65536 bytes"));
}

TEST(RunProcessTest, CancellingKillsTheProgram) {
  TempDir dir;
  const std::string started = dir / "started";
  ChildMode mode("wait");
  setVariable(kChildFileVariable, started);

  ContextSource source(Context::Background());
  // Lets the polling thread stop if RunProcess returns before the child has written its file, for
  // instance when the start fails; otherwise the join would wait forever.
  std::atomic<bool> returned{false};
  std::thread cancel([&] {
    while (!returned && !std::filesystem::exists(testing::FsPath(started)))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    source.Cancel();
  });
  auto r = RunProcess(source.context(), {selfPath(), "--gtest_filter=ProcessChild.Wait"}, "");
  returned = true;
  cancel.join();
  setVariable(kChildFileVariable, "");
  EXPECT_THAT(r, testing::HasError(ErrCanceled));

  // Stays 0 if the file is missing or unreadable, which the assertion below catches.
  DWORD pid = 0;
  std::ifstream(testing::FsPath(started)) >> pid;
  ASSERT_NE(pid, 0u);
  // A null handle is taken to mean that the process is gone. If it opens, a wait of 0 ms only asks
  // whether the process has ended, without giving it more time.
  HANDLE child = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (child != nullptr) {
    EXPECT_EQ(::WaitForSingleObject(child, 0), WAIT_OBJECT_0) << "the child still runs";
    ::CloseHandle(child);
  }
}

// PATH's absolute directories are searched, the current directory (where a
// checkout could hold a planted git.exe) and relative entries are not, and
// batch files are never run.
TEST(RunProcessTest, FindsProgramsOnPathOnly) {
  TempDir dir;
  const std::string planted = dir / "planted-child.exe";
  std::filesystem::copy_file(testing::FsPath(selfPath()), testing::FsPath(planted));
  { std::ofstream(testing::FsPath(dir / "script.bat")) << "@echo ran\r\n"; }
  const std::filesystem::path previous_dir = std::filesystem::current_path();
  std::filesystem::current_path(testing::FsPath(dir.path()));
  std::wstring previous_path(32768, L'\0');
  previous_path.resize(::GetEnvironmentVariableW(L"PATH", previous_path.data(), 32768));
  // Declared after dir and so destroyed before it: the process leaves the temporary directory
  // first, as Windows will not delete a process's current directory. It also runs when an
  // assertion returns early.
  struct Restore {
    std::filesystem::path dir;
    std::wstring path;
    ~Restore() {
      std::filesystem::current_path(dir);
      ::SetEnvironmentVariableW(L"PATH", path.c_str());
    }
  } restore{previous_dir, previous_path};
  ChildMode mode("report");
  // The name has no extension, so the search has to supply the .exe.
  const std::vector<std::string> argv = {"planted-child", "--gtest_filter=ProcessChild.Report"};

  auto missing = RunProcess(Context::Background(), {"no-such-program-here"}, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_THAT(missing.error().message(), StartsWith("run no-such-program-here: start: "));

  // The current directory holds planted-child.exe, but PATH does not name it.
  auto from_cwd = RunProcess(Context::Background(), argv, "");
  ASSERT_FALSE(from_cwd) << "ran from the current directory";
  EXPECT_TRUE(IsNotExist(from_cwd.error()));

  ::SetEnvironmentVariableW(L"PATH", (L".;" + previous_path).c_str());
  // The "." entry now leads to that same directory, yet the result must still be not found.
  auto relative = RunProcess(Context::Background(), argv, "");
  ASSERT_FALSE(relative) << "ran through a relative PATH entry";
  EXPECT_TRUE(IsNotExist(relative.error()));

  ::SetEnvironmentVariableW(L"PATH", (L"\"" + wide(dir.path()) + L"\";" + previous_path).c_str());
  // The same arguments succeed once the directory is listed by its absolute path, so the earlier
  // failures came from where the program lay. The entry is in quotes, which the search must strip.
  auto on_path = RunProcess(Context::Background(), argv, "");
  ASSERT_TRUE(on_path) << on_path.error().message();
  EXPECT_EQ(on_path->ExitCode, kChildExitCode);

  EXPECT_THAT(RunProcess(Context::Background(), {dir / "script.bat"}, ""),
              HasErrorMessage(HasSubstr("batch files are not run")));
  // The script's directory is on PATH by now, so the bare name is refused for being a batch file,
  // not for being missing.
  EXPECT_THAT(RunProcess(Context::Background(), {"script.bat"}, ""),
              HasErrorMessage(HasSubstr("batch files are not run")));
}

TEST(IsTerminalTest, RedirectedOutputIsNoTerminal) {
  // ctest (and any redirection) hands the tests files and pipes.
  TempDir dir;
  FILE* f = std::fopen((dir / "out").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Asked while the stream is open, because fclose also ends the descriptor.
  EXPECT_FALSE(IsTerminal(_fileno(f)));
  std::fclose(f);
  int nul = ::_open("NUL", _O_WRONLY);
  ASSERT_GE(nul, 0);
  // The C runtime's _isatty says yes here: NUL is a character device.
  EXPECT_FALSE(IsTerminal(nul));
  ::_close(nul);
}

}  // namespace
}  // namespace vira::platform
