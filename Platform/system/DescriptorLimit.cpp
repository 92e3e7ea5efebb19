/*
 * Raises the soft limit on open descriptors as far as the hard limit and the kernel allow, and
 * reports the limit in force.
 */
#include "Platform/system/DescriptorLimit.hpp"

#include <fstream>
#include <sys/resource.h>

namespace orvane::platform {

namespace {

// The kernel refuses a limit above its per-process maximum, which an unlimited hard limit is.
rlim_t kernelMaximum() {
    std::ifstream file("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    if (file >> value && value > 0) {
        return static_cast<rlim_t>(value);
    }
    // Used when the file cannot be read; it is the kernel's usual default.
    return 1'048'576;
}

} // namespace

std::uint64_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    rlim_t wanted = limit.rlim_max;
    if (wanted == RLIM_INFINITY || wanted > kernelMaximum()) {
        wanted = kernelMaximum();
    }
    // Leaves a sufficient limit alone, so the call never lowers it.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) {
        return limit.rlim_cur;
    }
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
        return limit.rlim_cur;
    }
    return raised.rlim_cur;
}

} // namespace orvane::platform
