#pragma once

// A scripted compression-session creator for tests: every call is recorded in order, and a
// script decides, per attempt (the nth createSession) and per call, the status it answers,
// whether it blocks until the test releases it, and what each encoded picture's output looks
// like. Without a script every call succeeds and every picture gives a sample: a keyframe
// (with the parameter sets in its format description) for the first picture and for forced
// ones, a delta picture otherwise.

#include "Platform/runtime/SerialQueue.hpp"
#include "Platform/video/CompressionSession.hpp"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace orvane::platform {

enum class CompressionCall {
    createSession,
    setProperty,
    prepareToEncodeFrames,
    encodeFrame,
    invalidate
};

// "createSession", "setProperty", "prepareToEncodeFrames", "encodeFrame", "invalidate".
std::string_view compressionCallText(CompressionCall call) noexcept;

struct RecordedCompressionCall {
    // The attempt the call belongs to: 0 for the first createSession and its session's calls.
    std::size_t attempt = 0;
    CompressionCall call = CompressionCall::createSession;
    std::optional<CompressionSessionRequest> request; // createSession
    std::optional<CompressionPropertyKey> key;        // setProperty
    std::optional<CompressionPropertyValue> value;    // setProperty
    std::optional<SampleTime> presentationTime;       // encodeFrame
    std::optional<EncodeFrameOptions> options;        // encodeFrame
    // encodeFrame: which pixels were given, by address; the picture itself is not kept, so a
    // pool sees its buffer released as soon as the caller lets go.
    const std::uint8_t* pictureAddress = nullptr;

    bool operator==(const RecordedCompressionCall&) const = default;
};

// Which calls a script entry applies to. Absent fields match any.
struct CompressionCallMatch {
    CompressionCall call = CompressionCall::createSession;
    std::optional<std::size_t> attempt;
    // The nth call of this kind within its attempt, from 0 (setProperty counted per key when a
    // key is given).
    std::optional<std::size_t> occurrence;
    std::optional<CompressionPropertyKey> key;
};

// A call held inside the session until the test releases it, as a wedged encoder would.
class CompressionCallBlock {
public:
    // Lets the held call (and any later one this block catches) return.
    void release();
    bool entered() const;
    // Blocks the test until a call is held here.
    void waitUntilEntered() const;
    // Runs on the held call's own thread as soon as it is held, before it waits. Lets a test
    // whose queues run on its own thread (the virtual runtime) act while the call hangs, and
    // release it from there.
    void whileHeld(std::function<void()> action);

private:
    friend class ScriptedCompressionSessionCreator;
    friend struct ScriptedCompressionState;
    void hold();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
    std::function<void()> whileHeld_;
};

// What one encoded picture's output is.
enum class ScriptedOutput {
    sample,                  // a sample as described above
    droppedPicture,          // the handler gets success and no sample
    failedStatus,            // the handler gets the script's failure status and no sample
    dataNotReady,            // a sample whose data are not ready
    noDataBuffer,            // a sample without a data buffer
    emptyData,               // a sample with zero bytes of data
    noFormatDescription,     // a sample without a format description
    unreadableParameterSets, // a format description whose parameter sets fail to read
    nothing,                 // the handler is never called
};

struct ScriptedEncoderBehaviour {
    // Outputs by picture index within the attempt (pictures the session took, from 0).
    std::map<std::size_t, ScriptedOutput> outputs;
    // Forced keyframes come out as delta pictures.
    bool ignoreKeyframeRequests = false;
    // The parameter sets in the format description; empty: small placeholders per codec.
    std::vector<std::vector<std::uint8_t>> parameterSets;
    CompressionStatus outputFailureStatus = -12345;
};

struct ScriptedCompressionState;

class ScriptedCompressionSessionCreator final : public CompressionSessionCreator {
public:
    // Handlers run as jobs of `outputQueue`, or inside the encode call when there is none.
    explicit ScriptedCompressionSessionCreator(std::shared_ptr<SerialQueue> outputQueue = nullptr);
    // Releases every block, so that no call stays held.
    ~ScriptedCompressionSessionCreator() override;

    CompressionSessionCreation createSession(const CompressionSessionRequest& request) override;

    // The matching calls answer `status` (the entry added last wins). A failed createSession
    // makes no session; a failed encodeFrame never calls its handler.
    void answer(CompressionCallMatch match, CompressionStatus status);
    // The first call that matches is held until the block is released.
    std::shared_ptr<CompressionCallBlock> block(CompressionCallMatch match);
    // The encoder behaviour of one attempt, or of every attempt without one of its own.
    void behave(std::optional<std::size_t> attempt, ScriptedEncoderBehaviour behaviour);
    // While holding, outputs wait until deliverHeldOutputs() hands them on (in order, on the
    // calling thread).
    void holdOutputs(bool hold);
    void deliverHeldOutputs();

    std::vector<RecordedCompressionCall> calls() const;
    // The kinds of the recorded calls of one attempt, in order.
    std::vector<CompressionCall> callKinds(std::size_t attempt) const;

    // A sample of length-prefixed units (4-byte lengths) as the scripted sessions make them.
    static std::shared_ptr<const SampleBuffer>
    makeSample(VideoCodecType codec, bool keyframe, std::vector<std::vector<std::uint8_t>> units,
               std::vector<std::vector<std::uint8_t>> parameterSets, SampleTime presentationTime);

private:
    std::shared_ptr<ScriptedCompressionState> state_;
};

} // namespace orvane::platform
