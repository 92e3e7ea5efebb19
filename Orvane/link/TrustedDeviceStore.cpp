/*
 * Turns the trusted-device file into an in-memory map and back again. load() reads and decodes the
 * file and lets migrate() drop the devices that must pair again; a store is then built from the
 * list it returns. Lookups and changes work on the map alone, so a change reaches the disk only
 * when a caller passes the devices to save(). The reset flag in the user defaults links the two
 * directions: load() sets it when there is no file, and otherwise it is set only after a list was
 * written.
 */
#include "Orvane/link/TrustedDeviceStore.hpp"

#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/JsonNesting.hpp"
#include "Platform/system/KeepAside.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/Unicode.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace orvane {

using namespace platform;
using nlohmann::json;

namespace {

const Logger log{"TrustedDeviceStore"};

// Returns the error instead of throwing it, so each throw stays visible where it happens. The
// index counts from 0: the second device of a file is reported as "entry 1: ...".
std::runtime_error invalid(std::size_t index, const std::string& what) {
    return std::runtime_error("entry " + std::to_string(index) + ": " + what);
}

// One bad entry fails the whole list, since decode() lets this exception pass. Keys other than the
// four read here are ignored.
TrustedDevice decodeDevice(const json& entry, std::size_t index) {
    if (!entry.is_object()) {
        throw invalid(index, "not an object");
    }
    // Refuses a missing key and a value of another type; an empty string passes.
    auto text = [&](const char* key) {
        auto found = entry.find(key);
        if (found == entry.end()) {
            throw invalid(index, std::string("no \"") + key + "\"");
        }
        if (!found->is_string()) {
            throw invalid(index, std::string("\"") + key + "\" is not a string");
        }
        return found->get<std::string>();
    };
    TrustedDevice device;
    device.id = text("id");
    device.name = text("name");
    auto pairedAt = entry.find("pairedAt");
    if (pairedAt == entry.end()) {
        throw invalid(index, "no \"pairedAt\"");
    }
    // Integers and fractions both count as numbers, and get<double> converts either.
    if (!pairedAt->is_number()) {
        throw invalid(index, "\"pairedAt\" is not a number");
    }
    device.pairedAt = referenceDate(pairedAt->get<double>());
    auto cert = entry.find("certDer");
    // A missing key and an explicit null both mean that the device has no certificate. An empty
    // array is different: it gives a certificate of zero bytes, which counts as present in
    // migrate().
    if (cert != entry.end() && !cert->is_null()) {
        if (!cert->is_array()) {
            throw invalid(index, "\"certDer\" is not an array");
        }
        std::vector<std::uint8_t> bytes;
        bytes.reserve(cert->size());
        for (const auto& element : *cert) {
            // A whole number written as 12.0 is still that byte.
            double value = element.is_number() ? element.get<double>() : -1.0;
            // The tests must come before the cast, because converting a double outside the byte's
            // range is undefined. 0 and 255 pass; -1, 256 and 12.5 throw, and so does anything
            // that is not a number.
            if (!element.is_number() || value < 0 || value > 255 || std::floor(value) != value) {
                throw invalid(index, "\"certDer\" holds " + element.dump() + ", not a byte");
            }
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
        device.certDer = std::move(bytes);
    }
    return device;
}

// Before the file is replaced: keep it when it is there but is not a device list, so that a
// file this version cannot read is never lost to the next save.
void keepIfUnreadable(const std::filesystem::path& path) {
    // Decoding serves only as a test here and its devices are discarded. A file that decodes may
    // be overwritten without a copy.
    try {
        TrustedDeviceStore::decode(readTextFile(path));
        return;
    } catch (const FileError& error) {
        // No file means nothing to keep. Any other read failure goes on to the keeping step, just
        // as a failed decode does.
        if (error.errorCase() == FileError::Case::notFound) {
            return;
        }
    } catch (const std::runtime_error&) {
    }
    // The damaged bytes are kept when they can be, never at the price of every later pairing.
    try {
        auto kept = keepUnreadableFile(path);
        log.notice("kept the unreadable trusted-device store as %{public}s", kept.string());
    } catch (const std::exception& error) {
        log.error("could not keep the unreadable trusted-device store; replacing it: %{public}s",
                  std::string(error.what()));
    }
}

} // namespace

// An empty array is a valid list of no devices, while empty text throws. The order of the file is
// preserved, and duplicate ids stay in the result until the store's constructor settles them.
std::vector<TrustedDevice> TrustedDeviceStore::decode(std::string_view text) {
    // Throws std::runtime_error before a deep document is parsed.
    checkJsonNesting(text);
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& error) {
        // The parser's exceptions do not derive from std::runtime_error. Rethrowing them as one
        // lets load() and keepIfUnreadable() catch a single type for every kind of bad content.
        throw std::runtime_error(error.what());
    }
    if (!root.is_array()) {
        throw std::runtime_error("the file does not hold a JSON array");
    }
    std::vector<TrustedDevice> devices;
    devices.reserve(root.size());
    for (std::size_t i = 0; i < root.size(); ++i) {
        devices.push_back(decodeDevice(root[i], i));
    }
    return devices;
}

