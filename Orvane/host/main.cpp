#include "Platform/system/DescriptorLimit.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    // Before anything opens a descriptor: a burst of connections must not starve the host.
    orvane::platform::raiseDescriptorLimit();
    std::printf("Orvane host %s\n", ORVANE_VERSION);
    return 0;
}
