#pragma once

#include "OrvaneTransport/DecoderReport.hpp"
#include "OrvaneTransport/InputEvent.hpp"
#include "OrvaneTransport/RecoveryRequest.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace orvane::tablet {

struct SendClockSync {
    bool operator==(const SendClockSync&) const = default;
};
struct SendFeatures {
    bool operator==(const SendFeatures&) const = default;
};
struct SendIdentity {
    bool operator==(const SendIdentity&) const = default;
};
struct CloseConnection {
    bool operator==(const CloseConnection&) const = default;
};
struct SendRaw {
    std::vector<std::uint8_t> bytes;
    bool operator==(const SendRaw&) const = default;
};
struct SendRecovery {
    transport::RecoveryRequest request;
    bool operator==(const SendRecovery&) const = default;
};
// Token, episode and attempt come from the last effective mode when it is sent.
struct SendReport {
    transport::DecoderReport report;
    bool operator==(const SendReport&) const = default;
};
// The timestamp is taken when it is sent.
struct SendInput {
    transport::InputEvent event;
    bool operator==(const SendInput&) const = default;
};

using ScriptAction = std::variant<SendClockSync, SendFeatures, SendIdentity, CloseConnection,
                                  SendRaw, SendRecovery, SendReport, SendInput>;

struct ScriptStep {
    std::chrono::milliseconds at{0}; // after the hello
    ScriptAction action;
    bool operator==(const ScriptStep&) const = default;
};

// A time as scripts write it: 100ms, 1.5s or 250 (milliseconds). Throws UsageError.
std::chrono::milliseconds parseScriptTime(const std::string& text);

// Steps "at TIME ACTION", separated by ';' or new lines, '#' starting a comment; returned in
// time order (steps of one time in written order). Throws UsageError.
std::vector<ScriptStep> parseScript(const std::string& text);

} // namespace orvane::tablet
