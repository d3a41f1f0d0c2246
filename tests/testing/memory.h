// Peak memory of a piece of work, for tests whose fault is memory.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vira::testing {

// True in builds whose allocator keeps freed memory aside (AddressSanitizer's
// quarantine), where resident sizes say nothing about the code under test.
inline constexpr bool kMemoryMeasurable =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

// Whether the system lets a process start its peak resident size afresh.
// Windows keeps a peak working set but has no call to reset it, so the
// growth during one piece of work cannot be told from earlier peaks.
#ifdef _WIN32
inline constexpr bool kPeakResidentResettable = false;
#else
inline constexpr bool kPeakResidentResettable = true;
#endif
inline constexpr const char* kNoPeakResetReason = "Windows cannot reset a process's peak working set";

// A "Vm...:" line of /proc/<pid>/status in bytes; nullopt when absent.
inline std::optional<long long> ProcStatusBytes(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(field + ":")) continue;
    std::istringstream value(line.substr(field.size() + 1));
    long long kib = 0;
    if (value >> kib) return kib * 1024;
  }
  return std::nullopt;
}

// Resets the peak resident size of process pid ("self" for this one), so
// that VmHWM afterwards is the peak of what came since.
inline bool ResetPeakResident(const std::string& pid) {
  std::ofstream clear("/proc/" + pid + "/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// How far this process's resident size rose above where it stood while
// work ran, in bytes; -1 when the kernel does not tell.
template <typename Work>
long long PeakResidentGrowth(Work&& work) {
  if (!ResetPeakResident("self")) return -1;
  auto before = ProcStatusBytes("self", "VmRSS");
  work();
  auto peak = ProcStatusBytes("self", "VmHWM");
  if (!before || !peak) return -1;
  return *peak - *before;
}

}  // namespace vira::testing
