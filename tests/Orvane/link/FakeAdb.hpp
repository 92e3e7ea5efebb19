#pragma once

// The fake adb of the tests (fixtures/fake-adb) in a folder of its own: a resources folder
// holding it as "adb", what the test scripted for it, and the argument vectors it was run with.

#include "Platform/system/Bundle.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::testing {

using Arguments = std::vector<std::string>;

class FakeAdb {
public:
    FakeAdb() {
        char pattern[] = "/tmp/orvane-fake-adb-XXXXXX";
        folder_ = ::mkdtemp(pattern);
        std::filesystem::create_directories(resources() / "responses");
        std::filesystem::copy_file(ORVANE_FAKE_ADB, program());
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }
    ~FakeAdb() { std::filesystem::remove_all(folder_); }
    FakeAdb(const FakeAdb&) = delete;
    FakeAdb& operator=(const FakeAdb&) = delete;

    std::filesystem::path resources() const { return folder_ / "resources"; }
    std::filesystem::path program() const { return resources() / "adb"; }
    platform::Bundle bundle() const { return platform::Bundle(resources()); }

    // What a run with exactly these arguments does: a shell snippet (it may refer to the
    // script's folder as "$here").
    void script(const Arguments& arguments, const std::string& snippet) {
        std::ofstream(responseBase(arguments) + ".sh") << snippet << "\n";
    }
    // A run that prints `output` (and `error` on standard error) and exits with `status`.
    void respond(const Arguments& arguments, const std::string& output, int status = 0,
                 const std::string& error = {}) {
        auto base = responseBase(arguments);
        std::ofstream(base + ".out", std::ios::binary) << output;
        std::ofstream(base + ".err", std::ios::binary) << error;
        std::string snippet;
        if (!output.empty()) {
            snippet += "cat '" + base + ".out'\n";
        }
        if (!error.empty()) {
            snippet += "cat '" + base + ".err' >&2\n";
        }
        script(arguments, snippet + "exit " + std::to_string(status));
    }
    void forget(const Arguments& arguments) {
        auto base = responseBase(arguments);
        for (const char* suffix : {".sh", ".out", ".err"}) {
            std::filesystem::remove(base + suffix);
        }
    }

    // Every run since the last clearCalls, in order.
    std::vector<Arguments> calls() const {
        std::vector<Arguments> runs;
        std::ifstream log(resources() / "calls.log", std::ios::binary);
        std::string line;
        while (std::getline(log, line)) {
            Arguments arguments;
            std::string current;
            for (char c : line) {
                if (c == '\037') {
                    arguments.push_back(current);
                    current.clear();
                } else {
                    current += c;
                }
            }
            runs.push_back(arguments);
        }
        return runs;
    }
    void clearCalls() { std::filesystem::remove(resources() / "calls.log"); }

private:
    // The script's key: every argument followed by "_" (no argument of a test holds "/").
    std::string responseBase(const Arguments& arguments) const {
        std::string key;
        for (const auto& argument : arguments) {
            key += argument + "_";
        }
        return (resources() / "responses" / key).string();
    }

    std::filesystem::path folder_;
};

inline Arguments devicesCall() {
    return {"devices"};
}
inline Arguments addRule(const std::string& serial, int port) {
    std::string rule = "tcp:" + std::to_string(port);
    return {"-s", serial, "reverse", rule, rule};
}
inline Arguments removeRule(const std::string& serial, int port) {
    return {"-s", serial, "reverse", "--remove", "tcp:" + std::to_string(port)};
}

// adb's device list: the header line, then one "serial<TAB>state" line per device.
inline std::string deviceList(const std::vector<std::pair<std::string, std::string>>& devices) {
    std::string text = "List of devices attached\n";
    for (const auto& [serial, state] : devices) {
        text += serial + "\t" + state + "\n";
    }
    return text + "\n";
}

} // namespace orvane::testing
