/*
 * Makes a program start at login by writing, reading back and deleting one desktop entry file.
 * Registering quotes the program path and the login argument into an Exec line, escapes that line
 * as a desktop value and writes the whole entry at once. Reading status runs the same steps
 * backwards: group and key scan, value unescaping, then Exec parsing, and compares the first
 * argument with the expected program. The two layers must be undone in the reverse order of their
 * making, because quoting produces backslashes that escaping then doubles. No status is cached
 * between calls.
 */
#include "Platform/system/LoginItems.hpp"

#include "Platform/system/ApplicationSupportFolder.hpp"
#include "Platform/system/AtomicFile.hpp"
#include "Platform/system/FileError.hpp"

#include <system_error>

namespace orvane::platform {

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view reservedCharacters = " \t\n\"'\\><~|&;$*?#()`";
// Characters that need a backslash inside quotes.
constexpr std::string_view quotedEscapes = "\"`$\\";
// An entry larger than this is not one we wrote.
constexpr std::size_t entryReadLimit = 64 * 1024;

// Doubles percent signs first, then decides on quotes from the original text. For example, a b$5%
// becomes "a b\$5%%" with its quotes. An empty argument comes out as a pair of quotes, since it
// would otherwise vanish from the line.
std::string quoteExecArgument(const std::string& argument) {
    std::string body;
    for (char c : argument) {
        if (c == '%') {
            body += "%%";
        } else {
            body += c;
        }
    }
    if (!argument.empty() && argument.find_first_of(reservedCharacters) == std::string::npos) {
        return body;
    }
    std::string quoted = "\"";
    for (char c : body) {
        if (quotedEscapes.find(c) != std::string_view::npos) {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// exec stays empty when the main group has no Exec key, which differs from an Exec key with an
// empty value.
struct EntryKeys {
    std::optional<std::string> exec;
    bool hidden = false;
};

// Scans line by line and keeps only keys of the main group. A repeated Exec replaces the earlier
// one, while a single key that turns the entry off is enough, whatever later lines say.
EntryKeys readEntryKeys(std::string_view text) {
    EntryKeys keys;
    bool inMainGroup = false;
    std::size_t start = 0;
    // The bound includes text.size(), so a last line without a newline is read; after it, start is
    // size + 1 and the loop ends.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            // Any other group header switches reading off, so the Exec of an action group further
            // down cannot replace the main one.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) {
            continue;
        }
        auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        auto key = line.substr(0, equals);
        auto value = line.substr(equals + 1);
        while (!key.empty() && key.back() == ' ') {
            key.remove_suffix(1);
        }
        // Spaces are trimmed before unescaping, so a leading space written as \s survives.
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        if (key == "Exec") {
            keys.exec = unescapeDesktopValue(value);
        } else if (key == "Hidden" || key == "X-GNOME-Autostart-enabled") {
            // The two keys have opposite senses: Hidden turns the entry off with true, the GNOME
            // key with false. Other values leave it on.
            const bool off = key == "Hidden" ? value == "true" : value == "false";
            keys.hidden = keys.hidden || off;
        }
    }
    return keys;
}

} // namespace

// Starts at 1 because the first element is the program's own path.
bool isLoginLaunch(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == loginLaunchArgument) {
            return true;
        }
    }
    return false;
}

std::string formatExecLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        // Quoting yields at least two characters even for an empty argument, so line is empty only
        // before the first one.
        if (!line.empty()) {
            line += ' ';
        }
        line += quoteExecArgument(argument);
    }
    return line;
}

