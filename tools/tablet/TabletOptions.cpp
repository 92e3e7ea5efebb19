/*
 * Turns the command line into a TabletOptions value, and turns those options into the
 * client-features message. parseOptions walks the arguments once, passing structured values to
 * small parsers that cut the text with split and convert the numbers with parseNumber, which
 * enforces each range. Settings that depend on other flags, namely the display masks, the joined
 * script and the need for a certificate folder, are settled after the walk, so flags may come in
 * any order. Bad input is reported as a UsageError, usually quoting the offending text.
 */
#include "tools/tablet/TabletOptions.hpp"

#include "OrvaneTransport/WireFormat.hpp"
#include "tools/tablet/TabletScript.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace orvane::tablet {
namespace {

// Keeps empty parts, so callers can check the field count exactly. Empty text gives no parts at
// all, not one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) {
        parts.push_back(part);
    }
    // getline does not report an empty part after a final separator, so it is added here: "a:b:"
    // gives "a", "b" and "".
    if (!text.empty() && text.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

std::uint8_t parseCodec(const std::string& text) {
    if (text == "h264") {
        return 1;
    }
    if (text == "hevc") {
        return 2;
    }
    // Other codecs may be given by number, including numbers without a name here, so a host can be
    // tested with a codec it does not know.
    return static_cast<std::uint8_t>(parseNumber(text, 255, "codec"));
}

// INDEX:CODEC:CLASS:MAXBPS:PROFILE/LEVEL/MASK[,PROFILE/LEVEL/MASK...]
transport::DecoderComponentCapability parseDecoder(const std::string& text) {
    const auto fields = split(text, ':');
    if (fields.size() != 5) {
        throw UsageError("--decoder wants INDEX:CODEC:CLASS:MAXBPS:PROFILE/LEVEL/MASK[,...], got " +
                         text);
    }
    transport::DecoderComponentCapability component;
    // The maximum passed to parseNumber is the largest value of the type cast to, here and below,
    // so the narrowing casts lose nothing.
    component.index = static_cast<std::uint8_t>(parseNumber(fields[0], 255, "decoder index"));
    component.codec = parseCodec(fields[1]);
    component.decoderClass = static_cast<std::uint8_t>(parseNumber(fields[2], 255, "class"));
    component.maxBitrateBps =
        static_cast<std::uint32_t>(parseNumber(fields[3], UINT32_MAX, "max bit rate"));
    // The last field may be empty but its colon must be there: "0:h264:1:5000:" splits into five
    // fields and describes a decoder without profiles.
    if (!fields[4].empty()) {
        for (const std::string& entry : split(fields[4], ',')) {
            const auto parts = split(entry, '/');
            // A stray comma is refused here too: it yields an empty entry, which splits into no
            // parts.
            if (parts.size() != 3) {
                throw UsageError("a decoder profile is PROFILE/LEVEL/MASK, got " + entry);
            }
            component.profiles.push_back(
                {static_cast<std::uint8_t>(parseNumber(parts[0], 255, "profile")),
                 static_cast<std::uint8_t>(parseNumber(parts[1], 255, "level")),
                 static_cast<std::uint16_t>(parseNumber(parts[2], 0xFFFF, "point mask"))});
        }
    }
    return component;
}

// LONG:SHORT:GLASSLONG:GLASSSHORT[:MASK,MASK...]
transport::DisplaySection parseDisplay(const std::string& text, bool& masksGiven) {
    const auto fields = split(text, ':');
    if (fields.size() != 4 && fields.size() != 5) {
        throw UsageError("--display wants LONG:SHORT:GLASSLONG:GLASSSHORT[:MASK,...], got " + text);
    }
    transport::DisplaySection display;
    display.panelLongPx = static_cast<std::uint16_t>(parseNumber(fields[0], 0xFFFF, "panel"));
    display.panelShortPx = static_cast<std::uint16_t>(parseNumber(fields[1], 0xFFFF, "panel"));
    display.glassLongTenthMm = static_cast<std::uint16_t>(parseNumber(fields[2], 0xFFFF, "glass"));
    display.glassShortTenthMm = static_cast<std::uint16_t>(parseNumber(fields[3], 0xFFFF, "glass"));
    // Reports whether the fifth field was present, not whether it held masks. "1:2:3:4:" asks for
    // an empty mask list, while "1:2:3:4" leaves the caller to fill the list from the decoders.
    masksGiven = fields.size() == 5;
    if (masksGiven && !fields[4].empty()) {
        for (const std::string& mask : split(fields[4], ',')) {
            display.tallPointMasks.push_back(
                static_cast<std::uint16_t>(parseNumber(mask, 0xFFFF, "tall point mask")));
        }
    }
    return display;
}

// Matches the names exactly, including case. Here "none" is a real choice: no identity message is
// sent.
IdentityMode parseIdentity(const std::string& text) {
    if (text == "normal") {
        return IdentityMode::normal;
    }
    if (text == "omit-cert") {
        return IdentityMode::omitCertificate;
    }
    if (text == "empty-cert") {
        return IdentityMode::emptyCertificate;
    }
    if (text == "corrupt-cert") {
        return IdentityMode::corruptCertificate;
    }
    if (text == "other-cert") {
        return IdentityMode::otherCertificate;
    }
    if (text == "none") {
        return IdentityMode::none;
    }
    throw UsageError("--identity is normal, omit-cert, empty-cert, corrupt-cert, other-cert or "
                     "none, got " +
                     text);
}

// There is no word for Misbehaviour::none; leaving the option out is how a run behaves normally.
Misbehaviour parseMisbehaviour(const std::string& text) {
    if (text == "no-cert") {
        return Misbehaviour::noCertificate;
    }
    if (text == "plain") {
        return Misbehaviour::plain;
    }
    if (text == "silent") {
        return Misbehaviour::silent;
    }
    if (text == "garbage") {
        return Misbehaviour::garbage;
    }
    throw UsageError("--misbehave is no-cert, plain, silent or garbage, got " + text);
}

} // namespace

