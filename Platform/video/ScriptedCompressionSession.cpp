/*
 * Plays an encoder from a script: callers set answers, blocks and behaviours, and sessions record
 * their calls and return scripted statuses without encoding anything. The creator and its sessions
 * share one state, so the recording stays valid for a session that outlives its creator. A
 * property, prepare or encode call passes through enter, which records it and picks its status,
 * and then through the session's live check. An admitted encodeFrame builds its output and hands
 * it to dispatch, which runs it on the output queue or the calling thread, or keeps it until it is
 * delivered by hand.
 */
#include "Platform/video/ScriptedCompressionSession.hpp"

#include <algorithm>
#include <atomic>
#include <functional>

namespace orvane::platform {

std::string_view compressionCallText(CompressionCall call) noexcept {
    switch (call) {
    case CompressionCall::createSession:
        return "createSession";
    case CompressionCall::setProperty:
        return "setProperty";
    case CompressionCall::prepareToEncodeFrames:
        return "prepareToEncodeFrames";
    case CompressionCall::encodeFrame:
        return "encodeFrame";
    case CompressionCall::invalidate:
        return "invalidate";
    }
    return "unknown";
}

// The flag is never cleared, so a release that comes before the call is caught lets that call pass
// without waiting.
void CompressionCallBlock::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool CompressionCallBlock::entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
}

// Returns at once if the call has already been caught. It may return while the whileHeld action is
// still running, because hold() notifies before it runs the action.
void CompressionCallBlock::waitUntilEntered() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
}

// Takes effect only if set before the call is caught: hold() copies the action on entry and does
// not look again.
void CompressionCallBlock::whileHeld(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    whileHeld_ = std::move(action);
}

// Runs on the thread that made the caught call, and keeps it here until release().
void CompressionCallBlock::hold() {
    std::function<void()> action;
    {
        std::lock_guard lock(mutex_);
        entered_ = true;
        action = whileHeld_;
        changed_.notify_all();
    }
    // The action runs without the mutex, so it may itself call release() or entered(); with the
    // mutex held, either would deadlock.
    if (action) {
        action();
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
}

namespace {

std::vector<std::vector<std::uint8_t>> placeholderParameterSets(VideoCodecType codec) {
    if (codec == VideoCodecType::hevc) {
        return {{0x40, 0x01, 0x0C, 0x01}, {0x42, 0x01, 0x01, 0x01}, {0x44, 0x01, 0xC1, 0x72}};
    }
    return {{0x67, 0x64, 0x00, 0x28, 0xAC}, {0x68, 0xEE, 0x3C, 0x80}};
}

// An IDR or a trailing picture's unit header, then the picture's number.
std::vector<std::uint8_t> pictureUnit(VideoCodecType codec, bool keyframe, std::size_t index) {
    std::vector<std::uint8_t> unit;
    if (codec == VideoCodecType::hevc) {
        unit = {static_cast<std::uint8_t>(keyframe ? 0x26 : 0x02), 0x01};
    } else {
        unit = {static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41)};
    }
    // The number goes in as four bytes, highest first, so a reader can tell which picture a sample
    // came from. Picture 258 ends in 00 00 01 02; an index above 32 bits would lose its upper
    // part.
    for (int shift = 24; shift >= 0; shift -= 8) {
        unit.push_back(static_cast<std::uint8_t>(index >> shift));
    }
    return unit;
}

} // namespace

// The script and the recording, shared by the creator and its sessions through a shared_ptr.
struct ScriptedCompressionState {
    struct Answer {
        CompressionCallMatch match;
        CompressionStatus status;
    };
    struct Block {
        CompressionCallMatch match;
        std::shared_ptr<CompressionCallBlock> block;
        // Set when the block catches a call, so that one block holds one call and later matching
        // calls go on to the next block or pass.
        bool used = false;
    };

    std::shared_ptr<SerialQueue> outputQueue;
    // Guards the members below it. It is not held while a block waits or an output handler runs,
    // since both may lead back into this state.
    mutable std::mutex mutex;
    std::vector<RecordedCompressionCall> calls;
    std::vector<Answer> answers;
    std::vector<Block> blocks;
    std::map<std::size_t, ScriptedEncoderBehaviour> behaviours;
    std::optional<ScriptedEncoderBehaviour> defaultBehaviour;
    std::size_t attempts = 0;
    bool holding = false;
    std::vector<std::function<void()>> held;

