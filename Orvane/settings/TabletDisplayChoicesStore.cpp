/*
 * Keeps every tablet's display choices, and the move-over snapshot, in one JSON file. Reads go
 * through currentRoot, which finds the file, reads its bytes and reuses the last parsed tree if
 * they are unchanged; a file that cannot be used counts as an empty object. Changes are made in
 * steps: the caller takes a copy from loadRoot, edits it with update, put or forgetTablets, which
 * report whether anything changed, and passes it to persist, since the edits themselves write
 * nothing. Reading and writing share the memo `parsed_`, which const methods replace too. Device
 * ids are matched by their canonical key, not their exact spelling.
 */
#include "Orvane/settings/TabletDisplayChoicesStore.hpp"

#include "Orvane/settings/TabletDisplayChoicesCoding.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/JsonNesting.hpp"
#include "Platform/system/KeepAside.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/Unicode.hpp"

#include <nlohmann/json.hpp>
#include <set>
#include <variant>

namespace orvane {

using namespace platform;
using nlohmann::json;

// What is at the file's location (named, not anonymous: the store's memo holds it).
namespace choices_file {
// Kept apart from the damaged states below: a missing file is a normal start, so currentRoot logs
// nothing for it and persist has nothing to set aside.
struct Missing {};
struct Unreadable {
    std::string description;
};
struct NotJson {
    std::string description;
};
// Valid JSON, but not an object whose "version" is 1. It is treated like damage: read as empty,
// and kept aside before persist replaces it.
struct NotVersion1 {};
using Root = std::shared_ptr<const json>;
using Contents = std::variant<Root, Missing, Unreadable, NotJson, NotVersion1>;
} // namespace choices_file

using namespace choices_file;

namespace {

const Logger log{"TabletDisplayChoicesStore"};

bool isVersion1(const json& root) {
    if (!root.is_object()) {
        return false;
    }
    auto version = root.find("version");
    if (version == root.end()) {
        return false;
    }
    // Both 1 and 1.0 are accepted, as the two are the same number in JSON; the text "1" is not.
    if (version->is_number_integer()) {
        return version->get<std::int64_t>() == 1;
    }
    return version->is_number_float() && version->get<double>() == 1.0;
}

// Turns every parsing problem into a value, so callers see a state and not an exception. Two
// handlers are needed because json::exception derives from std::exception and not from
// std::runtime_error.
Contents parseContents(const std::string& text) {
    auto root = std::make_shared<json>();
    try {
        checkJsonNesting(text);
        *root = json::parse(text);
    } catch (const json::exception& error) {
        return NotJson{error.what()};
    } catch (const std::runtime_error& error) {
        return NotJson{error.what()};
    }
    if (!isVersion1(*root)) {
        return NotVersion1{};
    }
    // The tree becomes const here. The memo and all readers share it, so nobody may edit it in
    // place.
    return Root(std::move(root));
}

// Different spellings of one id collapse into a single entry, so a lookup here must use deviceKey
// on the other side as well.
std::set<std::string> canonicalKeys(const std::vector<std::string>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) {
        out.insert(TabletDisplayChoicesStore::deviceKey(id));
    }
    return out;
}

} // namespace

// The bytes last read and what they parsed to.
struct TabletDisplayChoicesStore::ParsedFile {
    // Compared along with the bytes, because locateFile_ is called for each access and may give
    // another path.
    std::filesystem::path path;
    std::string bytes;
    // Holds failed parses too, so a damaged file that has not changed is not parsed again on each
    // read.
    Contents contents;
};

TabletDisplayChoicesStore::TabletDisplayChoicesStore(LocateFile locateFile)
    : locateFile_(std::move(locateFile)) {}

namespace {

// Reads the file as it is now; parses it only when its bytes differ from the last ones parsed.
Contents readContents(const std::filesystem::path& path,
                      std::shared_ptr<const TabletDisplayChoicesStore::ParsedFile>& memo) {
    std::string text;
    try {
        // The bytes are read on every call and maxFileBytes is passed as the limit; the memo saves
        // the parsing, not the reading. A failed read returns early and leaves the memo as it was.
        text = readTextFile(path, TabletDisplayChoicesStore::maxFileBytes);
    } catch (const FileError& error) {
        if (error.errorCase() == FileError::Case::notFound) {
            return Missing{};
        }
        return Unreadable{error.description()};
    }
    // Comparing the full contents, not a time or a size, means that an outside edit is noticed
    // even when both of those stay the same.
    if (memo && memo->path == path && memo->bytes == text) {
        return memo->contents;
    }
    Contents contents = parseContents(text);
    // A new object takes the memo's place and the old one is not altered, so a caller still
    // holding the earlier root keeps a valid tree.
    memo = std::make_shared<const TabletDisplayChoicesStore::ParsedFile>(
        TabletDisplayChoicesStore::ParsedFile{path, std::move(text), contents});
    return contents;
}

} // namespace

