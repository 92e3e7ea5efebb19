#pragma once

#include "Orvane/settings/MoveOverSnapshot.hpp"
#include "Orvane/shared/TabletChoicesForgetting.hpp"
#include "Orvane/shared/TabletChoicesUpdating.hpp"
#include "Platform/system/ApplicationSupportFolder.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The stored display choices of every tablet and the move-over snapshot, in
// "tablet-display-choices.json". The file is one JSON object: "version" 1, "tablets" (device id
// → record), "moveOver" (the snapshot) and any other key, kept as it is. Callers load the root,
// change it and persist it; nothing is written in between.
//
// Written compactly with the keys of every object sorted, so equal content gives equal bytes,
// and atomically (mode 0600). A file that exists but cannot be used (unreadable, not JSON, not
// a version 1 object, nested deeper than maxJsonNesting) reads as empty; before it is first
// replaced it is kept beside itself (see keepUnreadableFile), so a newer or damaged file is never
// lost.
//
// Every operation reads the file again, so an edit made outside is seen at once; the last bytes
// read or written are kept with their root, and the file is parsed only when its bytes differ.
// A file larger than maxFileBytes is not read: it reads as empty, like a damaged one, and is
// kept aside.
// Every operation runs on the caller's thread (one thread per store) and never throws.
class TabletDisplayChoicesStore final : public TabletChoicesForgetting,
                                        public TabletChoicesUpdating {
public:
    static constexpr std::string_view fileName = "tablet-display-choices.json";
    // Far beyond any real file (a record is some hundred bytes).
    static constexpr std::size_t maxFileBytes = 4 * 1024 * 1024;
    struct ParsedFile;

    // Gives the file's location; throws (FileError or another std::exception) when it has none.
    using LocateFile = std::function<std::filesystem::path()>;

    explicit TabletDisplayChoicesStore(LocateFile locateFile);

    // The production location: the file in the application-support folder (made on demand).
    static LocateFile defaultFileLocation(platform::ApplicationSupportFolder folder);

    nlohmann::json loadRoot() const override;
    bool persist(const nlohmann::json& root) const override;
    bool forgetTablets(nlohmann::json& root, const std::vector<std::string>& ids) const override;

    // A tablet's record is found under its device id, else under the first id canonically
    // equal to it, so that a tablet never gets a second record.
    std::optional<TabletDisplayChoices> choices(const std::string& deviceID) const override;
    // The sparse update: only keys whose written form changed are replaced; keys this store does
    // not know, and unusable values that still read as the unchanged default, stay as stored. A
    // tablet without a record gets one (empty when nothing differs from the defaults) and the
    // answer is true.
    bool update(nlohmann::json& root, const std::string& deviceID,
                const Change& change) const override;
    // The same sparse update with complete new choices (the move-over seeding).
    bool put(nlohmann::json& root, const std::string& deviceID,
             const TabletDisplayChoices& choices) const;

    // Stores the move-over snapshot, replacing whatever "moveOver" held, unless a finished one
    // is stored already (then false, nothing written). Otherwise the result of persisting.
    bool saveMoveOverSnapshot(const MoveOverSnapshot& snapshot) const;
    // The stored snapshot; absent when there is none, it is unfinished or a size is unusable.
    std::optional<MoveOverSnapshot> moveOverSnapshot() const;

    // Removes `ids` (canonical equivalence) from the "eligible" array of the root's "moveOver"
    // object, keeping the others in order. False, changing nothing, when "moveOver" is not an
    // object, has no "eligible" array of strings, or holds none of the ids.
    static bool removeFromMoveOverEligible(const std::vector<std::string>& ids,
                                           nlohmann::json& root);
    // Whether the root's "moveOver" is an object whose "done" is true.
    static bool moveOverSnapshotDone(const nlohmann::json& root);

    // The one rule by which two device ids name the same tablet, here and wherever the
    // snapshot's eligible ids are matched: equal keys (canonically equivalent texts).
    static std::string deviceKey(std::string_view deviceID);
    // Whether `deviceID` is among the snapshot's eligible tablets, under that rule.
    static bool isEligible(const MoveOverSnapshot& snapshot, std::string_view deviceID);

private:
    static bool sparseUpdate(nlohmann::json& root, const std::string& deviceID,
                             const Change& change);
    // The root as the file holds it now, shared with the memo; an empty object when it cannot
    // be used (logged).
    std::shared_ptr<const nlohmann::json> currentRoot() const;

    LocateFile locateFile_;
    mutable std::shared_ptr<const ParsedFile> parsed_;
};

} // namespace orvane
