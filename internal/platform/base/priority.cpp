#include "internal/platform/base/priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace dz {

void runAtLowPriority(const std::function<void()>& work, int nice) {
  std::thread worker([&work, nice] {
    // On Linux the nice value belongs to the thread named by its id.
    const id_t self = static_cast<id_t>(::gettid());
    (void)::setpriority(PRIO_PROCESS, self, ::getpriority(PRIO_PROCESS, self) + nice);
    work();
  });
  worker.join();
}

}  // namespace dz