std::string TrustedDeviceStore::encode(const std::vector<TrustedDevice>& devices) {
    json root = json::array();
    for (const auto& device : devices) {
        // Each inner pair starts with a string, which is what makes the library build an object
        // here and not an array of arrays.
        json entry = {{"id", device.id},
                      {"name", device.name},
                      {"pairedAt", device.pairedAt.time_since_epoch().count()}};
        if (device.certDer) {
            // A byte vector becomes an array of numbers: the bytes 0x30 0x82 are written as
            // [48,130], the form decodeDevice() reads back.
            entry["certDer"] = *device.certDer;
        }
        root.push_back(std::move(entry));
    }
    return root.dump(); // throws for a text that is not UTF-8
}

// Decides from the flag it is given and reads no defaults itself. This lets load() pass true to
// hold back the reset while still dropping devices without a certificate.
std::vector<TrustedDevice> TrustedDeviceStore::migrate(std::vector<TrustedDevice> devices,
                                                       bool resetDone) {
    if (!resetDone) {
        if (!devices.empty()) {
            log.notice("dropped %{public}ld device(s) trusted under the shipped identity; they "
                       "will re-pair",
                       static_cast<std::int64_t>(devices.size()));
        }
        return {};
    }
    std::vector<TrustedDevice> kept;
    for (auto& device : devices) {
        if (device.certDer) {
            kept.push_back(std::move(device));
        }
    }
    // Moving elements out does not shrink the vector, so devices still has its first size: with 5
    // read and 3 kept, 2 are reported.
    if (auto dropped = devices.size() - kept.size(); dropped > 0) {
        log.notice("dropped %{public}ld pre-S13b certless device(s); they will re-pair",
                   static_cast<std::int64_t>(dropped));
    }
    return kept;
}

// The steps depend on their order: flag, file, copy aside, migration, save. An error before the
// migration leaves the flag as it was, so the next load meets the same choice again.
std::vector<TrustedDevice> TrustedDeviceStore::load(const ApplicationSupportFolder& folder,
                                                    UserDefaults& defaults) {
    const std::string flagKey(resetFlag);
    // A flag that could not be read is not a flag that is unset: the reset would wipe every
    // pairing made since.
    const bool flagKnown = defaults.storedValuesKnown() || defaults.contains(flagKey);
    bool resetDone = defaults.boolean(flagKey);
    std::filesystem::path path;
    try {
        path = folder.file(fileName);
    } catch (const FileError& error) {
        log.error("no application-support folder for the trusted-device store; starting empty: "
                  "%{public}s",
                  error.description());
        return {};
    }
    std::string text;
    try {
        text = readTextFile(path);
    } catch (const FileError& error) {
        // Only a file known to be absent settles the reset. One that exists but cannot be read may
        // still hold pairings to drop, so the flag stays unset for it.
        if (error.errorCase() == FileError::Case::notFound) {
            // A fresh start: nothing was trusted under an earlier identity.
            if (!resetDone) {
                defaults.setBool(flagKey, true);
            }
            return {};
        }
        log.error("trusted-device store unreadable; leaving it untouched: %{public}s",
                  error.description());
        return {};
    }
    std::vector<TrustedDevice> devices;
    try {
        devices = decode(text);
    } catch (const std::runtime_error& error) {
        // The file is not touched here; the next save() tries to keep it aside before replacing
        // it.
        log.error("trusted-device store unreadable; starting empty: %{public}s",
                  std::string(error.what()));
        return {};
    }
    // Unset but unknown: the reset is skipped for this run, and neither the file nor the flag is
    // written. A flag that was found counts as known even when the stored values as a whole do
    // not.
    if (!resetDone && !flagKnown) {
        return migrate(std::move(devices), true);
    }
    if (!resetDone && !devices.empty()) {
        // What the reset drops stays on disk beside the new list.
        try {
            auto kept = keepFileAside(path, "before-reset");
            log.notice("kept the trusted devices before the reset as %{public}s", kept.string());
        } catch (const std::exception& error) {
            log.error("trusted devices not reset; they could not be kept aside: %{public}s",
                      std::string(error.what()));
            // Without a copy the reset would lose the pairings for good, so it is put off. The
            // flag stays unset and the next load tries again.
            return migrate(std::move(devices), true);
        }
    }
    auto result = migrate(std::move(devices), resetDone);
    // The flag is set only once the reset is on disk; a failed save resets again next time.
    if (!resetDone) {
        // In this branch migrate() has returned an empty list, so "[]" is what gets written.
        static_cast<void>(save(folder, result, defaults));
    }
    return result;
}

