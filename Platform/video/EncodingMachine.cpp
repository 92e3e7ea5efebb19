#include "Platform/video/EncodingMachine.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <link.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace orvane::platform {
namespace {

std::string firstLine(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

std::string processorModel() {
    std::ifstream file("/proc/cpuinfo");
    std::string line;
    // x86 names the model; other architectures name their hardware or part.
    for (const std::string_view key : {"model name", "Hardware", "CPU part"}) {
        file.clear();
        file.seekg(0);
        while (std::getline(file, line)) {
            if (line.starts_with(key)) {
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    const auto start = line.find_first_not_of(" \t", colon + 1);
                    return start == std::string::npos ? std::string{} : line.substr(start);
                }
            }
        }
    }
    return {};
}

constexpr std::array<std::string_view, 6> encodingLibraries{"libavcodec", "libavutil", "libx264",
                                                            "libx265",    "libva.",    "libyuv"};

int addLibrary(dl_phdr_info* info, std::size_t, void* data) {
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') {
        return 0;
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(info->dlpi_name, error);
    if (error) {
        return 0;
    }
    const std::string name = resolved.filename().string();
    if (std::none_of(encodingLibraries.begin(), encodingLibraries.end(),
                     [&name](std::string_view prefix) { return name.starts_with(prefix); })) {
        return 0;
    }
    struct stat status {};
    std::string value = "present";
    if (::stat(resolved.c_str(), &status) == 0) {
        value = std::to_string(status.st_size) + " bytes, modified " +
                std::to_string(status.st_mtim.tv_sec) + "." +
                std::to_string(status.st_mtim.tv_nsec);
    }
    (*static_cast<EncodingIdentity*>(data))["library " + name] = value;
    return 0;
}

} // namespace

EncodingIdentity encodingIdentity() {
    EncodingIdentity identity;
    identity["processor"] = processorModel();
    identity["processors"] = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    std::string machine = firstLine("/etc/machine-id");
    if (machine.empty()) {
        machine = firstLine("/var/lib/dbus/machine-id");
    }
    identity["machine"] = machine;
    dl_iterate_phdr(addLibrary, &identity);
    std::string nodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("renderD")) {
            nodes += (nodes.empty() ? "" : " ") + name;
        }
    }
    identity["render nodes"] = nodes;
    return identity;
}

double processSeconds(int pid) {
    if (pid <= 0) {
        return 0;
    }
    const std::string text = firstLine(("/proc/" + std::to_string(pid) + "/stat").c_str());
    // The name in parentheses may hold spaces and parentheses of its own.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 1));
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime
    std::string field;
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    for (int index = 0; index < 11; ++index) {
        if (!(fields >> field)) {
            return 0;
        }
    }
    if (!(fields >> user >> system)) {
        return 0;
    }
    return static_cast<double>(user + system) / processorTicksPerSecond();
}

ProcessorSample sampleProcessors(int host) {
    ProcessorSample sample;
    std::istringstream fields(firstLine("/proc/stat"));
    std::string label;
    fields >> label;
    // user nice system idle iowait irq softirq steal
    std::array<std::uint64_t, 8> ticks{};
    for (auto& value : ticks) {
        if (!(fields >> value)) {
            value = 0;
        }
    }
    sample.busyTicks = ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6] + ticks[7];
    sample.allTicks = sample.busyTicks + ticks[3] + ticks[4];
    timespec own{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) == 0) {
        sample.ownSeconds = static_cast<double>(own.tv_sec) + own.tv_nsec / 1e9;
    }
    if (host > 0) {
        sample.hostSeconds = processSeconds(host);
    }
    return sample;
}

double processorTicksPerSecond() {
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<double>(ticks) : 100.0;
}

double othersShare(const ProcessorSample& before, const ProcessorSample& after,
                   double ticksPerSecond) {
    if (after.allTicks <= before.allTicks || ticksPerSecond <= 0) {
        return 0;
    }
    const double all = static_cast<double>(after.allTicks - before.allTicks) / ticksPerSecond;
    const double busy =
        static_cast<double>(after.busyTicks - std::min(after.busyTicks, before.busyTicks)) /
        ticksPerSecond;
    const double others = busy - (after.ownSeconds - before.ownSeconds) -
                          std::max(after.hostSeconds - before.hostSeconds, 0.0);
    return std::clamp(others / all, 0.0, 1.0);
}

bool anyRenderNodeOpens(const std::vector<std::string>& nodes) {
    for (const auto& node : nodes) {
        const int descriptor = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
        if (descriptor >= 0) {
            ::close(descriptor);
            return true;
        }
    }
    return false;
}

} // namespace orvane::platform
