/*
 * A test builds a generation with make, runs its coroutine start on the virtual runtime, submits
 * frames and then reads what came back through the sink, the failure and hang lists, the log and
 * the scripted creator's record of calls. Since make reads the members when it is called, a test
 * changes the factory, limits or capabilities beforehand. Runtime work proceeds as the test runs
 * or advances it. The sink has its own lock because packets can also arrive from a real output
 * thread.
 */
#pragma once

// What the encoder generation tests share: a sink that records packets, and a fixture that
// builds generations on the scripted compression sessions and starts them on virtual time.

#include "Orvane/pipeline/H264Encoder.hpp"
#include "Platform/runtime/VirtualRuntime.hpp"
#include "Platform/system/Log.hpp"
#include "Platform/video/ScriptedCompressionSession.hpp"

#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvane::testing {

class RecordingSink final : public EncodedPacketSink {
public:
    void send(EncodedPacket packet) override {
        std::lock_guard lock(mutex_);
        packets_.push_back(std::move(packet));
        arrived_.notify_all();
    }
    std::vector<EncodedPacket> packets() const {
        std::lock_guard lock(mutex_);
        return packets_;
    }
    // Waits for the encoder's output thread; the limit only keeps a broken run from hanging.
    std::vector<EncodedPacket> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        // This limit is real time, not virtual. The predicate covers packets that came before the
        // wait as well as spurious wakeups. After a timeout the list is simply shorter than count,
        // so callers must check its size.
        arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return packets_.size() >= count; });
        return packets_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<EncodedPacket> packets_;
};

class EncoderFixture : public ::testing::Test {
protected:
    using StartResult = H264Encoder::StartResult;

    // Declared first because watchdogs is constructed from it: members are initialised in
    // declaration order and destroyed in reverse, so the runtime outlives everything below.
    platform::VirtualRuntime runtime;
    std::shared_ptr<platform::ScriptedCompressionSessionCreator> creator =
        std::make_shared<platform::ScriptedCompressionSessionCreator>();
    // Tied to the creator present at construction; a test that replaces creator must rebuild this
    // too.
    CompressionSessionFactory factory = CompressionSessionFactory::standard(creator);
    std::shared_ptr<EncoderWatchdogQueue> watchdogs =
        std::make_shared<EncoderWatchdogQueue>(runtime);
    // Shared by all generations of one test, so its count of abandoned ones adds up across them.
    std::shared_ptr<EncoderHangBudget> budget = std::make_shared<EncoderHangBudget>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    EncoderHangLimits limits;
    std::vector<std::string> planFailures;
    std::vector<EncoderHangReport> hangs;
    platform::LogCapture log;
    platform::PixelBuffer picture = platform::PixelBuffer::allocate(640, 400);
    // What the machine was measured to serve; none: every setup is tried.
    std::shared_ptr<const EncoderCapabilities> capabilities;

    std::shared_ptr<H264Encoder> make(std::optional<VideoMode> plan = std::nullopt,
                                      VideoCodec codec = VideoCodec::h264,
                                      PixelSize display = {640, 400},
                                      std::shared_ptr<platform::SerialQueue> pacer = nullptr) {
        EncoderInstance instance;
        // A fixed number that tests find again in packets and in log lines such as "encoder 5 hung
        // in create".
        instance.generation = 5;
        instance.plannedMode = plan;
        // This callback and onHang capture the fixture by pointer and append without a lock.
        instance.onPlannedModeFailure = [this](const std::string& reason) {
            planFailures.push_back(reason);
        };
        instance.sessionFactory = factory;
        instance.capabilities = capabilities;
        instance.hangLimits = limits;
        instance.hangBudget = budget;
        instance.onHang = [this](EncoderHangReport report) { hangs.push_back(report); };
        return H264Encoder::make(runtime, display, sink, codec, std::move(instance), watchdogs,
                                 std::move(pacer));
    }

    // Starts the generation from a main-queue task; the result lands in the returned slot once
    // the main queue has run after the start resolved.
    std::shared_ptr<std::optional<StartResult>> beginStart(std::shared_ptr<H264Encoder> encoder) {
        // Task and test share the slot. It is empty while the start is pending, then holds the
        // size or the EncodeError that was thrown.
        auto result = std::make_shared<std::optional<StartResult>>();
        runtime.startTask([encoder, result](platform::CancellationToken) -> QCoro::Task<void> {
            try {
                *result = co_await encoder->start();
            } catch (const EncodeError& error) {
                *result = error;
            }
        });
        return result;
    }

    std::optional<StartResult> start(const std::shared_ptr<H264Encoder>& encoder) {
        auto result = beginStart(encoder);
        // Enough when the pacer runs on virtual time; with a thread pacer the slot may still be
        // empty here. A filled result means the start resolved, not that it succeeded.
        runtime.runUntilIdle();
        return *result;
    }

    // The teardown's outcome once the main queue has run after it resolved.
    std::shared_ptr<std::optional<EncoderTeardownOutcome>>
    awaitOutcome(OnceSignal<EncoderTeardownOutcome> signal) {
        auto outcome = std::make_shared<std::optional<EncoderTeardownOutcome>>();
        runtime.startTask([signal, outcome](platform::CancellationToken) -> QCoro::Task<void> {
            *outcome = co_await signal.value();
        });
        return outcome;
    }

    CapturedFrame frame(std::uint64_t captureMicros) const {
        CapturedFrame captured;
        captured.pixelBuffer = picture;
        captured.width = picture.width();
        captured.height = picture.height();
        captured.pixelFormat = platform::PixelBuffer::formatBgrx;
        captured.captureWallClockMicros = captureMicros;
        return captured;
    }

    // Calls of all the creator's sessions are mixed in recorded order, so counts span several
    // generations.
    std::vector<platform::RecordedCompressionCall> callsOf(platform::CompressionCall kind) const {
        std::vector<platform::RecordedCompressionCall> matching;
        for (const auto& call : creator->calls()) {
            if (call.call == kind) {
                matching.push_back(call);
            }
        }
        return matching;
    }

    bool logged(const std::string& line) const {
        const auto lines = log.messages("H264Encoder");
        // The whole line must match; a fragment is not found.
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

} // namespace orvane::testing
