#pragma once

#include <cstdint>

namespace orvane::platform {

// Raises the process's soft limit of open descriptors to its hard limit (capped by the kernel's
// per-process maximum), so that a burst of connections cannot starve the host at the usual soft
// limit of 1,024. Called once at start. Returns the soft limit in force afterwards; a limit
// that cannot be raised stays as it was.
std::uint64_t raiseDescriptorLimit();

} // namespace orvane::platform
