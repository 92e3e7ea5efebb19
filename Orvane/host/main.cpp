#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::printf("Orvane host %s\n", ORVANE_VERSION);
    return 0;
}
