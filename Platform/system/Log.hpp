#pragma once

// The host's log: subsystem "com.orvane.mac", one Logger per category, four levels. Each entry
// is one line on stderr — time, level, "[com.orvane.mac:Category]", message — and, when the
// systemd journal's socket exists, one journal entry. Format strings follow the platform's
// style (see FormatArg.hpp): texts and objects are private unless marked {public} and show as
// "<private>" in the output; numbers are public unless marked {private}. Control characters
// in arguments are escaped, so a text from a peer can never forge a line.
//
//   Logger log{"VideoStreamServer"};
//   log.error("clock-sync decode failed: %{public}s", error.description());
//
// Thread-safe: any thread may log.

#include "Platform/system/FormatArg.hpp"

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// debug < info < notice (the platform's "default" level) < error.
enum class LogLevel { debug, info, notice, error };

std::string_view logLevelText(LogLevel level);

inline constexpr std::string_view logSubsystem = "com.orvane.mac";

class Logger {
public:
    explicit Logger(std::string category)
        : category_(std::move(category)) {}

    const std::string& category() const { return category_; }

    template <class... Args> void debug(std::string_view format, const Args&... args) const {
        write(LogLevel::debug, format, {FormatArg(args)...});
    }
    template <class... Args> void info(std::string_view format, const Args&... args) const {
        write(LogLevel::info, format, {FormatArg(args)...});
    }
    template <class... Args> void notice(std::string_view format, const Args&... args) const {
        write(LogLevel::notice, format, {FormatArg(args)...});
    }
    template <class... Args> void error(std::string_view format, const Args&... args) const {
        write(LogLevel::error, format, {FormatArg(args)...});
    }
    template <class... Args>
    void log(LogLevel level, std::string_view format, const Args&... args) const {
        write(level, format, {FormatArg(args)...});
    }

    void write(LogLevel level, std::string_view format,
               std::initializer_list<FormatArg> args) const;

    // The lowest level written to stderr and the journal (captures record every level).
    // Default: info.
    static void setOutputLevel(LogLevel level);
    static LogLevel outputLevel();

private:
    std::string category_;
};

// One recorded entry. `message` shows private values; `redactedMessage` is the text as stderr
// and the journal show it. Both have their arguments escaped.
struct LogEntry {
    std::string category;
    LogLevel level = LogLevel::notice;
    std::string message;
    std::string redactedMessage;
    bool operator==(const LogEntry&) const = default;
};

// For tests: records every entry logged while it exists, from any thread, in order. Installs
// itself at construction and removes itself at destruction; captures may nest (each records).
// Entries still go to stderr.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    // The messages (private values shown) of one category, in order.
    std::vector<std::string> messages(std::string_view category) const;
    void clear();

private:
    friend class Logger;
    void record(const LogEntry& entry);

    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

} // namespace orvane::platform
