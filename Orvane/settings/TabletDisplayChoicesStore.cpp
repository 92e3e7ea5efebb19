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

namespace {

const Logger log{"TabletDisplayChoicesStore"};

// What is at the file's location.
struct Missing {};
struct Unreadable {
    std::string description;
};
struct NotJson {
    std::string description;
};
struct NotVersion1 {};
using Contents = std::variant<json, Missing, Unreadable, NotJson, NotVersion1>;

bool isVersion1(const json& root) {
    if (!root.is_object()) {
        return false;
    }
    auto version = root.find("version");
    if (version == root.end()) {
        return false;
    }
    if (version->is_number_integer()) {
        return version->get<std::int64_t>() == 1;
    }
    return version->is_number_float() && version->get<double>() == 1.0;
}

Contents readContents(const std::filesystem::path& path) {
    std::string text;
    try {
        text = readTextFile(path);
    } catch (const FileError& error) {
        if (error.errorCase() == FileError::Case::notFound) {
            return Missing{};
        }
        return Unreadable{error.description()};
    }
    json root;
    try {
        checkJsonNesting(text);
        root = json::parse(text);
    } catch (const json::exception& error) {
        return NotJson{error.what()};
    } catch (const std::runtime_error& error) {
        return NotJson{error.what()};
    }
    if (!isVersion1(root)) {
        return NotVersion1{};
    }
    return root;
}

std::set<std::string> canonicalKeys(const std::vector<std::string>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) {
        out.insert(canonicalKey(id));
    }
    return out;
}

} // namespace

TabletDisplayChoicesStore::TabletDisplayChoicesStore(LocateFile locateFile)
    : locateFile_(std::move(locateFile)) {}

TabletDisplayChoicesStore::LocateFile
TabletDisplayChoicesStore::defaultFileLocation(ApplicationSupportFolder folder) {
    return [folder = std::move(folder)] { return folder.file(fileName); };
}

json TabletDisplayChoicesStore::loadRoot() const {
    Contents contents;
    try {
        contents = readContents(locateFile_());
    } catch (const FileError& error) {
        contents = error.errorCase() == FileError::Case::notFound
                       ? Contents(Missing{})
                       : Contents(Unreadable{error.description()});
    } catch (const std::exception& error) {
        contents = Unreadable{error.what()};
    }
    if (auto* root = std::get_if<json>(&contents)) {
        return std::move(*root);
    }
    if (auto* unreadable = std::get_if<Unreadable>(&contents)) {
        log.error("tablet display choices unreadable; treating them as empty: %{public}s",
                  unreadable->description);
    } else if (auto* notJson = std::get_if<NotJson>(&contents)) {
        log.error("tablet display choices are not JSON; treating them as empty: %{public}s",
                  notJson->description);
    } else if (std::holds_alternative<NotVersion1>(contents)) {
        log.error("tablet display choices are not a version 1 object; treating them as empty");
    }
    return json::object();
}

bool TabletDisplayChoicesStore::persist(const json& root) const {
    std::string problem;
    try {
        json copy = root.is_object() ? root : json::object();
        copy["version"] = 1;
        // nlohmann's objects keep their keys sorted, at every level.
        auto text = copy.dump(); // throws for a text that is not UTF-8
        auto path = locateFile_();
        auto current = readContents(path);
        if (!std::holds_alternative<json>(current) && !std::holds_alternative<Missing>(current)) {
            auto kept = keepUnreadableFile(path);
            log.notice("kept the unreadable tablet display choices as %{public}s", kept.string());
        }
        writeFileAtomically(path, text, 0600);
        return true;
    } catch (const FileError& error) {
        problem = error.description();
    } catch (const std::exception& error) {
        problem = error.what();
    }
    log.error("failed to persist tablet display choices: %{public}s", problem);
    return false;
}

