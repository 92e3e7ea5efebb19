// Fuzzes the JSON stores with whatever a damaged or hand-edited file could hold.
//
// Properties, each a crash when broken:
// - "trusted-devices.json": decoding either returns devices or throws std::runtime_error; devices
//   that decode encode back to text that decodes to the same devices.
// - "tablet-display-choices.json": loading never throws and gives an object; every record reads
//   as choices that write and read back unchanged, and an update that changes nothing leaves
//   an existing record alone, and its position resolves to a finite origin among screens that
//   hold its anchor; a move-over snapshot that reads writes and reads back unchanged; forgetting
//   its tablets and persisting gives a file that loads back as exactly what was persisted.
// - the user-defaults file: loading never throws; every value read back after a write survives
//   a reload unchanged.
// - "encoder-measurement.json": decoding either gives figures within the measurement's bounds,
//   with hardware only where it opens, that encode back to text that decodes the same, or
//   throws std::runtime_error; a probe started over the file serves what decoded (a measurement
//   of a quiet machine) or else measures, and keeps what it measured for the next start.

#include "Orvane/link/TrustedDeviceStore.hpp"
#include "Orvane/pipeline/EncoderCapabilitiesProbe.hpp"
#include "Orvane/settings/OriginResolution.hpp"
#include "Orvane/settings/TabletDisplayChoicesCoding.hpp"
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/JsonFileUserDefaults.hpp"
#include "Platform/system/Log.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

using namespace orvane;
using nlohmann::json;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The stores write through and sync every file; on a disk that caps the run at a few inputs a
// second. Memory-backed files (shared memory is a RAM file system) keep the same code paths.
std::filesystem::path memoryFolder() {
    const std::filesystem::path shared = "/dev/shm";
    std::error_code error;
    if (std::filesystem::is_directory(shared, error) && ::access(shared.c_str(), W_OK) == 0) {
        return shared;
    }
    return std::filesystem::temp_directory_path();
}

constexpr std::string_view scratchPrefix = "orvane-json-fuzz-";

// libFuzzer ends a run without running exit handlers, and memory is not given back by itself:
// the folders of runs whose process is gone are removed at the next start.
void removeLeftovers(const std::filesystem::path& parent) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(scratchPrefix)) {
            continue;
        }
        const std::string digits = name.substr(scratchPrefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const auto pid = static_cast<pid_t>(std::stol(digits));
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            std::filesystem::remove_all(entry.path(), error);
        }
    }
}