// Converts the whole text or throws; nothing may be left over after the number. `what` names the
// value in the error text. Since `max` is inclusive, callers pass the largest value they can
// store.
std::uint64_t parseNumber(const std::string& text, std::uint64_t max, const std::string& what) {
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        // A bare "0x" is too short to count as hexadecimal. It is then read as decimal, stops
        // after the "0" and fails the length check below.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        // stoull accepts a leading minus and wraps the value, so "-1" would become the largest
        // 64-bit number; text that starts with a sign is refused first.
        if (text.empty() || text[0] == '-' || text[0] == '+') {
            throw std::invalid_argument(text);
        }
        value = std::stoull(hex ? text.substr(2) : text, &used, hex ? 16 : 10);
        // Adds back the two prefix characters so that `used` can be compared with the full text:
        // "0x1F" uses 2 + 2 = 4 characters, and its size is 4.
        used += hex ? 2 : 0;
    } catch (const std::exception&) {
        // Handles the exception thrown above as well as those of stoull, including its one for a
        // number that does not fit in 64 bits.
        throw UsageError(what + " is not a number: " + text);
    }
    // Catches trailing characters as well as large values: "12a" converts to 12 but uses only two
    // of its three characters.
    if (used != text.size() || value > max) {
        throw UsageError(what + " is out of range: " + text);
    }
    return value;
}

// Spaces, colons and tabs are dropped before the digits are paired, so they need not fall between
// bytes: "0A:ff" and "0 Af f" both give 0x0A and 0xFF. Empty text gives no bytes.
std::vector<std::uint8_t> parseHex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != ':' && c != '\t') {
            digits += c;
        }
    }
    if (digits.size() % 2 != 0) {
        throw UsageError("hex bytes need two digits each: " + text);
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        // Adding the prefix makes parseNumber read the pair as hexadecimal; without it "10" would
        // become ten instead of sixteen.
        bytes.push_back(
            static_cast<std::uint8_t>(parseNumber("0x" + digits.substr(i, 2), 255, "hex byte")));
    }
    return bytes;
}

