#pragma once

#include "Platform/system/UserDefaults.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace orvane::platform {

// User defaults kept in a JSON file (by default "defaults.json" in userConfigFolder()). The file
// is one JSON object: booleans, integers, doubles and texts as JSON values (bytes of a text that
// are not UTF-8 are written as U+FFFD), a date as {"unixNanoseconds": <integer>}; values of
// other shapes are kept and written back unchanged.
// Every change rewrites the file atomically (mode 0600, folder made with mode 0700). A folder that
// is not the user's own and closed to others (privateFolderProblem) is neither read nor written:
// the defaults then live in memory only (logged once). A file that
// cannot be read or parsed (also one nested deeper than maxJsonNesting) starts the defaults empty
// with one log line; before the file is next written its bytes are moved aside to
// "<name>.unreadable" (or "<name>.unreadable-2", ...), so nothing is lost. A failed write is
// logged; the value stays in memory. Thread-safe.
class JsonFileUserDefaults final : public UserDefaults {
public:
    // `user`: whose own the file's folder must be.
    explicit JsonFileUserDefaults(std::filesystem::path file, uid_t user = ::getuid());
    ~JsonFileUserDefaults() override;

    // userConfigFolder() / "defaults.json". Throws FileError (noHomeFolder).
    static std::filesystem::path defaultFile();

    const std::filesystem::path& file() const { return file_; }
    // Why the file's folder is not used, beginning with its path; none when it is.
    const std::optional<std::string>& refusal() const { return refusal_; }

    std::optional<DefaultsValue> value(const std::string& key) const override;
    void setValue(const std::string& key, DefaultsValue value) override;
    void remove(const std::string& key) override;
    std::vector<std::string> keys() const override;
    bool synchronize() override;
    // False when the file was missing or could not be read when opened.
    bool storedValuesKnown() const override { return storedValuesKnown_; }

private:
    struct Document;
    bool save(); // with mutex_ held

    std::filesystem::path file_;
    uid_t user_;
    std::optional<std::string> refusal_;
    mutable std::mutex mutex_;
    std::unique_ptr<Document> document_;
    bool setAsidePending_ = false;
    bool storedValuesKnown_ = false;
};

} // namespace orvane::platform