    // An absent attempt, key or occurrence matches any. Occurrences count from 0 within one
    // attempt; with a key in the match they count only calls with that key. After setting A, B and
    // A again, the third call has occurrence 2 but key occurrence 1, so a match for key A and
    // occurrence 1 picks it.
    static bool matches(const CompressionCallMatch& match, CompressionCall call,
                        std::size_t attempt, std::size_t occurrence,
                        std::optional<CompressionPropertyKey> key, std::size_t keyOccurrence) {
        if (match.call != call || (match.attempt && *match.attempt != attempt)) {
            return false;
        }
        if (match.key && match.key != key) {
            return false;
        }
        if (match.occurrence) {
            return *match.occurrence == (match.key ? keyOccurrence : occurrence);
        }
        return true;
    }

    // Records the call and works out its status; holds it first when a block catches it.
    CompressionStatus enter(RecordedCompressionCall record) {
        std::shared_ptr<CompressionCallBlock> caught;
        CompressionStatus status = compressionSuccess;
        {
            // Counting, matching and recording happen under one lock, so two threads making the
            // same kind of call cannot get the same occurrence number.
            std::lock_guard lock(mutex);
            std::size_t occurrence = 0;
            std::size_t keyOccurrence = 0;
            // The new call is not in the list yet, so the first of its kind in an attempt gets
            // occurrence 0. For calls without a key both counts are equal, as two absent keys
            // compare equal.
            for (const auto& earlier : calls) {
                if (earlier.attempt == record.attempt && earlier.call == record.call) {
                    ++occurrence;
                    if (earlier.key == record.key) {
                        ++keyOccurrence;
                    }
                }
            }
            // Blocks are tried in the order they were added, and the first unused match wins.
            for (auto& entry : blocks) {
                if (!entry.used && matches(entry.match, record.call, record.attempt, occurrence,
                                           record.key, keyOccurrence)) {
                    entry.used = true;
                    caught = entry.block;
                    break;
                }
            }
            // Answers are searched from the newest back, so a later answer overrides an earlier
            // one for the same call. Without a match the status stays success.
            for (auto answer = answers.rbegin(); answer != answers.rend(); ++answer) {
                if (matches(answer->match, record.call, record.attempt, occurrence, record.key,
                            keyOccurrence)) {
                    status = answer->status;
                    break;
                }
            }
            calls.push_back(std::move(record));
        }
        // The call is already recorded and its status chosen: calls() shows it while it is held,
        // and an answer added during the hold does not change it. Waiting outside the mutex lets
        // other threads go on using the state.
        if (caught) {
            caught->hold();
        }
        return status;
    }

    // A behaviour set for this attempt replaces the default as a whole; the two are not merged.
    // With neither, a default-constructed one is used.
    ScriptedEncoderBehaviour behaviour(std::size_t attempt) const {
        std::lock_guard lock(mutex);
        if (auto found = behaviours.find(attempt); found != behaviours.end()) {
            return found->second;
        }
        return defaultBehaviour.value_or(ScriptedEncoderBehaviour{});
    }

    // Holding is decided when the output is made, so an output already on the queue is not called
    // back by a later holdOutputs(true).
    void dispatch(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            if (holding) {
                held.push_back(std::move(job));
                return;
            }
        }
        if (outputQueue) {
            outputQueue->async(std::move(job));
        } else {
            // Without a queue the handler runs inside encodeFrame, before that call returns its
            // status.
            job();
        }
    }

    // Frees threads still waiting in hold(), and lets calls caught later by these blocks pass. The
    // pointers are copied first so that no block's mutex is taken while the state's is held.
    void releaseAll() {
        std::vector<std::shared_ptr<CompressionCallBlock>> all;
        {
            std::lock_guard lock(mutex);
            for (auto& entry : blocks) {
                all.push_back(entry.block);
            }
        }
        for (auto& block : all) {
            block->release();
        }
    }
};

namespace {

class ScriptedCompressionSession final : public CompressionSession {
public:
    // The behaviour is copied once, here, so a later behave() affects only sessions created after
    // it.
    ScriptedCompressionSession(std::shared_ptr<ScriptedCompressionState> state, std::size_t attempt,
                               CompressionSessionRequest request)
        : state_(std::move(state))
        , attempt_(attempt)
        , request_(request)
        , behaviour_(state_->behaviour(attempt))
        , live_(std::make_shared<std::atomic<bool>>(true)) {
        if (behaviour_.parameterSets.empty()) {
            behaviour_.parameterSets = placeholderParameterSets(request.codec);
        }
    }

    CompressionStatus setProperty(CompressionPropertyKey key,
                                  const CompressionPropertyValue& value) override {
        RecordedCompressionCall record;
        record.attempt = attempt_;
        record.call = CompressionCall::setProperty;
        record.key = key;
        record.value = value;
        // The live check comes after enter() returns, so a session invalidated while this call was
        // held answers compressionInvalidSession whatever the script says. The call is recorded
        // either way.
        return admit(state_->enter(std::move(record)));
    }