bool TabletDisplayChoicesStore::forgetTablets(json& root,
                                              const std::vector<std::string>& ids) const {
    bool removed = false;
    if (root.is_object()) {
        auto tablets = root.find("tablets");
        if (tablets != root.end() && tablets->is_object()) {
            auto forgotten = canonicalKeys(ids);
            for (auto it = tablets->begin(); it != tablets->end();) {
                if (forgotten.contains(canonicalKey(it.key()))) {
                    it = tablets->erase(it);
                    removed = true;
                } else {
                    ++it;
                }
            }
        }
    }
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
    for (const auto& element : *eligible) {
        if (!element.is_string()) {
            return false;
        }
    }
    auto forgotten = canonicalKeys(ids);
    json kept = json::array();
    for (const auto& element : *eligible) {
        if (!forgotten.contains(canonicalKey(element.get_ref<const std::string&>()))) {
            kept.push_back(element);
        }
    }
    if (kept.size() == eligible->size()) {
        return false;
    }
    *eligible = std::move(kept);
    return true;
}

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

namespace {

// The key of the tablet's record in the "tablets" object, if it has one.
std::optional<std::string> recordKey(const json& tablets, const std::string& deviceID) {
    if (!tablets.is_object()) {
        return std::nullopt;
    }
    if (tablets.contains(deviceID)) {
        return deviceID;
    }
    const auto wanted = canonicalKey(deviceID);
    for (auto it = tablets.begin(); it != tablets.end(); ++it) {
        if (canonicalKey(it.key()) == wanted) {
            return it.key();
        }
    }
    return std::nullopt;
}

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
    const json root = loadRoot();
    const json* tablets = tabletsOf(root);
    if (!tablets) {
        return std::nullopt;
    }
    const auto key = recordKey(*tablets, deviceID);
    if (!key || !tablets->at(*key).is_object()) {
        return std::nullopt;
    }
    return choices_coding::decodeRecord(tablets->at(*key));
}

namespace {

// Writes into the tablet's record only the keys whose written form differs between `before` and
// `after`; a tablet without a record gets one even when nothing differs.
bool writeSparse(json& root, json tablets, const std::optional<std::string>& key, bool hasRecord,
                 json record, const std::string& deviceID, const TabletDisplayChoices& before,
                 const TabletDisplayChoices& after) {
    const json oldForm = choices_coding::encodeRecord(before);
    const json newForm = choices_coding::encodeRecord(after);
    bool changed = false;
    for (auto it = newForm.begin(); it != newForm.end(); ++it) {
        const auto old = oldForm.find(it.key());
        if (old == oldForm.end() || *old != it.value()) {
            record[it.key()] = it.value();
            changed = true;
        }
    }
    if (hasRecord && !changed) {
        return false;
    }
    tablets[key.value_or(deviceID)] = std::move(record);
    if (!root.is_object()) {
        root = json::object();
    }
    root["tablets"] = std::move(tablets);
    return true;
}

} // namespace

bool TabletDisplayChoicesStore::update(json& root, const std::string& deviceID,
                                       const Change& change) const {
    return sparseUpdate(root, deviceID, [&change](TabletDisplayChoices& choices) {
        if (change) {
            change(choices);
        }
    });
}

bool TabletDisplayChoicesStore::put(json& root, const std::string& deviceID,
                                    const TabletDisplayChoices& choices) const {
    return sparseUpdate(root, deviceID,
                        [&choices](TabletDisplayChoices& stored) { stored = choices; });
}

bool TabletDisplayChoicesStore::sparseUpdate(json& root, const std::string& deviceID,
                                             const Change& change) {
    json tablets = tabletsOf(root) ? *tabletsOf(root) : json::object();
    const auto key = recordKey(tablets, deviceID);
    const bool hasRecord = key && tablets.at(*key).is_object();
    json record = hasRecord ? tablets.at(*key) : json::object();

    const TabletDisplayChoices before = choices_coding::decodeRecord(record);
    TabletDisplayChoices after = before;
    change(after);
    return writeSparse(root, std::move(tablets), key, hasRecord, std::move(record), deviceID,
                       before, after);
}

bool TabletDisplayChoicesStore::saveMoveOverSnapshot(const MoveOverSnapshot& snapshot) const {
    json root = loadRoot();
    if (moveOverSnapshotDone(root)) {
        return false;
    }
    root["moveOver"] = choices_coding::encodeSnapshot(snapshot);
    return persist(root);
}

std::optional<MoveOverSnapshot> TabletDisplayChoicesStore::moveOverSnapshot() const {
    const json root = loadRoot();
    const auto moveOver = root.find("moveOver");
    if (moveOver == root.end()) {
        return std::nullopt;
    }
    return choices_coding::decodeSnapshot(*moveOver);
}

} // namespace orvane