// Builds the schedule entry by entry, then sorts it. For example, "4000000@5s,clear@20s" gives a
// limit of 4000000 from 5 seconds on, and a step at 20 seconds whose empty rate lifts it.
std::vector<ReadRateStep> parseReadRate(const std::string& text) {
    std::vector<ReadRateStep> steps;
    for (const std::string& entry : split(text, ',')) {
        const auto at = entry.find('@');
        // Without an '@', `at` is npos and the substring is the whole entry.
        const std::string rate = entry.substr(0, at);
        ReadRateStep step;
        if (at != std::string::npos) {
            // When there is no '@' the time stays empty, which means from the start and is allowed
            // only while no step has been stored yet.
            step.at = parseScriptTime(entry.substr(at + 1));
        } else if (!steps.empty()) {
            throw UsageError("--read-rate: only the first rate may go without a time, got " +
                             entry);
        }
        // For "clear" the rate stays empty, meaning no limit. That differs from a rate of 0, which
        // is refused because the tablet would never read anything.
        if (rate != "clear") {
            step.bitsPerSecond = parseNumber(rate, UINT32_MAX, "--read-rate");
            if (*step.bitsPerSecond == 0) {
                throw UsageError("--read-rate: a rate of 0 reads nothing, got " + entry);
            }
        }
        steps.push_back(step);
    }
    if (steps.empty()) {
        throw UsageError("--read-rate needs a rate");
    }
    // A step without a time sorts as -1 ms, ahead of one at 0 ms. The sort is stable, so steps
    // with equal times keep the order in which they were typed.
    std::stable_sort(steps.begin(), steps.end(), [](const ReadRateStep& a, const ReadRateStep& b) {
        return a.at.value_or(std::chrono::milliseconds{-1}) <
               b.at.value_or(std::chrono::milliseconds{-1});
    });
    return steps;
}

// Builds the message from the options alone and changes nothing. The version code and session
// token travel inside the decoder section, so without a decoder they are not carried.
transport::ClientFeatures TabletOptions::features() const {
    namespace WireFormat = transport::WireFormat;
    transport::ClientFeatures features;
    if (!decoders.empty()) {
        features.decoderCapabilities =
            transport::DecoderCapabilities{tabletVersionCode, sessionToken, decoders};
    }
    features.display = display;
    // An explicit value replaces the derived flags entirely, even if it contradicts the sections
    // present, so a test can send such a mismatch. Derived flags follow the sections: by the usage
    // text, 0x19 alone, 0x1B with decoders and 0x1F with a display as well.
    features.flags = flags.value_or(
        WireFormat::featureRequestsKeyframes | WireFormat::featureUnderstandsSessionEnd |
        WireFormat::featureUnderstandsGoingToSleep |
        (features.decoderCapabilities ? WireFormat::featureDecoderCapabilities : 0) |
        (features.display ? WireFormat::featureDisplaySection : 0));
    return features;
}

