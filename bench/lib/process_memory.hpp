// A process's resident and peak resident memory as the kernel counts them (/proc/<pid>/status),
// which is what the benchmarks of memory report.
#pragma once

#include <fstream>
#include <string>

namespace quorvel::bench {

struct ProcessMemory {
  long resident_kib = -1;  // VmRSS; -1 when the process is gone
  long peak_kib = -1;      // VmHWM
};

// `pid` "self" for the calling process.
inline ProcessMemory process_memory(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  ProcessMemory memory;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) memory.resident_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) memory.peak_kib = std::stol(line.substr(6));
  }
  return memory;
}

inline long resident_kib(int pid) { return process_memory(std::to_string(pid)).resident_kib; }

}  // namespace quorvel::bench