    CompressionStatus prepareToEncodeFrames() override {
        RecordedCompressionCall record;
        record.attempt = attempt_;
        record.call = CompressionCall::prepareToEncodeFrames;
        return admit(state_->enter(std::move(record)));
    }

    CompressionStatus encodeFrame(const PixelBuffer& picture, SampleTime presentationTime,
                                  SampleTime, std::optional<EncodeFrameOptions> options,
                                  CompressionOutputHandler handler) override {
        RecordedCompressionCall record;
        record.attempt = attempt_;
        record.call = CompressionCall::encodeFrame;
        record.presentationTime = presentationTime;
        record.options = options;
        record.pictureAddress = picture.baseAddress();
        auto status = admit(state_->enter(std::move(record)));
        if (status != compressionSuccess) {
            return status;
        }
        // Only admitted calls take a number: if the second call is refused, the third becomes
        // picture 1. The scripted outputs are looked up by this number.
        std::size_t index = pictures_++;
        bool forced = options && options->forceKeyFrame && !behaviour_.ignoreKeyframeRequests;
        // The first picture is a keyframe even when keyframe requests are ignored, since a stream
        // has to start with one.
        bool keyframe = index == 0 || forced;
        auto kind = ScriptedOutput::sample;
        if (auto found = behaviour_.outputs.find(index); found != behaviour_.outputs.end()) {
            kind = found->second;
        }
        // The handler is not called at all, but the picture has used up its number.
        if (kind == ScriptedOutput::nothing) {
            return status;
        }
        CompressionStatus outputStatus = compressionSuccess;
        std::shared_ptr<const SampleBuffer> sample;
        // A failed status and a dropped picture both reach the handler with a null sample; they
        // differ in that a dropped picture reports success.
        if (kind == ScriptedOutput::failedStatus) {
            outputStatus = behaviour_.outputFailureStatus;
        } else if (kind != ScriptedOutput::droppedPicture) {
            sample = makeOutput(kind, keyframe, index, presentationTime);
        }
        // The job shares the live flag rather than pointing at the session, so it can run after
        // the session is gone. The flag is read at delivery, so outputs queued or held before
        // invalidate() are silently discarded if they run after it.
        state_->dispatch([live = live_, handler = std::move(handler), outputStatus, sample] {
            if (live->load() && handler) {
                handler(outputStatus, sample);
            }
        });
        return status;
    }

    void invalidate() override {
        RecordedCompressionCall record;
        record.attempt = attempt_;
        record.call = CompressionCall::invalidate;
        // The scripted status is dropped, as this call returns none. The session goes dead only
        // after enter(), so while a block holds the invalidation, other calls are still admitted.
        state_->enter(std::move(record));
        live_->store(false);
    }

private:
    CompressionStatus admit(CompressionStatus scripted) const {
        if (!live_->load()) {
            return compressionInvalidSession;
        }
        return scripted;
    }

    std::shared_ptr<const SampleBuffer> makeOutput(ScriptedOutput kind, bool keyframe,
                                                   std::size_t index, SampleTime time) const {
        auto made = ScriptedCompressionSessionCreator::makeSample(
            request_.codec, keyframe, {pictureUnit(request_.codec, keyframe, index)},
            behaviour_.parameterSets, time);
        // makeSample returns a const sample with a const format, so both are copied before the
        // fault is put in.
        auto sample = std::make_shared<SampleBuffer>(*made);
        auto format = std::make_shared<FormatDescription>(*sample->formatDescription);
        format->width = request_.width;
        format->height = request_.height;
        switch (kind) {
        case ScriptedOutput::dataNotReady:
            sample->dataReady = false;
            break;
        case ScriptedOutput::noDataBuffer:
            sample->dataBuffer.reset();
            break;
        // Here the buffer is present with length 0, unlike noDataBuffer, where it is absent.
        case ScriptedOutput::emptyData:
            sample->dataBuffer = BlockBuffer();
            break;
        case ScriptedOutput::noFormatDescription:
            format.reset();
            break;
        case ScriptedOutput::unreadableParameterSets:
            format->parameterSetStatus = compressionInvalidParameter;
            break;
        default:
            break;
        }
        sample->formatDescription = std::move(format);
        return sample;
    }

    std::shared_ptr<ScriptedCompressionState> state_;
    const std::size_t attempt_;
    const CompressionSessionRequest request_;
    ScriptedEncoderBehaviour behaviour_;
    std::size_t pictures_ = 0;
    std::shared_ptr<std::atomic<bool>> live_;
};

} // namespace