// Repeating --decoder, --script, --script-file or --raw adds to what came before; for other
// options that take a value, the last one wins. Scripts are only collected here, not parsed.
TabletOptions parseOptions(const std::vector<std::string>& arguments) {
    TabletOptions options;
    std::optional<std::string> displayText;
    std::vector<std::string> scripts;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        // Moves `i` on to the value, so the loop does not read it as a flag. It must be called
        // once per option, and it takes the next argument whatever it looks like, even if it
        // starts with dashes.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= arguments.size()) {
                throw UsageError(flag + " needs a value");
            }
            return arguments[++i];
        };
        if (flag == "--host") {
            options.host = value();
        } else if (flag == "--port") {
            options.port = static_cast<std::uint16_t>(parseNumber(value(), 65535, "--port"));
        } else if (flag == "--cert-dir") {
            options.certificateFolder = value();
        } else if (flag == "--cert-days") {
            const std::string& text = value();
            try {
                std::size_t used = 0;
                // parseNumber refuses a minus sign, but negative days are meaningful here, so stoi
                // is used with its own check that the whole text was consumed.
                options.certificateDays = std::stoi(text, &used);
                if (used != text.size()) {
                    throw std::invalid_argument(text);
                }
            } catch (const std::exception&) {
                throw UsageError("--cert-days is not a number: " + text);
            }
        } else if (flag == "--device-id") {
            options.deviceId = value();
        } else if (flag == "--device-name") {
            options.deviceName = value();
        } else if (flag == "--no-features") {
            options.sendFeatures = false;
        } else if (flag == "--flags") {
            options.flags = static_cast<std::uint32_t>(parseNumber(value(), UINT32_MAX, "--flags"));
        } else if (flag == "--decoder") {
            options.decoders.push_back(parseDecoder(value()));
        } else if (flag == "--tablet-version") {
            options.tabletVersionCode =
                static_cast<std::uint32_t>(parseNumber(value(), UINT32_MAX, "--tablet-version"));
        } else if (flag == "--session-token") {
            options.sessionToken =
                static_cast<std::uint32_t>(parseNumber(value(), UINT32_MAX, "--session-token"));
        } else if (flag == "--display") {
            // Kept as text for now, because the default masks depend on decoders that may come
            // later on the command line.
            displayText = value();
        } else if (flag == "--identity") {
            options.identity = parseIdentity(value());
        } else if (flag == "--identity-first") {
            options.identityFirst = true;
        } else if (flag == "--identity-delay-ms") {
            options.identityDelay =
                std::chrono::milliseconds(parseNumber(value(), 60'000, "--identity-delay-ms"));
        } else if (flag == "--clock-sync-ms") {
            options.clockSyncInterval =
                std::chrono::milliseconds(parseNumber(value(), 3'600'000, "--clock-sync-ms"));
        } else if (flag == "--script") {
            scripts.push_back(value());
        } else if (flag == "--script-file") {
            const std::string& path = value();
            std::ifstream file(path);
            if (!file) {
                throw UsageError("cannot read the script file " + path);
            }
            std::ostringstream text;
            text << file.rdbuf();
            scripts.push_back(text.str());
        } else if (flag == "--auto-report") {
            options.autoReportKind =
                static_cast<std::uint8_t>(parseNumber(value(), 255, "--auto-report"));
        } else if (flag == "--auto-report-after-frames") {
            options.autoReportAfterFrames = static_cast<std::uint32_t>(
                parseNumber(value(), UINT32_MAX, "--auto-report-after-frames"));
        } else if (flag == "--alternates-left") {
            options.alternatesLeft =
                static_cast<std::uint8_t>(parseNumber(value(), 255, "--alternates-left"));
        } else if (flag == "--read-rate") {
            options.readRate = parseReadRate(value());
        } else if (flag == "--save-video") {
            options.saveVideo = value();
        } else if (flag == "--decode") {
            options.decode = true;
        } else if (flag == "--save-picture") {
            options.savePicture = value();
            // Saving a picture needs a decoded one, so this turns decoding on even without
            // --decode.
            options.decode = true;
        } else if (flag == "--frames") {
            options.frameLimit = parseNumber(value(), UINT64_MAX, "--frames");
        } else if (flag == "--duration") {
            const std::string& text = value();
            double seconds = 0;
            try {
                std::size_t used = 0;
                seconds = std::stod(text, &used);
                if (used != text.size()) {
                    throw std::invalid_argument(text);
                }
            } catch (const std::exception&) {
                throw UsageError("--duration is not a number of seconds: " + text);
            }
            // Written as a negated comparison so that "nan", which stod accepts, is refused too:
            // each comparison with NaN is false. The upper limit also stops infinity before the
            // conversion to milliseconds.
            if (!(seconds >= 0) || seconds > 86400) {
                throw UsageError("--duration is out of range: " + text);
            }
            // Rounds to the nearest millisecond, so 1.5 gives 1500 and 0.0004 gives 0.
            options.duration = std::chrono::milliseconds(std::llround(seconds * 1000));
        } else if (flag == "--misbehave") {
            options.misbehaviour = parseMisbehaviour(value());
        } else if (flag == "--raw") {
            const auto bytes = parseHex(value());
            options.raw.insert(options.raw.end(), bytes.begin(), bytes.end());
        } else {
            throw UsageError("unknown option " + flag);
        }
    }
    if (displayText) {
        bool masksGiven = false;
        options.display = parseDisplay(*displayText, masksGiven);
        if (!masksGiven) {
            // One tall mask per profile entry, as a tablet that plays both shapes alike sends.
            for (const auto& component : options.decoders) {
                // Masks follow the order of the decoders and of their profiles, with duplicates
                // kept: decoders with two and one entries give three masks.
                for (const auto& profile : component.profiles) {
                    options.display->tallPointMasks.push_back(profile.pointMask);
                }
            }
        }
    }
    for (const std::string& script : scripts) {
        options.script += script;
        // The newline separates steps, so the last step of one script does not run into the first
        // step of the next, whether they came from text or from files.
        options.script += '\n';
    }
    // These three modes present no client certificate: one leaves it out of TLS and the other two
    // do not use TLS. The garbage mode still connects with a certificate, so it needs the folder
    // like a normal run.
    const bool needsCertificate = options.misbehaviour != Misbehaviour::noCertificate &&
                                  options.misbehaviour != Misbehaviour::plain &&
                                  options.misbehaviour != Misbehaviour::silent;
    if (needsCertificate && !options.certificateFolder) {
        throw UsageError("--cert-dir is required");
    }
    return options;
}