bool TrustedDeviceStore::save(const ApplicationSupportFolder& folder,
                              const std::vector<TrustedDevice>& devices) {
    std::string problem;
    try {
        // Encoding comes first, so a list that cannot be encoded fails before anything on disk is
        // touched. The keeping step must come before the write, which replaces the very bytes it
        // is meant to save.
        auto text = encode(devices);
        auto path = folder.file(fileName);
        keepIfUnreadable(path);
        writeFileAtomically(path, text, 0600);
        return true;
    } catch (const FileError& error) {
        problem = error.description();
    } catch (const std::exception& error) {
        problem = error.what();
    }
    log.error("failed to persist trusted devices: %{public}s", problem);
    return false;
}

bool TrustedDeviceStore::save(const ApplicationSupportFolder& folder,
                              const std::vector<TrustedDevice>& devices, UserDefaults& defaults) {
    // Setting the flag first would be wrong when the write fails: the old list would then look as
    // if it had already been reset.
    if (!save(folder, devices)) {
        return false;
    }
    markResetDone(defaults);
    return true;
}

void TrustedDeviceStore::markResetDone(UserDefaults& defaults) {
    const std::string flagKey(resetFlag);
    // Repeated saves do not write the defaults again once the flag reads as true.
    if (!defaults.boolean(flagKey)) {
        defaults.setBool(flagKey, true);
    }
}

TrustedDeviceStore::TrustedDeviceStore(std::vector<TrustedDevice> devices,
                                       std::shared_ptr<TabletChoicesForgetting> displayChoices)
    : displayChoices_(std::move(displayChoices)) {
    for (auto& device : devices) {
        auto key = canonicalKey(device.id);
        // insert_or_assign overwrites where insert would keep the first entry. Of two devices A
        // and B with one id, in that order, B remains.
        devicesById_.insert_or_assign(std::move(key), std::move(device));
    }
}

// Returns a copy, which later changes to the store do not affect.
std::optional<TrustedDevice> TrustedDeviceStore::device(std::string_view id) const {
    auto found = devicesById_.find(canonicalKey(id));
    if (found == devicesById_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::vector<std::uint8_t>>
TrustedDeviceStore::pinnedCertificate(std::string_view id) const {
    auto found = devicesById_.find(canonicalKey(id));
    if (found == devicesById_.end()) {
        return std::nullopt;
    }
    return found->second.certDer;
}

std::vector<TrustedDevice> TrustedDeviceStore::namesakes(std::string_view name) const {
    auto key = canonicalKey(name);
    std::vector<TrustedDevice> out;
    // allDevices() returns sorted copies, so the matches can be moved out of it without harming
    // the map and already stand in pairing order.
    for (auto& device : allDevices()) {
        if (canonicalKey(device.name) == key) {
            out.push_back(std::move(device));
        }
    }
    return out;
}

void TrustedDeviceStore::add(TrustedDevice device) {
    auto key = canonicalKey(device.id);
    devicesById_.insert_or_assign(std::move(key), std::move(device));
}

std::size_t TrustedDeviceStore::removeNamesakes(std::string_view name) {
    std::vector<std::string> ids;
    // The devices' own ids are collected, not the map's keys. Erasing needs the canonical form,
    // but forgetDisplayChoices() is given each id as it was recorded.
    for (const auto& device : namesakes(name)) {
        ids.push_back(device.id);
    }
    for (const auto& id : ids) {
        devicesById_.erase(canonicalKey(id));
    }
    if (!ids.empty()) {
        forgetDisplayChoices(ids);
    }
    return ids.size();
}

bool TrustedDeviceStore::forget(std::string_view id) {
    auto found = devicesById_.find(canonicalKey(id));
    if (found == devicesById_.end()) {
        return false;
    }
    // Copied before the erase, which makes found invalid. The recorded spelling is passed on,
    // which may differ from the one the caller used.
    std::vector<std::string> ids{found->second.id};
    devicesById_.erase(found);
    forgetDisplayChoices(ids);
    return true;
}

std::vector<TrustedDevice> TrustedDeviceStore::allDevices() const {
    std::vector<TrustedDevice> out;
    out.reserve(devicesById_.size());
    for (const auto& [key, device] : devicesById_) {
        out.push_back(device);
    }
    // The map runs in key order, so the pairing order has to be made here.
    sortTrustedDevicesByPairedAt(out);
    return out;
}

void TrustedDeviceStore::forgetDisplayChoices(const std::vector<std::string>& ids) const {
    if (!displayChoices_) {
        return;
    }
    auto root = displayChoices_->loadRoot();
    // The choices are written back only when forgetTablets() returns true. The devices have
    // already left the map by then.
    if (displayChoices_->forgetTablets(root, ids)) {
        displayChoices_->persist(root);
    }
}

} // namespace orvane
