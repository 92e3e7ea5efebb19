/*
 * Closes the stage log's file and tears down its session. Stopping cancels the timer and hands the
 * file to the serial write queue, so the close runs after work queued there earlier.
 */
#include "Orvane/pipeline/StageLog.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace orvane {

namespace {
const platform::Logger& stageLogger() {
    static const platform::Logger logger{"StageLog"};
    return logger;
}
} // namespace

StageLogFile::~StageLogFile() {
    close();
}

void StageLogFile::close() {
    if (!handle_) {
        return;
    }
    if (::close(*handle_) != 0) {
        stageLogger().error("stage log: close failed: %s", std::strerror(errno));
    }
    // Emptied even after a failed close: the system may already have given the number to another
    // file, so a retry could close that one. It also turns the destructor's later call into a
    // no-op.
    handle_.reset();
}

StageLog::StageLog(platform::Runtime& runtime, std::shared_ptr<EncodeController> encodeController,
                   std::shared_ptr<VideoStreamServer> videoStreamServer)
    : runtime_(runtime)
    , encodeController_(std::move(encodeController))
    , videoStreamServer_(std::move(videoStreamServer))
    , writeQueue_(runtime.makeSerialQueue("com.orvane.mac.stagelog",
                                          platform::QualityOfService::utility)) {}

void StageLog::stop() {
    runtime_.assertMainThread("StageLog::stop");
    ++session_;
    if (timer_) {
        timer_->cancel();
    }
    timer_.reset();
    if (file_) {
        // Once taken out of the field the file is reachable only from the write queue.
        writeQueue_->async([file = std::move(file_)] { file->close(); });
        file_.reset();
    }
}

} // namespace orvane
