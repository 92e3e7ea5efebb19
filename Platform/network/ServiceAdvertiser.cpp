/*
 * Finds a name to show for this computer. `computerName` reads the machine info file line by line,
 * trims each line and unquotes the pretty name, then falls back to the host name and at last to
 * "localhost". A missing file reads as one without lines, so it takes the same fallback.
 */
#include "Platform/network/ServiceAdvertiser.hpp"

#include <climits>
#include <fstream>
#include <unistd.h>

namespace orvane::platform {
namespace {

// One value of an environment-style file: double quotes with backslash escapes, single quotes
// taken literally, or a bare word with backslash escapes.
std::string unquote(const std::string& raw) {
    std::string value;
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
            } else {
                value += c;
            }
        } else if (c == '\\' && i + 1 < raw.size()) {
            // Outside single quotes a backslash takes the next character as it is: "The \"Big\"
            // Room" gives The "Big" Room. A backslash at the very end is kept.
            value += raw[++i];
        } else if (quote == '"' && c == '"') {
            quote = 0;
        } else if (quote == 0 && (c == '"' || c == '\'')) {
            quote = c;
        } else if (quote == 0 && (c == ' ' || c == '\t')) {
            break;
        } else {
            value += c;
        }
    }
    return value;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

} // namespace

std::string computerName(const std::filesystem::path& machineInfo) {
    std::ifstream file(machineInfo);
    std::string line;
    std::string pretty;
    while (std::getline(file, line)) {
        line = trimmed(line);
        const std::string key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) == 0) {
            // A later line replaces an earlier one, even with an empty value.
            pretty = unquote(line.substr(key.size()));
        }
    }
    if (!pretty.empty()) {
        return pretty;
    }
    char host[HOST_NAME_MAX + 1] = {};
    // One byte is held back, so a truncated name still ends in a zero.
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        return host;
    }
    return "localhost";
}

} // namespace orvane::platform
