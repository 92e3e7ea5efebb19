/*
 * Stands in for a uinput device node in tests: each call made on the channel is stored in a record
 * and reported as successful, so the devices can be tested without kernel access. The test creates
 * the record, hands it to the recorder and reads it afterwards, while the recorder itself belongs
 * to the device under test. Setup steps share one list, which preserves their order.
 */
#pragma once

#include "Platform/events/UinputDevice.hpp"

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::platform {

// Records what a uinput device node is told, as text lines, and the raw bytes written.
class UinputRecorder final : public UinputChannel {
public:
    struct Record {
        std::vector<std::string> setup;
        // One entry for each write call, so a test can tell which events were sent together.
        std::vector<std::vector<input_event>> writes;
        // The same events joined end to end without the batch borders, as a device node would
        // receive them.
        std::vector<unsigned char> bytes;
    };

    explicit UinputRecorder(std::shared_ptr<Record> record)
        : record_(std::move(record)) {}

    bool enable(unsigned long request, int code) override {
        // A request outside these five is recorded as "?" and still succeeds, so it shows up in
        // the setup lines.
        const char* name = request == UI_SET_EVBIT     ? "ev"
                           : request == UI_SET_KEYBIT  ? "key"
                           : request == UI_SET_ABSBIT  ? "abs"
                           : request == UI_SET_RELBIT  ? "rel"
                           : request == UI_SET_PROPBIT ? "prop"
                                                       : "?";
        record_->setup.push_back(std::string(name) + " " + std::to_string(code));
        return true;
    }
    bool setupAxis(const uinput_abs_setup& axis) override {
        std::ostringstream line;
        line << "axis " << axis.code << " " << axis.absinfo.minimum << ".." << axis.absinfo.maximum;
        record_->setup.push_back(line.str());
        return true;
    }
    bool setupDevice(const uinput_setup& device) override {
        std::ostringstream line;
        line << "device " << device.name << " bus " << device.id.bustype << " vendor "
             << device.id.vendor << " product " << device.id.product;
        record_->setup.push_back(line.str());
        return true;
    }
    bool createDevice() override {
        record_->setup.emplace_back("create");
        return true;
    }
    bool write(const std::vector<input_event>& events) override {
        record_->writes.push_back(events);
        // Any object may be read as unsigned char, so this copies the events exactly as they lie
        // in memory, times included.
        const auto* raw = reinterpret_cast<const unsigned char*>(events.data());
        record_->bytes.insert(record_->bytes.end(), raw, raw + events.size() * sizeof(input_event));
        return true;
    }

private:
    std::shared_ptr<Record> record_;
};

// type, code, value of each event, for comparisons.
inline std::vector<std::array<int, 3>> triples(const std::vector<input_event>& events) {
    // The times are left out, so comparisons do not depend on them.
    std::vector<std::array<int, 3>> result;
    for (const auto& event : events) {
        result.push_back({event.type, event.code, event.value});
    }
    return result;
}

} // namespace orvane::platform
