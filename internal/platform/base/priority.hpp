// Work that must yield the CPU to everything else of the process: run on a thread of its own at a
// raised nice value. When the CPUs are contended a nice-10 thread gets about a tenth of the share
// of a nice-0 one; unlike the idle scheduling class it is never starved outright by a busy CPU.
#pragma once

#include <functional>

namespace dz {

inline constexpr int lowPriorityNice = 10;

// Runs `work` on a new thread whose nice value is raised by `nice`, and waits for it. When the
// value cannot be set, the work runs at the usual priority. A thread's nice value is its own, so
// the caller's stays as it was.
void runAtLowPriority(const std::function<void()>& work, int nice = lowPriorityNice);

}  // namespace dz
