#pragma once

// One run of the reference tablet in this process, on a thread of its own, for tests that
// drive a host on the test's event loop; its event lines are read once it has ended.

#include "tools/tablet/TabletClient.hpp"
#include "tools/tablet/TabletScript.hpp"

#include <atomic>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testsupport {

class TabletRun {
public:
    explicit TabletRun(tablet::TabletOptions options, std::vector<tablet::ScriptStep> script = {})
        : thread_([this, options = std::move(options), script = std::move(script)] {
            tablet::TabletClient client(options, script, output_);
            status_ = client.run();
            done_ = true;
        }) {}
    ~TabletRun() { thread_.join(); }
    TabletRun(const TabletRun&) = delete;
    TabletRun& operator=(const TabletRun&) = delete;

    bool done() const { return done_; }
    tablet::ExitStatus status() const { return status_; }
    // The whole output; read it only once the run is done.
    std::string output() const { return output_.str(); }
    // The event lines of one name, in order; read them only once the run is done.
    std::vector<nlohmann::json> events(const std::string& name) const {
        std::vector<nlohmann::json> found;
        std::istringstream lines(output_.str());
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
            if (!event.is_discarded() && event.value("event", "") == name) {
                found.push_back(event);
            }
        }
        return found;
    }

private:
    std::ostringstream output_;
    std::atomic<bool> done_{false};
    tablet::ExitStatus status_ = tablet::ExitStatus::ok;
    std::thread thread_;
};

} // namespace orvane::testsupport
