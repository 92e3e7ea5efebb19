#pragma once

#include "Orvane/shared/TabletChoicesForgetting.hpp"
#include "Orvane/shared/TrustedDevice.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/UserDefaults.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The paired tablets: in memory keyed by device id, on disk in "trusted-devices.json" in the
// application-support folder. Ids and names compare under canonical equivalence (an NFC and an
// NFD spelling are one id); each record keeps its id as it came.
//
// The file is a compact JSON array, one object per device in the order saved (callers save
// allDevices(), oldest pairing first): "id" and "name" strings, "pairedAt" as seconds since
// 2001-01-01 00:00:00 UTC with its fraction, and "certDer" as an array of byte values, left out
// when the device has none. It is replaced atomically (mode 0600). A file that could not be
// read is kept beside it before it is first overwritten (see keepUnreadableFile).
//
// Main thread only; reads and writes are synchronous.
class TrustedDeviceStore {
public:
    static constexpr std::string_view fileName = "trusted-devices.json";
    // Set once the stored pairings were reset for the current host identity, or no file was
    // found; never cleared.
    static constexpr std::string_view resetFlag = "s43.trustResetForHostIdentity";

    // The devices of the file after the migrations: until the reset flag is set every stored
    // device is dropped (the file kept aside as "<name>.before-reset" first, then the empty list
    // saved), afterwards devices without a certificate are. A flag that could not be read (the
    // defaults were missing or unreadable) is unknown and never resets. Never throws: problems
    // give an empty list and a log line.
    static std::vector<TrustedDevice> load(const platform::ApplicationSupportFolder& folder,
                                           platform::UserDefaults& defaults);
    // Writes the file; false (logged) on any failure, the previous file then kept as it was.
    static bool save(const platform::ApplicationSupportFolder& folder,
                     const std::vector<TrustedDevice>& devices);
    // The same, and once the list is written the reset flag is set: a pairing saved by this
    // version is never one to reset.
    static bool save(const platform::ApplicationSupportFolder& folder,
                     const std::vector<TrustedDevice>& devices, platform::UserDefaults& defaults);
    // Sets the reset flag. This platform never shipped an earlier identity, so a host whose
    // first key is being made has nothing to reset.
    static void markResetDone(platform::UserDefaults& defaults);
    // What load keeps of the file's devices, given the reset flag; logs what it drops.
    static std::vector<TrustedDevice> migrate(std::vector<TrustedDevice> devices, bool resetDone);

    // The file's contents; throws std::runtime_error with the reason when they are not a valid
    // device list.
    static std::vector<TrustedDevice> decode(std::string_view json);
    static std::string encode(const std::vector<TrustedDevice>& devices);

    // When two devices share an id, the later one wins. `displayChoices` (may be null) loses
    // the records of removed devices.
    explicit TrustedDeviceStore(std::vector<TrustedDevice> devices,
                                std::shared_ptr<TabletChoicesForgetting> displayChoices = nullptr);

    // Keyed by the canonical form of each id.
    const std::map<std::string, TrustedDevice>& devicesById() const { return devicesById_; }

    std::optional<TrustedDevice> device(std::string_view id) const;
    // The device's certificate; absent both for an unknown id and for a device without one.
    std::optional<std::vector<std::uint8_t>> pinnedCertificate(std::string_view id) const;
    // Every device of that name, oldest pairing first.
    std::vector<TrustedDevice> namesakes(std::string_view name) const;
    // Puts the device under its id, replacing any device with that id.
    void add(TrustedDevice device);
    // Removes every namesake and their display choices; returns how many were removed.
    std::size_t removeNamesakes(std::string_view name);
    // Removes the device and its display choices; false when no device had that id.
    bool forget(std::string_view id);
    // Oldest pairing first.
    std::vector<TrustedDevice> allDevices() const;

private:
    void forgetDisplayChoices(const std::vector<std::string>& ids) const;

    std::map<std::string, TrustedDevice> devicesById_;
    std::shared_ptr<TabletChoicesForgetting> displayChoices_;
};

} // namespace orvane
