#include "Platform/system/JsonFileUserDefaults.hpp"

#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/FileError.hpp"
#include "Platform/system/JsonNesting.hpp"
#include "Platform/system/KeepAside.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/system/PrivateFolder.hpp"

#include <cerrno>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvane::platform {

namespace {

const Logger log{"UserDefaults"};

constexpr const char* dateKey = "unixNanoseconds";

std::optional<DefaultsValue> fromJson(const nlohmann::json& json) {
    if (json.is_boolean()) {
        return json.get<bool>();
    }
    if (json.is_number_unsigned()) {
        auto value = json.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(value);
    }
    if (json.is_number_integer()) {
        return json.get<std::int64_t>();
    }
    if (json.is_number_float()) {
        return json.get<double>();
    }
    if (json.is_string()) {
        return json.get<std::string>();
    }
    if (json.is_object() && json.size() == 1 && json.contains(dateKey) &&
        json[dateKey].is_number_integer()) {
        return DefaultsDate{std::chrono::duration_cast<DefaultsDate::duration>(
            std::chrono::nanoseconds(json[dateKey].get<std::int64_t>()))};
    }
    return std::nullopt;
}

nlohmann::json toJson(const DefaultsValue& value) {
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, DefaultsDate>) {
                auto nanos =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch());
                return nlohmann::json{{dateKey, nanos.count()}};
            } else {
                return nlohmann::json(v);
            }
        },
        value);
}

} // namespace

struct JsonFileUserDefaults::Document {
    nlohmann::json values = nlohmann::json::object();
};

JsonFileUserDefaults::JsonFileUserDefaults(std::filesystem::path file, uid_t user)
    : file_(std::move(file))
    , user_(user)
    , document_(std::make_unique<Document>()) {
    refusal_ = privateFolderProblem(file_.parent_path(), user_);
    if (refusal_) {
        // Settings that someone else could have written are never read, nor ours written there.
        log.error("user defaults at %{public}s are not used; they are kept in memory only: "
                  "%{public}s",
                  file_.string(), *refusal_);
        return;
    }
    std::string problem;
    try {
        auto text = readTextFile(file_);
        checkJsonNesting(text);
        auto parsed = nlohmann::json::parse(text);
        if (parsed.is_object()) {
            document_->values = std::move(parsed);
            storedValuesKnown_ = true;
            return;
        }
        problem = "the file does not hold a JSON object";
    } catch (const FileError& error) {
        if (error.errorCase() == FileError::Case::notFound) {
            return;
        }
        problem = error.description();
    } catch (const nlohmann::json::exception& error) {
        problem = error.what();
    } catch (const std::runtime_error& error) {
        problem = error.what();
    }
    setAsidePending_ = true;
    log.error("user defaults at %{public}s cannot be read; starting empty: %{public}s",
              file_.string(), problem);
}

JsonFileUserDefaults::~JsonFileUserDefaults() = default;

std::filesystem::path JsonFileUserDefaults::defaultFile() {
    return userConfigFolder() / "defaults.json";
}

std::optional<DefaultsValue> JsonFileUserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto found = document_->values.find(key);
    if (found == document_->values.end()) {
        return std::nullopt;
    }
    return fromJson(*found);
}

void JsonFileUserDefaults::setValue(const std::string& key, DefaultsValue value) {
    std::lock_guard lock(mutex_);
    document_->values[key] = toJson(value);
    save();
}

void JsonFileUserDefaults::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (document_->values.erase(key) > 0) {
        save();
    }
}

std::vector<std::string> JsonFileUserDefaults::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& item : document_->values.items()) {
        out.push_back(item.key());
    }
    return out; // nlohmann's object keeps its keys sorted
}

bool JsonFileUserDefaults::synchronize() {
    std::lock_guard lock(mutex_);
    return save();
}

bool JsonFileUserDefaults::save() {
    if (refusal_) {
        return false; // logged when the defaults were opened
    }
    try {
        makePrivateFolder(file_.parent_path(), user_);
        if (setAsidePending_) {
            // Keep the unreadable bytes under a name that no earlier copy has taken (a file
            // that has gone meanwhile leaves nothing to keep). When that fails the file is
            // replaced all the same: a lost copy is better than no setting ever saved again.
            std::error_code ignored;
            if (std::filesystem::symlink_status(file_, ignored).type() !=
                std::filesystem::file_type::not_found) {
                try {
                    keepUnreadableFile(file_);
                } catch (const std::exception& error) {
                    log.error("could not keep the unreadable user defaults; replacing them: "
                              "%{public}s",
                              std::string(error.what()));
                }
            }
            setAsidePending_ = false;
        }
        // A text that is not UTF-8 is written with replacement characters: refusing it would
        // leave it in the document and make every later save fail as well.
        writeFileAtomically(
            file_,
            document_->values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
            0600);
        return true;
    } catch (const std::exception& error) {
        log.error("user defaults cannot be saved: %{public}s", std::string(error.what()));
        return false;
    }
}

} // namespace orvane::platform