TabletDisplayChoicesStore::LocateFile
TabletDisplayChoicesStore::defaultFileLocation(ApplicationSupportFolder folder) {
    // The closure owns the folder and asks it for the file on each call, so any failure to find it
    // appears at the access and not when the store is built.
    return [folder = std::move(folder)] { return folder.file(fileName); };
}

json TabletDisplayChoicesStore::loadRoot() const {
    // A deep copy, so the caller can edit it without touching the shared tree. Code that just
    // reads should use currentRoot and avoid the copy.
    return *currentRoot();
}

// Never returns null and always yields an object, which lets callers use find on the result
// directly.
std::shared_ptr<const json> TabletDisplayChoicesStore::currentRoot() const {
    Contents contents;
    try {
        // readContents handles its own read errors; the handlers below are mainly for locateFile_,
        // whose failures would otherwise escape to every reader.
        contents = readContents(locateFile_(), parsed_);
    } catch (const FileError& error) {
        contents = error.errorCase() == FileError::Case::notFound
                       ? Contents(Missing{})
                       : Contents(Unreadable{error.description()});
    } catch (const std::exception& error) {
        contents = Unreadable{error.what()};
    }
    if (auto* root = std::get_if<Root>(&contents)) {
        return *root;
    }
    // The damaged states are logged at each call, even when the memo supplied them. A missing file
    // passes through silently.
    if (auto* unreadable = std::get_if<Unreadable>(&contents)) {
        log.error("tablet display choices unreadable; treating them as empty: %{public}s",
                  unreadable->description);
    } else if (auto* notJson = std::get_if<NotJson>(&contents)) {
        log.error("tablet display choices are not JSON; treating them as empty: %{public}s",
                  notJson->description);
    } else if (std::holds_alternative<NotVersion1>(contents)) {
        log.error("tablet display choices are not a version 1 object; treating them as empty");
    }
    return std::make_shared<const json>(json::object());
}

bool TabletDisplayChoicesStore::persist(const json& root) const {
    std::string problem;
    try {
        // A root that is not an object is replaced by an empty one, and the version is set
        // whatever the caller had, as isVersion1 would reject the file otherwise. Serialising
        // comes before any file access, so when dump throws, the file and the memo are untouched.
        json copy = root.is_object() ? root : json::object();
        copy["version"] = 1;
        // nlohmann's objects keep their keys sorted, at every level.
        auto text = copy.dump(); // throws for a text that is not UTF-8
        auto path = locateFile_();
        // Looks at the file as it is now, not as it was when the caller loaded its root, to decide
        // whether there are damaged bytes to keep. A usable file is simply replaced: changes made
        // to it since loadRoot are not merged.
        auto current = readContents(path, parsed_);
        if (!std::holds_alternative<Root>(current) && !std::holds_alternative<Missing>(current)) {
            // The damaged bytes are kept when they can be, never at the price of every later
            // record of every tablet.
            try {
                // Has to run before the write below, which replaces what is at this path. The
                // inner handler lets the write go ahead when keeping fails.
                auto kept = keepUnreadableFile(path);
                log.notice("kept the unreadable tablet display choices as %{public}s",
                           kept.string());
            } catch (const std::exception& error) {
                log.error("could not keep the unreadable tablet display choices; replacing "
                          "them: %{public}s",
                          std::string(error.what()));
            }
        }
        // Mode 0600 gives read and write access to the owner alone. The memo is updated after this
        // call, so a write that throws does not leave the memo claiming bytes that were not
        // stored.
        writeFileAtomically(path, text, 0600);
        // The next read finds exactly these bytes (unless an edit made outside replaced them):
        // their root is this one, with no need to parse them back.
        parsed_ = std::make_shared<const ParsedFile>(
            ParsedFile{path, std::move(text), Root(std::make_shared<const json>(std::move(copy)))});
        return true;
    } catch (const FileError& error) {
        problem = error.description();
    } catch (const std::exception& error) {
        problem = error.what();
    }
    log.error("failed to persist tablet display choices: %{public}s", problem);
    return false;
}

