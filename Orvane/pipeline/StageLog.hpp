#pragma once

#include "Platform/runtime/Runtime.hpp"
#include "Platform/runtime/SerialQueue.hpp"
#include "Platform/system/Log.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace orvane {

class EncodeController;
class VideoStreamServer;

// An open stage log file. Closed on the stage log's write queue, never on the main thread.
class StageLogFile {
public:
    // Takes ownership of the open file descriptor.
    explicit StageLogFile(int descriptor)
        : handle_(descriptor) {}
    StageLogFile(const StageLogFile&) = delete;
    StageLogFile& operator=(const StageLogFile&) = delete;
    ~StageLogFile();

    // Closes the file once; a failure is logged, and the handle is gone either way.
    void close();
    bool isOpen() const { return handle_.has_value(); }

private:
    std::optional<int> handle_;
};

// The stream host's holder of the pipeline's stage log. Nothing starts a stage log yet, so it
// records nothing; its stop counts the session and releases whatever would be open, so that the
// stream host's stop has its target. Main thread only.
class StageLog {
public:
    // Holds the two whose stages it would log; nothing reads them yet.
    StageLog(platform::Runtime& runtime, std::shared_ptr<EncodeController> encodeController,
             std::shared_ptr<VideoStreamServer> videoStreamServer);

    void stop();

    std::int64_t session() const { return session_; }
    // When the current stage log began, media seconds; 0 while none has.
    double startedAt() const { return startedAt_; }
    const std::shared_ptr<platform::SerialQueue>& writeQueue() const { return writeQueue_; }

private:
    platform::Runtime& runtime_;
    std::shared_ptr<EncodeController> encodeController_;
    std::shared_ptr<VideoStreamServer> videoStreamServer_;
    std::shared_ptr<platform::SerialQueue> writeQueue_;
    std::shared_ptr<platform::TimerSource> timer_;
    std::shared_ptr<StageLogFile> file_;
    double startedAt_ = 0;
    std::int64_t session_ = 0;
};

} // namespace orvane
