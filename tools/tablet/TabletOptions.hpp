#pragma once

#include "OrvaneTransport/ClientFeatures.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::tablet {

// A command line that cannot be run; the text says why.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the identity message carries (or that none is sent).
enum class IdentityMode {
    normal,
    omitCertificate,
    emptyCertificate,
    corruptCertificate,
    otherCertificate,
    none
};

// Ways to be a bad peer, for the hostile-connection tests.
enum class Misbehaviour {
    none,
    noCertificate, // TLS without a client certificate
    plain,         // no TLS at all: the raw bytes (or garbage) over TCP
    silent,        // TCP, then nothing
    garbage,       // a frame of an unknown type right after the hello
};

// From `at` after the hello (from the start when absent) the tablet reads at most
// `bitsPerSecond` of the host's stream, as a slow link would carry it; none: as fast as it comes.
struct ReadRateStep {
    std::optional<std::chrono::milliseconds> at;
    std::optional<std::uint64_t> bitsPerSecond;
    bool operator==(const ReadRateStep&) const = default;
};

// "RATE[@TIME],RATE@TIME...": RATE in bits per second or "clear", TIME as in scripts; only the
// first step may go without a time. In time order. Throws UsageError.
std::vector<ReadRateStep> parseReadRate(const std::string& text);

struct TabletOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 9000;
    std::optional<std::filesystem::path> certificateFolder;
    int certificateDays = 3650; // validity of a newly made certificate; negative: already expired
    std::string deviceId = "orvane-tablet";
    std::string deviceName = "Reference Tablet";

    bool sendFeatures = true;
    std::optional<std::uint32_t> flags; // exact flags; default: derived from the sections
    std::vector<transport::DecoderComponentCapability> decoders;
    std::uint32_t tabletVersionCode = 1;
    std::uint32_t sessionToken = 0;
    std::optional<transport::DisplaySection> display;

    IdentityMode identity = IdentityMode::normal;
    bool identityFirst = false;
    // How long the identity takes after the hello (a slow link, an app still starting).
    std::chrono::milliseconds identityDelay{0};

    std::chrono::milliseconds clockSyncInterval{0};
    std::string script;
    std::optional<std::uint8_t> autoReportKind;
    std::uint32_t autoReportAfterFrames = 0;
    std::uint8_t alternatesLeft = 0;

    // How fast the tablet reads, step by step; empty: as fast as the bytes come.
    std::vector<ReadRateStep> readRate;

    std::optional<std::filesystem::path> saveVideo;
    bool decode = false;
    // Where the last decoded picture goes when the run ends (decodes).
    std::optional<std::filesystem::path> savePicture;
    std::optional<std::uint64_t> frameLimit;
    std::optional<std::chrono::milliseconds> duration;

    Misbehaviour misbehaviour = Misbehaviour::none;
    std::vector<std::uint8_t> raw;

    // The client-features message as the options describe it.
    transport::ClientFeatures features() const;
};

// Parses the arguments after the program name. Throws UsageError.
TabletOptions parseOptions(const std::vector<std::string>& arguments);

std::string usageText();

// Shared by the option and script parsers: a decimal or 0x-prefixed number within `max`.
std::uint64_t parseNumber(const std::string& text, std::uint64_t max, const std::string& what);
std::vector<std::uint8_t> parseHex(const std::string& text);

} // namespace orvane::tablet