// Removes the tablets from both places that name them: their records and the eligible list of the
// snapshot. It edits `root` alone; the caller has to persist it when the result is true.
bool TabletDisplayChoicesStore::forgetTablets(json& root,
                                              const std::vector<std::string>& ids) const {
    bool removed = false;
    if (root.is_object()) {
        auto tablets = root.find("tablets");
        if (tablets != root.end() && tablets->is_object()) {
            auto forgotten = canonicalKeys(ids);
            // erase returns the iterator after the removed entry, so the loop advances by hand
            // only when it keeps one. Going through all entries also removes several records whose
            // keys are spellings of the same id.
            for (auto it = tablets->begin(); it != tablets->end();) {
                if (forgotten.contains(deviceKey(it.key()))) {
                    it = tablets->erase(it);
                    removed = true;
                } else {
                    ++it;
                }
            }
        }
    }
    // Stored in a variable first, because calling it inside the `||` would skip it whenever a
    // record had already been removed.
    bool eligibleChanged = removeFromMoveOverEligible(ids, root);
    return removed || eligibleChanged;
}

bool TabletDisplayChoicesStore::removeFromMoveOverEligible(const std::vector<std::string>& ids,
                                                           json& root) {
    if (!root.is_object()) {
        return false;
    }
    auto moveOver = root.find("moveOver");
    if (moveOver == root.end() || !moveOver->is_object()) {
        return false;
    }
    auto eligible = moveOver->find("eligible");
    if (eligible == moveOver->end() || !eligible->is_array()) {
        return false;
    }
    // A list holding anything but strings is left exactly as it is; decodeSnapshot reads such a
    // list as empty anyway. The check also makes the get_ref calls below valid.
    for (const auto& element : *eligible) {
        if (!element.is_string()) {
            return false;
        }
    }
    auto forgotten = canonicalKeys(ids);
    json kept = json::array();
    for (const auto& element : *eligible) {
        if (!forgotten.contains(deviceKey(element.get_ref<const std::string&>()))) {
            kept.push_back(element);
        }
    }
    // Equal sizes mean that nothing was dropped, so no change is reported. With three ids and one
    // forgotten, two are kept and the list is replaced, its order preserved.
    if (kept.size() == eligible->size()) {
        return false;
    }
    *eligible = std::move(kept);
    return true;
}

// Looks at the flag alone, whereas decodeSnapshot also requires both sizes.
bool TabletDisplayChoicesStore::moveOverSnapshotDone(const json& root) {
    if (!root.is_object()) {
        return false;
    }
    auto moveOver = root.find("moveOver");
    if (moveOver == root.end() || !moveOver->is_object()) {
        return false;
    }
    auto done = moveOver->find("done");
    return done != moveOver->end() && done->is_boolean() && done->get<bool>();
}

// The one place that reduces an id to its comparable form. Records, eligible ids and ids to forget
// are all matched through it, so they agree on which spellings mean the same tablet.
std::string TabletDisplayChoicesStore::deviceKey(std::string_view deviceID) {
    return canonicalKey(deviceID);
}

bool TabletDisplayChoicesStore::isEligible(const MoveOverSnapshot& snapshot,
                                           std::string_view deviceID) {
    // The exact spelling is a quick set lookup. The set is ordered by the ids as written, so
    // another spelling can be found only by going through all of them.
    if (snapshot.eligible.contains(std::string(deviceID))) {
        return true;
    }
    const auto wanted = deviceKey(deviceID);
    for (const auto& id : snapshot.eligible) {
        if (deviceKey(id) == wanted) {
            return true;
        }
    }
    return false;
}

namespace {

// The key of the tablet's record in the "tablets" object, if it has one.
std::optional<std::string> recordKey(const json& tablets, const std::string& deviceID) {
    if (!tablets.is_object()) {
        return std::nullopt;
    }
    // The exact spelling wins over an equivalent one. Otherwise the first match in key order is
    // returned in its stored spelling, so that an update goes to the existing record and does not
    // add a second one.
    if (tablets.contains(deviceID)) {
        return deviceID;
    }
    const auto wanted = TabletDisplayChoicesStore::deviceKey(deviceID);
    for (auto it = tablets.begin(); it != tablets.end(); ++it) {
        if (TabletDisplayChoicesStore::deviceKey(it.key()) == wanted) {
            return it.key();
        }
    }
    return std::nullopt;
}

// The result points into `root` and is valid only while that tree lives unchanged; a "tablets"
// value that is not an object counts as none.
const json* tabletsOf(const json& root) {
    if (!root.is_object()) {
        return nullptr;
    }
    auto tablets = root.find("tablets");
    return tablets != root.end() && tablets->is_object() ? &*tablets : nullptr;
}

} // namespace