// The defaults and exit statuses in this text are written by hand, so a change to TabletOptions,
// ExitStatus or the parsers above must be repeated here. The raw string may contain quotes, but a
// closing parenthesis directly followed by a quote would end it.
std::string usageText() {
    return R"(usage: orvane-tablet --cert-dir DIR [options]
A reference tablet: connects to the host with TLS and its own certificate, speaks the wire
protocol and prints one JSON line per event on stdout.

connection
  --host HOST                 host to connect to (default 127.0.0.1)
  --port PORT                 port (default 9000)
  --cert-dir DIR              folder of the tablet's key and certificate (made once, then reused)
  --cert-days N               validity of a newly made certificate in days from now; negative
                              makes it expired already (default 3650)
identity
  --device-id ID              (default orvane-tablet)
  --device-name NAME          (default "Reference Tablet")
  --identity MODE             normal | omit-cert | empty-cert | corrupt-cert | other-cert | none
  --identity-first            send the identity before the features
  --identity-delay-ms N       wait N ms after the hello before sending the identity
features
  --no-features               send no client-features message
  --flags N                   exact feature flags (default 0x19, plus 0x2 with decoders and 0x4
                              with a display)
  --decoder INDEX:CODEC:CLASS:MAXBPS:PROFILE/LEVEL/MASK[,...]   a decoder (repeatable);
                              CODEC is h264, hevc or a number
  --tablet-version N          decoder section's version code (default 1)
  --session-token N           decoder section's session token (default 0)
  --display LONG:SHORT:GLASSLONG:GLASSSHORT[:MASK,...]   the display section; without masks, one
                              per decoder profile entry, equal to its wide mask
session
  --clock-sync-ms N           send a clock sync every N ms (default 0: none)
  --script TEXT               steps "at TIME ACTION", separated by ';' or new lines; TIME is
                              counted from the hello (100ms, 1.5s, 250)
  --script-file PATH          the same, from a file
  --auto-report KIND          answer each playable effective mode with a decoder report
  --auto-report-after-frames N  ... once N video frames of that mode arrived (default 0: at once)
  --alternates-left N         alternatesLeft of the automatic reports (default 0)
link
  --read-rate RATE[@TIME][,RATE@TIME...]   read at most RATE bits per second ("clear": as fast
                              as the bytes come) from TIME after the hello on (the first from
                              the start when it has no time), e.g. 4000000@5s,clear@20s; the
                              socket's receive buffer is kept small, so the host feels it
video
  --decode                    decode the pictures with libavcodec
  --save-video PATH           write the encoded pictures to PATH
  --save-picture PATH         decode, and write the last picture to PATH (PPM) at the end
stopping
  --frames N                  close after N video frames
  --duration SECONDS          close after this time
misbehaving
  --misbehave MODE            no-cert | plain | silent | garbage
  --raw HEX                   bytes sent right after the hello (after connecting with plain)

script actions
  clockSync | features | identity | close | raw HEX
  recovery LASTGOODSEQUENCE REASON        (REASON: sequenceGap, decoderError or a number)
  report KIND [ALTERNATES [COMPONENT [STAGE [REASONCODE [ELAPSEDMS]]]]]
                                          about the last effective mode received
  KIND X Y [PRESSURE [TILTX [TILTY [SCROLLX [SCROLLY [BUTTONS]]]]]]
      KIND: pointerMove pointerDown pointerUp rightClick scroll zoom penDown penMove penUp
            penHover, or "input N" for a raw kind number

exit status
  0 stopped by its own limit or script, or the host ended the session and closed
  2 usage  3 cannot connect  4 TLS refused (or closed before the hello)
  5 host closed without a session end
  6 protocol error from the host  7 a picture did not decode  8 certificate folder unusable
)";
}

} // namespace orvane::tablet
