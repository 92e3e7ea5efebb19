#include "Platform/system/Log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

#ifdef ORVANE_HAVE_SYSTEMD
#include <systemd/sd-journal.h>
#endif

namespace orvane::platform {

namespace {

std::atomic<LogLevel> outputLevelSetting{LogLevel::info};
std::atomic<int> captureCount{0};

// Guards the capture list and keeps stderr lines whole.
std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<LogCapture*>& captures() {
    static std::vector<LogCapture*> list;
    return list;
}

std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    auto seconds = std::chrono::system_clock::to_time_t(now);
    auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1'000'000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%06lld%s", date, static_cast<long long>(micros), zone);
    return out;
}

#ifdef ORVANE_HAVE_SYSTEMD
bool journalPresent() {
    static const bool present = [] {
        struct stat info {};
        return ::stat("/run/systemd/journal/socket", &info) == 0 && S_ISSOCK(info.st_mode);
    }();
    return present;
}

int journalPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return 7;
    case LogLevel::info:
        return 6;
    case LogLevel::notice:
        return 5;
    case LogLevel::error:
        return 3;
    }
    return 5;
}
#endif

} // namespace

std::string_view logLevelText(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::notice:
        return "notice";
    case LogLevel::error:
        return "error";
    }
    return "notice";
}

void Logger::setOutputLevel(LogLevel level) {
    outputLevelSetting.store(level);
}

LogLevel Logger::outputLevel() {
    return outputLevelSetting.load();
}

void Logger::write(LogLevel level, std::string_view format,
                   std::initializer_list<FormatArg> args) const {
    bool output = level >= outputLevelSetting.load(std::memory_order_relaxed);
    bool capturing = captureCount.load(std::memory_order_acquire) > 0;
    if (!output && !capturing) {
        return;
    }
    std::span<const FormatArg> arguments(args.begin(), args.size());
    std::string redacted =
        renderFormat(format, arguments, {.redactPrivate = true, .escapeArguments = true});

    {
        std::lock_guard lock(sinkMutex());
        if (capturing && !captures().empty()) {
            LogEntry entry{
                category_, level,
                renderFormat(format, arguments, {.redactPrivate = false, .escapeArguments = true}),
                redacted};
            for (auto* capture : captures()) {
                capture->record(entry);
            }
        }
        if (output) {
            std::string line = timestamp();
            line += ' ';
            line += logLevelText(level);
            line += " [";
            line += logSubsystem;
            line += ':';
            line += category_;
            line += "] ";
            line += redacted;
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    }

#ifdef ORVANE_HAVE_SYSTEMD
    if (output && journalPresent()) {
        std::string message = "[" + category_ + "] " + redacted;
        sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", journalPriority(level),
                        "SYSLOG_IDENTIFIER=orvane", "ORVANE_SUBSYSTEM=com.orvane.mac",
                        "ORVANE_CATEGORY=%s", category_.c_str(), nullptr);
    }
#endif
}

LogCapture::LogCapture() {
    std::lock_guard lock(sinkMutex());
    captures().push_back(this);
    captureCount.fetch_add(1, std::memory_order_release);
}

LogCapture::~LogCapture() {
    std::lock_guard lock(sinkMutex());
    std::erase(captures(), this);
    captureCount.fetch_sub(1, std::memory_order_release);
}

void LogCapture::record(const LogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::vector<std::string> LogCapture::messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) {
        if (entry.category == category) {
            out.push_back(entry.message);
        }
    }
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

} // namespace orvane::platform