std::optional<TabletDisplayChoices>
TabletDisplayChoicesStore::choices(const std::string& deviceID) const {
    // Holding the shared root keeps the `tablets` pointer valid until the record is decoded.
    const auto root = currentRoot();
    const json* tablets = tabletsOf(*root);
    if (!tablets) {
        return std::nullopt;
    }
    const auto key = recordKey(*tablets, deviceID);
    // No usable record gives an absent result, which callers can tell apart from a record that
    // holds nothing but defaults.
    if (!key || !tablets->at(*key).is_object()) {
        return std::nullopt;
    }
    return choices_coding::decodeRecord(tablets->at(*key));
}

bool TabletDisplayChoicesStore::update(json& root, const std::string& deviceID,
                                       const Change& change) const {
    // An empty `change` is allowed and alters no field, though sparseUpdate still creates a record
    // for a tablet that has none.
    return sparseUpdate(root, deviceID, [&change](TabletDisplayChoices& choices) {
        if (change) {
            change(choices);
        }
    });
}

bool TabletDisplayChoicesStore::put(json& root, const std::string& deviceID,
                                    const TabletDisplayChoices& choices) const {
    // Replaces all the choices at once, but still writes just the keys that differ; other keys in
    // the stored record stay.
    return sparseUpdate(root, deviceID,
                        [&choices](TabletDisplayChoices& stored) { stored = choices; });
}

bool TabletDisplayChoicesStore::sparseUpdate(json& root, const std::string& deviceID,
                                             const Change& change) {
    // Only the tablet's own record is touched: the rest of a large root is neither copied nor
    // rebuilt.
    const json* tablets = tabletsOf(root);
    const auto key = tablets ? recordKey(*tablets, deviceID) : std::nullopt;
    // A stored value that is not an object counts as no record: the edit starts from the defaults
    // and the value is replaced further down.
    const bool hasRecord = key && tablets->at(*key).is_object();
    const TabletDisplayChoices before =
        choices_coding::decodeRecord(hasRecord ? tablets->at(*key) : json::object());
    TabletDisplayChoices after = before;
    change(after);

    // The keys whose written form differs between before and after.
    const json oldForm = choices_coding::encodeRecord(before);
    json newForm = choices_coding::encodeRecord(after);
    std::vector<std::pair<std::string, json>> changed;
    // Comparing written forms limits the update to what `change` altered. If it sets just the
    // rotation, `changed` holds "rotation" alone, and a stored "textSize" that could not be
    // decoded keeps its text. Values are moved out of newForm, which is not read again.
    for (auto it = newForm.begin(); it != newForm.end(); ++it) {
        const auto old = oldForm.find(it.key());
        if (old == oldForm.end() || *old != it.value()) {
            changed.emplace_back(it.key(), std::move(it.value()));
        }
    }
    // Without a record the work goes on even when nothing differs: an empty object is stored, and
    // choices then returns the defaults instead of nothing.
    if (hasRecord && changed.empty()) {
        return false;
    }
    // From here on the tree is modified, so `tablets` must not be used any more. `key` is a copied
    // string and remains valid.
    if (!root.is_object()) {
        root = json::object();
    }
    json& allTablets = root["tablets"];
    if (!allTablets.is_object()) {
        allTablets = json::object();
    }
    // Uses the stored spelling if there is one, else the id as given. For a new key the operator
    // inserts null, which the next check turns into an object.
    json& record = allTablets[key.value_or(deviceID)];
    if (!record.is_object()) {
        record = json::object();
    }
    for (auto& [name, value] : changed) {
        record[name] = std::move(value);
    }
    return true;
}

// Stores the snapshot once: when one is already marked done, nothing is written. False therefore
// means either that or a failed write, and the log records the latter.
bool TabletDisplayChoicesStore::saveMoveOverSnapshot(const MoveOverSnapshot& snapshot) const {
    if (moveOverSnapshotDone(*currentRoot())) {
        return false;
    }
    // The root is surely an object, so the assignment below can add "moveOver" or replace the
    // whole of an unfinished one, while the tablets' records stay as loaded.
    json root = loadRoot();
    root["moveOver"] = choices_coding::encodeSnapshot(snapshot);
    return persist(root);
}

std::optional<MoveOverSnapshot> TabletDisplayChoicesStore::moveOverSnapshot() const {
    const auto root = currentRoot();
    const auto moveOver = root->find("moveOver");
    if (moveOver == root->end()) {
        return std::nullopt;
    }
    return choices_coding::decodeSnapshot(*moveOver);
}

} // namespace orvane
