#pragma once

// What a measurement of this machine's encoders depends on, and how busy the machine was while
// it ran. A measurement is kept with the identity it was made under and made again once any
// part of that identity changes: another processor or count of processors, another machine, a
// new build of an encoding library, a render node added or removed.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvane::platform {

// Named parts, each compared as a text.
using EncodingIdentity = std::map<std::string, std::string>;

// This process's view: the processor model and count, the machine id, each loaded encoding
// library (libavcodec, libavutil, libx264, libx265, libva, libyuv) by its file name, size and
// modification time, and the render nodes present. Reads a few small files; cheap enough for
// the main thread.
EncodingIdentity encodingIdentity();

// The processors' ticks since boot, this process's own processor time and that of its host
// (the process that started it), whose work is not counted as others'.
struct ProcessorSample {
    std::uint64_t busyTicks = 0;
    std::uint64_t allTicks = 0;
    double ownSeconds = 0;
    double hostSeconds = 0;
};

// `host`: the process id of the host, 0 for none.
ProcessorSample sampleProcessors(int host = 0);
// A process's processor time (all its threads) in seconds; 0 when it cannot be read.
double processSeconds(int pid);

// The share (0 to 1) of the machine's processors that processes other than this one and its
// host used between two samples.
double othersShare(const ProcessorSample& before, const ProcessorSample& after,
                   double ticksPerSecond);
double processorTicksPerSecond();

// Whether any of the render nodes opens for reading and writing (a hardware encoder may then
// exist); nothing is initialised on it.
bool anyRenderNodeOpens(const std::vector<std::string>& nodes);

} // namespace orvane::platform