// Splits at spaces outside quotes. Quoted and plain parts that touch form one argument: a"b c"d
// gives ab cd. An empty value gives an empty list, not a failure.
std::optional<std::vector<std::string>> parseExecLine(std::string_view value) {
    std::vector<std::string> arguments;
    std::string current;
    // Tells an empty quoted argument from no argument at all; current is empty in both cases.
    bool inArgument = false;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\') {
                // Inside quotes a backslash may stand only before a character that the writer
                // escapes; anything else, or the end of the value, counts as broken quoting.
                if (i + 1 >= value.size() ||
                    quotedEscapes.find(value[i + 1]) == std::string_view::npos) {
                    return std::nullopt;
                }
                current += value[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ') {
            if (inArgument) {
                arguments.push_back(std::move(current));
                current.clear();
                inArgument = false;
            }
        } else if (c == '"') {
            quoted = true;
            inArgument = true;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (quoted) {
        return std::nullopt;
    }
    if (inArgument) {
        arguments.push_back(std::move(current));
    }
    // Field codes last: "%%" is a literal "%"; the entry is ours to write, so any other code
    // stays as it is.
    for (auto& argument : arguments) {
        std::string plain;
        // Pairs are taken from the left and the second sign is skipped, so %%%% gives %% and %%u
        // gives %u, not a field code.
        for (std::size_t i = 0; i < argument.size(); ++i) {
            plain += argument[i];
            if (argument[i] == '%' && i + 1 < argument.size() && argument[i + 1] == '%') {
                ++i;
            }
        }
        argument = std::move(plain);
    }
    return arguments;
}

// Keeps the value on one line of the file: a raw newline would end the key and start another.
// Backslashes are doubled so that the reader can tell them from these escapes.
std::string escapeDesktopValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case ' ':
            // Only a leading space would be lost to the reader.
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Undoes the escapes in a single pass, so an escaped backslash followed by n stays a backslash and
// an n and does not turn into a newline. A lone backslash at the end is kept.
std::string unescapeDesktopValue(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 >= value.size()) {
            out += value[i];
            continue;
        }
        switch (value[i + 1]) {
        case '\\':
            out += '\\';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case 'r':
            out += '\r';
            break;
        case 's':
            out += ' ';
            break;
        default:
            // An unknown escape is kept whole, with its backslash, for the Exec parser to judge.
            out += '\\';
            out += value[i + 1];
        }
        ++i;
    }
    return out;
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entryFile,
                                             std::filesystem::path program, std::string name)
    : entryFile_(std::move(entryFile))
    , program_(std::move(program))
    , name_(std::move(name)) {}

std::filesystem::path XdgAutostartLoginItem::defaultEntryFile(std::string_view fileName) {
    // userConfigFolder() is the application's folder inside the XDG configuration folder.
    return userConfigFolder().parent_path() / "autostart" / std::filesystem::path(fileName);
}

// Being turned off is checked before the program, so a disabled entry reports notRegistered
// whatever it starts.
LoginItemStatus XdgAutostartLoginItem::status() const {
    std::string text;
    try {
        text = readTextFile(entryFile_, entryReadLimit);
    } catch (const FileError& error) {
        // The two names cross here: a missing file means notRegistered, while any other read error
        // becomes the status notFound.
        return error.errorCase() == FileError::Case::notFound ? LoginItemStatus::notRegistered
                                                              : LoginItemStatus::notFound;
    }
    const auto keys = readEntryKeys(text);
    if (keys.hidden) {
        return LoginItemStatus::notRegistered;
    }
    if (!keys.exec) {
        return LoginItemStatus::namesAnotherProgram;
    }
    const auto arguments = parseExecLine(*keys.exec);
    // The paths are compared as written, without resolving links on disk. Arguments after the
    // first do not matter.
    if (!arguments || arguments->empty() || std::filesystem::path((*arguments)[0]) != program_) {
        return LoginItemStatus::namesAnotherProgram;
    }
    return LoginItemStatus::enabled;
}

void XdgAutostartLoginItem::registerItem() {
    // The session runs the entry from a working directory of its own, so a relative path would not
    // reliably find the program.
    if (!program_.is_absolute()) {
        throw LoginItemError("the program’s path is not known");
    }
    std::string text =
        "[Desktop Entry]\nType=Application\nName=" + escapeDesktopValue(name_) + "\nExec=" +
        escapeDesktopValue(formatExecLine({program_.string(), std::string(loginLaunchArgument)})) +
        "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    try {
        // The folder comes first because a new account may have no autostart folder yet.
        makeFolders(entryFile_.parent_path(), 0755);
        writeFileAtomically(entryFile_, text, 0644);
    } catch (const FileError& error) {
        // The interface promises LoginItemError, so file errors are converted with their text
        // kept.
        throw LoginItemError(error.description());
    }
}

void XdgAutostartLoginItem::unregisterItem() {
    std::error_code error;
    // remove returns false both for a missing file and for a failure; only the failure sets error.
    // Unregistering twice therefore succeeds.
    if (!std::filesystem::remove(entryFile_, error) && error) {
        throw LoginItemError("cannot remove " + entryFile_.string() + ": " + error.message());
    }
}

} // namespace orvane::platform
