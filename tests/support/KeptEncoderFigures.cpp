#include "tests/support/KeptEncoderFigures.hpp"

#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"

#include <stdexcept>

namespace orvane::testsupport {

void keepEncoderFigures(const std::filesystem::path& dataHome) {
    const std::filesystem::path file =
        dataHome / "Orvane" / std::string(EncoderCapabilitiesProbe::cacheFileName);
    // Written by the host's own probe, so that the file is what a host keeps for this machine.
    auto source = EncoderCapabilitiesProbe::thisMachine(
        platform::ApplicationSupportFolder(dataHome / "Orvane"));
    // Tried here rather than in a child: this test program is no measuring child.
    const auto factory = CompressionSessionFactory::standard();
    const HardwareEncoders hardware{hardwareEncoderOpens(factory, VideoCodec::h264),
                                    hardwareEncoderOpens(factory, VideoCodec::hevc)};
    source.hardwareOpens = [hardware](platform::CancellationToken) { return hardware; };
    EncoderCapabilities figures =
        EncoderCapabilities::provisionalFigures(hardware.h264, hardware.hevc);
    figures.provisional = false;
    source.measure = [figures](platform::CancellationToken) {
        return EncoderMeasurement{figures, 0};
    };
    {
        platform::VirtualRuntime runtime;
        EncoderCapabilitiesProbe probe(runtime, source);
        probe.start();
        runtime.runUntilIdle();
    }
    if (!std::filesystem::exists(file)) {
        throw std::runtime_error("the encoders' figures were not kept in " + file.string());
    }
}

} // namespace orvane::testsupport