const std::filesystem::path& scratch() {
    static const std::filesystem::path folder = [] {
        const std::filesystem::path parent = memoryFolder();
        removeLeftovers(parent);
        auto path = parent / (std::string(scratchPrefix) + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        return path;
    }();
    return folder;
}

void writeRaw(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::remove_all(path);
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void trustedDevices(std::string_view text) {
    std::vector<TrustedDevice> devices;
    try {
        devices = TrustedDeviceStore::decode(text);
    } catch (const std::runtime_error&) {
        return;
    }
    std::string encoded;
    try {
        encoded = TrustedDeviceStore::encode(devices);
    } catch (const std::exception&) {
        return; // text that is not UTF-8 is refused at save time, never written
    }
    check(TrustedDeviceStore::decode(encoded) == devices);
}

void choiceRecords(const TabletDisplayChoicesStore& store, const json& root,
                   const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        const json& record = root["tablets"][id];
        const auto choices = choices_coding::decodeRecord(record);
        check(choices_coding::decodeRecord(choices_coding::encodeRecord(choices)) == choices);
        json copy = root;
        const bool changed = store.update(copy, id, [](TabletDisplayChoices&) {});
        check(record.is_object() ? !changed && copy == root : changed);

        const auto* anchored = std::get_if<AnchoredPosition>(&choices.position);
        const std::vector<AnchorScreen> screens{
            {anchored ? anchored->screen : "main", {0, 0, 1512, 982}, 1},
            {"side", {1512, 0, 1000, 800}, 2}};
        const auto resolved = resolveOrigin(choices.position, 1200, 800, screens);
        check(resolved && std::isfinite(resolved->origin.x) && std::isfinite(resolved->origin.y));
    }
}

void moveOverSnapshot(const json& root) {
    const auto moveOver = root.find("moveOver");
    if (moveOver == root.end()) {
        return;
    }
    if (const auto snapshot = choices_coding::decodeSnapshot(*moveOver)) {
        check(choices_coding::decodeSnapshot(choices_coding::encodeSnapshot(*snapshot)) ==
              snapshot);
    }
}

void displayChoices(std::string_view text) {
    const auto file = scratch() / "tablet-display-choices.json";
    // A kept-aside copy of an unreadable file would pile up from run to run.
    for (const auto& entry : std::filesystem::directory_iterator(scratch())) {
        if (entry.path().filename().string().starts_with("tablet-display-choices.json.")) {
            std::filesystem::remove_all(entry.path());
        }
    }
    writeRaw(file, text);
    TabletDisplayChoicesStore store([file] { return file; });
    json root = store.loadRoot();
    check(root.is_object());
    std::vector<std::string> ids;
    if (auto tablets = root.find("tablets"); tablets != root.end() && tablets->is_object()) {
        for (const auto& [id, record] : tablets->items()) {
            ids.push_back(id);
        }
    }
    choiceRecords(store, root, ids);
    moveOverSnapshot(root);
    store.forgetTablets(root, ids);
    if (store.persist(root)) {
        json expected = root;
        expected["version"] = 1;
        check(store.loadRoot() == expected);
    }
}

void userDefaults(std::string_view text) {
    const auto file = scratch() / "defaults.json";
    for (const auto& entry : std::filesystem::directory_iterator(scratch())) {
        if (entry.path().filename().string().starts_with("defaults.json.")) {
            std::filesystem::remove_all(entry.path());
        }
    }
    writeRaw(file, text);
    std::vector<std::pair<std::string, std::optional<platform::DefaultsValue>>> seen;
    {
        platform::JsonFileUserDefaults defaults(file);
        for (const auto& key : defaults.keys()) {
            seen.emplace_back(key, defaults.value(key));
        }
        defaults.setValue("fuzz.written", platform::DefaultsValue{std::int64_t{1}});
    }
    platform::JsonFileUserDefaults reloaded(file);
    for (const auto& [key, value] : seen) {
        if (key != "fuzz.written") {
            check(reloaded.value(key) == value);
        }
    }
}

void removeKeptAside(std::string_view name) {
    for (const auto& entry : std::filesystem::directory_iterator(scratch())) {
        if (entry.path().filename().string().starts_with(std::string(name) + ".")) {
            std::filesystem::remove_all(entry.path());
        }
    }
}

void encoderMeasurement(std::string_view text) {
    const platform::EncodingIdentity identity{{"machine", "fuzz"}, {"processors", "8"}};
    // The seeds say H.264 hardware opens; this machine has none for HEVC.
    const HardwareEncoders hardware{true, false};
    std::optional<KeptMeasurement> decoded;
    try {
        decoded = EncoderCapabilitiesProbe::decodeKept(text, identity, hardware);
    } catch (const std::runtime_error&) {
    }
    if (decoded) {
        check(!figuresOutOfBounds(decoded->measurement.capabilities));
        check(!decoded->measurement.capabilities.hevc.hardwareOpens);
        check(EncoderCapabilitiesProbe::decodeKept(
                  EncoderCapabilitiesProbe::encodeKept(*decoded, identity), identity, hardware) ==
              decoded);
    }

    const auto file = scratch() / "encoder-measurement.json";
    removeKeptAside("encoder-measurement.json");
    writeRaw(file, text);
    EncoderMeasurement measured;
    measured.capabilities = EncoderCapabilities::provisionalFigures(true, false);
    measured.capabilities.provisional = false;
    int measurements = 0;
    EncoderCapabilitiesProbe::Source source;
    source.identity = [identity] { return identity; };
    source.cacheFile = [file] { return file; };
    source.hardwareOpens = [hardware](platform::CancellationToken) { return hardware; };
    source.measure = [&](platform::CancellationToken) {
        ++measurements;
        return measured;
    };
    platform::VirtualRuntime runtime;
    for (int start = 0; start < 2; ++start) {
        EncoderCapabilitiesProbe probe(runtime, source);
        probe.start();
        runtime.runUntilIdle();
        const bool keptServed = decoded && !decoded->busy;
        check(*probe.capabilities() ==
              (keptServed ? decoded->measurement.capabilities : measured.capabilities));
    }
    check(measurements == (decoded && !decoded->busy ? 0 : 1));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every unreadable file is logged; the lines are formatted but not written.
    platform::Logger::setOutputLevel(
        static_cast<platform::LogLevel>(static_cast<int>(platform::LogLevel::error) + 1));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    trustedDevices(text);
    displayChoices(text);
    userDefaults(text);
    encoderMeasurement(text);
    return 0;
}
