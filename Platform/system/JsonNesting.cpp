#include "Platform/system/JsonNesting.hpp"

#include <stdexcept>
#include <string>

namespace orvane::platform {

void checkJsonNesting(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            if (++depth > limit) {
                throw std::runtime_error("the document is nested deeper than " +
                                         std::to_string(limit) + " levels");
            }
            break;
        case ']':
        case '}':
            // A stray closing bracket is the parser's to report.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
}

} // namespace orvane::platform