ScriptedCompressionSessionCreator::ScriptedCompressionSessionCreator(
    std::shared_ptr<SerialQueue> outputQueue)
    : state_(std::make_shared<ScriptedCompressionState>()) {
    state_->outputQueue = std::move(outputQueue);
}

// Sessions may outlive the creator, and a thread still held by one of its blocks would otherwise
// wait for a release that might never come.
ScriptedCompressionSessionCreator::~ScriptedCompressionSessionCreator() {
    state_->releaseAll();
}

CompressionSessionCreation
ScriptedCompressionSessionCreator::createSession(const CompressionSessionRequest& request) {
    std::size_t attempt = 0;
    {
        std::lock_guard lock(state_->mutex);
        // Numbers start at 0, and a creation that is then refused has used its number too, so a
        // retry is a new attempt for the script.
        attempt = state_->attempts++;
    }
    RecordedCompressionCall record;
    record.attempt = attempt;
    record.call = CompressionCall::createSession;
    record.request = request;
    auto status = state_->enter(std::move(record));
    if (status != compressionSuccess) {
        return {status, nullptr, {}};
    }
    return {compressionSuccess,
            std::make_shared<ScriptedCompressionSession>(state_, attempt, request),
            {}};
}

void ScriptedCompressionSessionCreator::answer(CompressionCallMatch match,
                                               CompressionStatus status) {
    std::lock_guard lock(state_->mutex);
    state_->answers.push_back({match, status});
}

std::shared_ptr<CompressionCallBlock>
ScriptedCompressionSessionCreator::block(CompressionCallMatch match) {
    auto block = std::make_shared<CompressionCallBlock>();
    std::lock_guard lock(state_->mutex);
    state_->blocks.push_back({match, block});
    return block;
}

void ScriptedCompressionSessionCreator::behave(std::optional<std::size_t> attempt,
                                               ScriptedEncoderBehaviour behaviour) {
    std::lock_guard lock(state_->mutex);
    if (attempt) {
        state_->behaviours[*attempt] = std::move(behaviour);
    } else {
        state_->defaultBehaviour = std::move(behaviour);
    }
}

// Turning holding off does not deliver what is already held; that stays until
// deliverHeldOutputs(), and outputs made in between go out ahead of it.
void ScriptedCompressionSessionCreator::holdOutputs(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->holding = hold;
}

void ScriptedCompressionSessionCreator::deliverHeldOutputs() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(state_->mutex);
        // The list is taken out under the lock and run without it, on the caller's thread and not
        // the output queue. A handler may therefore encode again; if outputs are still held, what
        // that makes waits for the next delivery.
        held.swap(state_->held);
    }
    for (auto& job : held) {
        job();
    }
}

std::vector<RecordedCompressionCall> ScriptedCompressionSessionCreator::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

std::vector<CompressionCall>
ScriptedCompressionSessionCreator::callKinds(std::size_t attempt) const {
    std::vector<CompressionCall> kinds;
    // calls() takes the mutex itself and returns a copy, so it must not be locked here as well.
    for (const auto& call : calls()) {
        if (call.attempt == attempt) {
            kinds.push_back(call.call);
        }
    }
    return kinds;
}

// Width and height are left at 0 in the format; a session fills them in from its request.
std::shared_ptr<const SampleBuffer> ScriptedCompressionSessionCreator::makeSample(
    VideoCodecType codec, bool keyframe, std::vector<std::vector<std::uint8_t>> units,
    std::vector<std::vector<std::uint8_t>> parameterSets, SampleTime presentationTime) {
    std::vector<std::uint8_t> bytes;
    for (const auto& unit : units) {
        auto length = static_cast<std::uint32_t>(unit.size());
        // Each unit gets a four-byte length, highest byte first, which must agree with the
        // format's default nalUnitHeaderLength of 4. A 5-byte unit becomes 00 00 00 05 and its
        // bytes, 9 in all.
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<std::uint8_t>(length >> shift));
        }
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    auto format = std::make_shared<FormatDescription>();
    format->codec = codec;
    format->parameterSets = std::move(parameterSets);
    auto sample = std::make_shared<SampleBuffer>();
    sample->dataBuffer = BlockBuffer(std::move(bytes));
    sample->presentationTime = presentationTime;
    // Decode time equals presentation time, as for a stream without reordered pictures.
    sample->decodeTime = presentationTime;
    sample->formatDescription = std::move(format);
    SampleAttachment attachment;
    // isDependedOnByOthers stays absent, so a reader sees a dictionary without that key.
    attachment.notSync = !keyframe;
    attachment.dependsOnOthers = !keyframe;
    sample->attachments = std::vector<SampleAttachment>{attachment};
    return sample;
}

} // namespace orvane::platform
