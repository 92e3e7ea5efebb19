// The stream host end to end on an X server: orvane-e2e-stream-host, started on Xorg with the
// dummy driver, adds a RandR monitor; a test client covers it with a window of colour blocks,
// the reference tablet's last decoded picture shows those blocks, and the tablet's tap presses
// the left button in that window at the point it names. When the host ends, the monitor goes.
// The test waits for the processes' and the server's events, never for a time.

#include "Platform/displays/X11Connection.hpp"
#include "tests/Platform/x11/XClient.hpp"
#include "tests/e2e/DecodedPicture.hpp"
#include "tests/e2e/HostProgram.hpp"
#include "tests/e2e/ProcessEvents.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TestXServer.hpp"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <optional>
#include <xcb/randr.h>

namespace {

using nlohmann::json;
using orvane::platform::XcbReply;
using orvane::testing::TestXServer;
using orvane::testing::XClient;
using namespace orvane::testsupport;

constexpr int blockColumns = 4;
constexpr int blockRows = 4;
// Far apart in every channel, and none black like the bare root window.
constexpr std::array<std::uint32_t, blockColumns * blockRows> blockColours{
    0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF, 0xFFFFFF, 0x808080,
    0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xFF8000, 0x0080FF};
// The tablet's tap, in its 0...65535 units: inside block (1, 2), away from every block's centre.
constexpr std::uint16_t tapX = 19661; // 0.30
constexpr std::uint16_t tapY = 39321; // 0.60

struct Monitor {
    std::string name;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t widthMm = 0;
    std::uint32_t heightMm = 0;
};

// The RandR monitor that shows `output`, as the desktop's toolkits list it.
std::optional<Monitor> monitorShowing(XClient& client, xcb_randr_output_t output) {
    XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        client.c(), xcb_randr_get_monitors(client.c(), client.root(), 1), nullptr));
    if (!reply) {
        return std::nullopt;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        const int count = xcb_randr_monitor_info_outputs_length(it.data);
        if (std::find(outputs, outputs + count, output) == outputs + count) {
            continue;
        }
        Monitor monitor{{},
                        it.data->x,
                        it.data->y,
                        it.data->width,
                        it.data->height,
                        it.data->width_in_millimeters,
                        it.data->height_in_millimeters};
        XcbReply<xcb_get_atom_name_reply_t> name(xcb_get_atom_name_reply(
            client.c(), xcb_get_atom_name(client.c(), it.data->name), nullptr));
        if (name) {
            monitor.name.assign(
                xcb_get_atom_name_name(name.get()),
                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
        }
        return monitor;
    }
    return std::nullopt;
}

// Every RandR monitor but the one that shows `output`.
std::vector<Monitor> otherMonitors(XClient& client, xcb_randr_output_t output) {
    std::vector<Monitor> monitors;
    XcbReply<xcb_randr_get_monitors_reply_t> reply(xcb_randr_get_monitors_reply(
        client.c(), xcb_randr_get_monitors(client.c(), client.root(), 1), nullptr));
    if (!reply) {
        return monitors;
    }
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        const int count = xcb_randr_monitor_info_outputs_length(it.data);
        if (std::find(outputs, outputs + count, output) != outputs + count) {
            continue;
        }
        monitors.push_back({{}, it.data->x, it.data->y, it.data->width, it.data->height, 0, 0});
    }
    return monitors;
}

struct ButtonEvent {
    bool press = false;
    xcb_window_t window = 0;
    std::uint8_t button = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
};

// The X events the test client has had so far: exposures and button events.
struct ClientEvents {
    int exposures = 0;
    std::vector<ButtonEvent> buttons;

    void drain(XClient& client) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(client.c())) {
            const auto type = static_cast<std::uint8_t>(event->response_type & 0x7F);
            if (type == XCB_EXPOSE) {
                ++exposures;
            } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                const auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
                buttons.push_back({type == XCB_BUTTON_PRESS, button->event, button->detail,
                                   button->event_x, button->event_y});
            }
            std::free(event);
        }
    }
};

// Leaves the run's files (the logs, the saved picture) for a look when the test failed.
struct KeptOnFailure {
    QTemporaryDir& folder;
    ~KeptOnFailure() {
        if (::testing::Test::HasFailure()) {
            folder.setAutoRemove(false);
            std::cerr << "the run's files are in " << folder.path().toStdString() << "\n";
        }
    }
};

// The stream host on the X server `display`, allowing every tablet (`extra` arguments added),
// once it has started with an encoder; its "started" event in `start`. Null, with the failure
// said, when it did not get that far.
std::unique_ptr<HostProgram> startStreamHost(const QTemporaryDir& home, const std::string& display,
                                             json& start, const QStringList& extra = {}) {
    auto host = startHost(QStringLiteral(ORVANE_E2E_STREAM_HOST_PATH),
                          QStringList{"--approval", "allow", "--platform=x11"} + extra, home,
                          {{"DISPLAY", QString::fromStdString(display)}});
    if (!host) {
        ADD_FAILURE() << "the stream host did not start";
        return nullptr;
    }
    if (!waitFor(
            host->process, [&] { return !eventsIn(host->out, "started").empty(); },
            hostStartMillis)) {
        ADD_FAILURE() << "the stream host never started streaming: " << contentsOf(host->log);
        return nullptr;
    }
    start = eventsIn(host->out, "started").front();
    if (start["encoding"] != true) {
        ADD_FAILURE() << "the stream host started without an encoder: " << start.dump()
                      << contentsOf(host->log);
        return nullptr;
    }
    return host;
}

class StreamHostX11E2e : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = TestXServer::start(TestXServer::Kind::xorgDummy); }
    static void TearDownTestSuite() { server.reset(); }
    void SetUp() override {
        if (!server) {
            GTEST_SKIP() << "no Xorg with the dummy driver: " << TestXServer::lastFailure();
        }
    }

    static std::unique_ptr<TestXServer> server;
};

std::unique_ptr<TestXServer> StreamHostX11E2e::server;

TEST_F(StreamHostX11E2e, TheTabletSeesWhatIsDrawnOnTheNewMonitorAndItsTapPressesTheButtonThere) {
    testApplication();
    XClient client(server->displayName());
    xcb_randr_select_input(client.c(), client.root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    client.sync();
    ClientEvents seen;

    QTemporaryDir home;
    const KeptOnFailure keep{home};
    json start;
    const auto host = startStreamHost(home, server->displayName(), start);
    ASSERT_TRUE(host);
    const auto output = start["display"].get<xcb_randr_output_t>();
    ASSERT_NE(output, 0u);

    // Taps every two seconds from well after the hello, so that one lands once the window is up
    // however slowly the machine goes; the host's stop ends the run.
    std::string script;
    for (int second = 4; second <= 30; second += 2) {
        const std::string point = std::to_string(tapX) + " " + std::to_string(tapY);
        script += "at " + std::to_string(second * 1000) + " pointerDown " + point + "\n";
        script += "at " + std::to_string(second * 1000 + 50) + " pointerUp " + point + "\n";
    }
    const QString tabletOut = home.filePath("tablet.out");
    const QString picturePath = home.filePath("last.ppm");
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port", QString::number(start["port"].get<int>()), "--cert-dir",
                         home.filePath("tablet"), "--device-id", "x11-tablet-1", "--device-name",
                         "X11 Tablet", "--decoder",
                         "0:h264:1:40000000:3/52/0xFFFF,2/52/0xFFFF,1/52/0xFFFF", "--save-picture",
                         picturePath, "--script", QString::fromStdString(script)});
    tablet.setStandardOutputFile(tabletOut);
    tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet.start();
    ASSERT_TRUE(tablet.waitForStarted(5000));
    ASSERT_TRUE(waitFor(tablet, [&] { return !eventsIn(tabletOut, "effectiveMode").empty(); }))
        << contentsOf(tabletOut) << contentsOf(host->log);
    const json mode = eventsIn(tabletOut, "effectiveMode").front();
    const int modeWidth = mode["width"].get<int>();
    const int modeHeight = mode["height"].get<int>();

    // The monitor of the host's output, once it has the mode's shape (the encoded size may be
    // the display's scaled down).
    std::optional<Monitor> monitor;
    ASSERT_TRUE(waitFor(tablet,
                        [&] {
                            seen.drain(client);
                            monitor = monitorShowing(client, output);
                            return monitor && monitor->width > 0 && monitor->height > 0 &&
                                   std::abs(double(monitor->width) / monitor->height -
                                            double(modeWidth) / modeHeight) < 0.01;
                        }))
        << "no monitor shows output " << output << contentsOf(host->log);
    // Named and sized, as the toolkits show it.
    EXPECT_FALSE(monitor->name.empty());
    EXPECT_GT(monitor->widthMm, 0u);
    EXPECT_GT(monitor->heightMm, 0u);

    // An override-redirect window over the whole monitor, painted in blocks once exposed.
    const xcb_window_t window = xcb_generate_id(client.c());
    const std::uint32_t values[] = {0x000000, 1,
                                    XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS |
                                        XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(client.c(), XCB_COPY_FROM_PARENT, window, client.root(), monitor->x,
                      monitor->y, monitor->width, monitor->height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(client.c(), window);
    client.sync();
    ASSERT_TRUE(waitFor(tablet, [&] {
        seen.drain(client);
        return seen.exposures > 0;
    }));
    const int blockWidth = monitor->width / blockColumns;
    const int blockHeight = monitor->height / blockRows;
    for (int row = 0; row < blockRows; ++row) {
        for (int column = 0; column < blockColumns; ++column) {
            client.fill(blockColours[static_cast<std::size_t>(row * blockColumns + column)],
                        static_cast<std::int16_t>(column * blockWidth),
                        static_cast<std::int16_t>(row * blockHeight),
                        static_cast<std::uint16_t>(blockWidth),
                        static_cast<std::uint16_t>(blockHeight), window);
        }
    }

    // The tap presses the left button in the window where the tablet put it.
    const auto pressed = [&] {
        seen.drain(client);
        return std::any_of(seen.buttons.begin(), seen.buttons.end(),
                           [&](const ButtonEvent& e) { return !e.press && e.window == window; });
    };
    ASSERT_TRUE(waitFor(tablet, pressed)) << contentsOf(tabletOut) << contentsOf(host->log);
    const ButtonEvent press = seen.buttons.front();
    EXPECT_TRUE(press.press);
    EXPECT_EQ(press.window, window);
    EXPECT_EQ(press.button, 1);
    EXPECT_NEAR(press.x, tapX / 65535.0 * monitor->width, 1.0);
    EXPECT_NEAR(press.y, tapY / 65535.0 * monitor->height, 1.0);
    const auto pointer = client.pointer();
    EXPECT_NEAR(pointer.first, monitor->x + tapX / 65535.0 * monitor->width, 1.0);
    EXPECT_NEAR(pointer.second, monitor->y + tapY / 65535.0 * monitor->height, 1.0);

    // A few more pictures, captured after the drawing, before the host stops and the tablet
    // saves the last one.
    const std::size_t framesAtPress = eventsIn(tabletOut, "videoFrame").size();
    ASSERT_TRUE(waitFor(tablet, [&] {
        return eventsIn(tabletOut, "videoFrame").size() >= framesAtPress + 3;
    })) << contentsOf(host->log);
    signal(host->process, SIGUSR1);
    ASSERT_TRUE(tablet.waitForFinished(30'000));
    EXPECT_EQ(tablet.exitCode(), 0) << contentsOf(tabletOut);
    const auto closes = eventsIn(tabletOut, "close");
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_EQ(closes[0].value("picture", ""), picturePath.toStdString()) << closes[0].dump();
    for (const json& frame : eventsIn(tabletOut, "videoFrame")) {
        ASSERT_FALSE(frame.contains("decodeError")) << frame.dump();
    }

    const auto picture = readPicture(picturePath.toStdString());
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, modeWidth);
    EXPECT_EQ(picture->height, modeHeight);
    for (int row = 0; row < blockRows; ++row) {
        for (int column = 0; column < blockColumns; ++column) {
            const int x = (2 * column + 1) * picture->width / (2 * blockColumns);
            const int y = (2 * row + 1) * picture->height / (2 * blockRows);
            const std::uint32_t wanted =
                blockColours[static_cast<std::size_t>(row * blockColumns + column)];
            EXPECT_TRUE(near(picture->at(x, y), wanted))
                << "block (" << column << ", " << row << ") at (" << x << ", " << y << ") is "
                << hex(picture->at(x, y)) << ", drawn " << hex(wanted);
        }
    }

    // The host's end takes its monitor away.
    ASSERT_TRUE(waitFor(host->process, [&] { return !eventsIn(host->out, "stopped").empty(); }))
        << contentsOf(host->log);
    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
    EXPECT_FALSE(monitorShowing(client, output).has_value());
}

// A still screen in HEVC, the codec the host asks for first: the host repeats its last picture
// by hand instead of encoding it again, and the pictures the encoder makes after the repeats (a
// repaint) decode on the tablet as drawn, as every repeat does.
TEST_F(StreamHostX11E2e, AStillHevcScreenIsRepeatedAndTheRepaintAfterItShowsOnTheTablet) {
    testApplication();
    XClient client(server->displayName());
    ClientEvents seen;
    QTemporaryDir home;
    const KeptOnFailure keep{home};
    json start;
    const auto host = startStreamHost(home, server->displayName(), start);
    ASSERT_TRUE(host);
    const auto output = start["display"].get<xcb_randr_output_t>();

    const QString tabletOut = home.filePath("tablet.out");
    const QString picturePath = home.filePath("last.ppm");
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port", QString::number(start["port"].get<int>()), "--cert-dir",
                         home.filePath("tablet"), "--device-id", "hevc-tablet-1", "--device-name",
                         "HEVC Tablet", "--decoder", "0:hevc:1:40000000:16/52/0xFFFF",
                         "--save-picture", picturePath});
    tablet.setStandardOutputFile(tabletOut);
    tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet.start();
    ASSERT_TRUE(tablet.waitForStarted(5000));
    ASSERT_TRUE(waitFor(tablet, [&] { return !eventsIn(tabletOut, "effectiveMode").empty(); }))
        << contentsOf(tabletOut) << contentsOf(host->log);
    const json mode = eventsIn(tabletOut, "effectiveMode").front();
    ASSERT_EQ(mode["codec"], 2) << mode.dump(); // HEVC
    std::optional<Monitor> monitor;
    ASSERT_TRUE(waitFor(tablet,
                        [&] {
                            monitor = monitorShowing(client, output);
                            return monitor && monitor->width > 0 && monitor->height > 0 &&
                                   std::abs(double(monitor->width) / monitor->height -
                                            double(mode["width"].get<int>()) /
                                                mode["height"].get<int>()) < 0.01;
                        }))
        << "no monitor shows output " << output << contentsOf(host->log);

    const xcb_window_t window = xcb_generate_id(client.c());
    const std::uint32_t values[] = {0x000000, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(client.c(), XCB_COPY_FROM_PARENT, window, client.root(), monitor->x,
                      monitor->y, monitor->width, monitor->height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(client.c(), window);
    client.sync();
    ASSERT_TRUE(waitFor(tablet, [&] {
        seen.drain(client);
        return seen.exposures > 0;
    }));
    const int blockWidth = monitor->width / blockColumns;
    const int blockHeight = monitor->height / blockRows;
    // The blocks' colours, each block's taken from `shift` blocks further on.
    const auto paint = [&](std::size_t shift) {
        for (int row = 0; row < blockRows; ++row) {
            for (int column = 0; column < blockColumns; ++column) {
                const auto block = static_cast<std::size_t>(row * blockColumns + column);
                client.fill(blockColours[(block + shift) % blockColours.size()],
                            static_cast<std::int16_t>(column * blockWidth),
                            static_cast<std::int16_t>(row * blockHeight),
                            static_cast<std::uint16_t>(blockWidth),
                            static_cast<std::uint16_t>(blockHeight), window);
            }
        }
        client.sync();
    };
    // The samples of a still run: a long run of small ones, all of one size. The session lets
    // the encoder code an unchanged picture a few times at most, so such a run is of repeats.
    const auto stillRunAfter = [&](std::size_t first) {
        const auto frames = eventsIn(tabletOut, "videoFrame");
        std::size_t run = 0;
        for (std::size_t k = first + 1; k < frames.size(); ++k) {
            const auto bytes = frames[k]["bytes"].get<std::size_t>();
            run = bytes < 1000 && bytes == frames[k - 1]["bytes"].get<std::size_t>() ? run + 1 : 0;
            if (run >= 20) {
                return true;
            }
        }
        return false;
    };

    paint(0);
    const std::size_t framesAtPaint = eventsIn(tabletOut, "videoFrame").size();
    ASSERT_TRUE(waitFor(tablet, [&] { return stillRunAfter(framesAtPaint); }))
        << contentsOf(tabletOut) << contentsOf(host->log);
    paint(5);
    const std::size_t framesAtRepaint = eventsIn(tabletOut, "videoFrame").size();
    ASSERT_TRUE(waitFor(tablet, [&] { return stillRunAfter(framesAtRepaint); }))
        << contentsOf(tabletOut) << contentsOf(host->log);
    signal(host->process, SIGUSR1);
    ASSERT_TRUE(tablet.waitForFinished(30'000));
    EXPECT_EQ(tablet.exitCode(), 0) << contentsOf(tabletOut);
    for (const json& frame : eventsIn(tabletOut, "videoFrame")) {
        ASSERT_FALSE(frame.contains("decodeError")) << frame.dump();
        EXPECT_EQ(frame["codec"], "hevc");
        EXPECT_EQ(frame["decoded"], 1) << frame.dump();
    }

    const auto closes = eventsIn(tabletOut, "close");
    ASSERT_EQ(closes.size(), 1u);
    ASSERT_EQ(closes[0].value("picture", ""), picturePath.toStdString()) << closes[0].dump();
    const auto picture = readPicture(picturePath.toStdString());
    ASSERT_TRUE(picture.has_value());
    for (int row = 0; row < blockRows; ++row) {
        for (int column = 0; column < blockColumns; ++column) {
            const int x = (2 * column + 1) * picture->width / (2 * blockColumns);
            const int y = (2 * row + 1) * picture->height / (2 * blockRows);
            const std::uint32_t wanted =
                blockColours[static_cast<std::size_t>(row * blockColumns + column + 5) %
                             blockColours.size()];
            EXPECT_TRUE(near(picture->at(x, y), wanted))
                << "block (" << column << ", " << row << ") at (" << x << ", " << y << ") is "
                << hex(picture->at(x, y)) << ", drawn " << hex(wanted);
        }
    }

    ASSERT_TRUE(waitFor(host->process, [&] { return !eventsIn(host->out, "stopped").empty(); }))
        << contentsOf(host->log);
    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

// Runs one tablet with a display section until it has decoded `frames` frames and ended;
// its event file.
QString runSettingsTablet(const QTemporaryDir& home, int port, const QString& deviceID,
                          int frames) {
    const QString out = home.filePath(deviceID + ".out");
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port", QString::number(port), "--cert-dir",
                         home.filePath("tablet-" + deviceID), "--device-id", deviceID,
                         "--device-name", "Settings Tablet", "--decode", "--frames",
                         QString::number(frames), "--decoder",
                         "0:h264:1:40000000:3/52/0xFFFF,2/52/0xFFFF,1/52/0xFFFF", "--display",
                         "2560:1600:2400:1500:0xFFFF,0xFFFF,0xFFFF"});
    tablet.setStandardOutputFile(out);
    tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet.start();
    EXPECT_TRUE(tablet.waitForStarted(5000));
    EXPECT_TRUE(tablet.waitForFinished(90'000)) << contentsOf(out);
    return out;
}

TEST_F(StreamHostX11E2e, StoredDisplayChoicesPlaceThePortraitMonitorRightOfTheMainScreen) {
    testApplication();
    XClient client(server->displayName());
    QTemporaryDir home;
    const KeptOnFailure keep{home};
    json start;
    const auto host =
        startStreamHost(home, server->displayName(), start, {"--display-settings", "on"});
    ASSERT_TRUE(host);
    const auto output = start["display"].get<xcb_randr_output_t>();
    const std::string mainKey = start["mainKey"].get<std::string>();
    ASSERT_FALSE(mainKey.empty());

    // Added to what the host wrote at its bring-up (today's display): rotated a quarter turn,
    // text at 150 % and right of the main screen.
    const QString choicesFile = home.filePath("data/Orvane/tablet-display-choices.json");
    json stored = json::parse(contentsOf(choicesFile), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << contentsOf(choicesFile);
    stored["tablets"]["rotated-tablet"] = {
        {"rotation", 1},
        {"textSize", {{"scale", 150}}},
        {"position", {{"anchor", mainKey}, {"edge", "right"}, {"offset", 0}}}};
    {
        QFile file(choicesFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(stored.dump()));
    }
    const int port = start["port"].get<int>();

    const QString rotatedOut = runSettingsTablet(home, port, "rotated-tablet", 10);
    const auto modes = eventsIn(rotatedOut, "effectiveMode");
    ASSERT_FALSE(modes.empty()) << contentsOf(rotatedOut) << contentsOf(host->log);
    EXPECT_EQ(modes.back()["rotation"], 1);
    const auto frames = eventsIn(rotatedOut, "videoFrame");
    ASSERT_GE(frames.size(), 10u) << contentsOf(rotatedOut);
    for (const json& frame : frames) {
        EXPECT_FALSE(frame.contains("decodeError")) << frame.dump();
        EXPECT_EQ(frame["width"], modes.back()["height"]);
        EXPECT_EQ(frame["height"], modes.back()["width"]);
    }
    // As RandR lists it: portrait, in the mode the host applied (the portrait mode closest to
    // 1067 points, 1600 pixels at 150 %, that the output lists), flush right of the main screen.
    ASSERT_FALSE(eventsIn(host->out, "display").empty()) << contentsOf(host->log);
    const json applied = eventsIn(host->out, "display").back();
    const auto portrait = monitorShowing(client, output);
    ASSERT_TRUE(portrait);
    EXPECT_EQ(portrait->width, applied["points"][0].get<int>()) << applied.dump();
    EXPECT_EQ(portrait->height, applied["points"][1].get<int>());
    EXPECT_LT(portrait->width, portrait->height);
    EXPECT_NEAR(portrait->width, 1067, 70);
    const auto others = otherMonitors(client, output);
    ASSERT_EQ(others.size(), 1u);
    const Monitor& main = others.front();
    EXPECT_EQ(portrait->x, main.x + main.width);
    EXPECT_EQ(portrait->y, main.y);

    const QString freshOut = runSettingsTablet(home, port, "fresh-tablet", 10);
    ASSERT_GE(eventsIn(freshOut, "videoFrame").size(), 10u) << contentsOf(freshOut);
    const auto fresh = monitorShowing(client, output);
    ASSERT_TRUE(fresh);
    const Monitor movedMain = otherMonitors(client, output).at(0);
    EXPECT_EQ(fresh->x + fresh->width, movedMain.x);
    EXPECT_EQ(fresh->y, movedMain.y);
    const json afterwards = json::parse(contentsOf(choicesFile));
    EXPECT_EQ(afterwards["tablets"]["fresh-tablet"]["position"],
              (json{{"anchor", mainKey}, {"edge", "left"}, {"offset", 0}}))
        << afterwards.dump();
    // Today's display was recorded once, at the first bring-up, when no tablet was paired yet.
    EXPECT_EQ(afterwards["moveOver"], stored["moveOver"]);
    EXPECT_EQ(afterwards["moveOver"].value("done", false), true) << afterwards.dump();

    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000));
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

// Xorg killed while a tablet streams: the host takes it as its display going away. The tablet's
// connection ends, the host reports what the host state would show, and SIGTERM still ends the
// program cleanly.
TEST(StreamHostX11E2eServerDeath, TheStreamEndsAndTheHostStillEndsCleanly) {
    testApplication();
    auto dying = TestXServer::start(TestXServer::Kind::xorgDummy);
    if (!dying) {
        GTEST_SKIP() << "no Xorg with the dummy driver: " << TestXServer::lastFailure();
    }
    QTemporaryDir home;
    const KeptOnFailure keep{home};
    json start;
    const auto host = startStreamHost(home, dying->displayName(), start);
    ASSERT_TRUE(host);

    const QString tabletOut = home.filePath("tablet.out");
    QProcess tablet;
    tablet.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    tablet.setArguments({"--port", QString::number(start["port"].get<int>()), "--cert-dir",
                         home.filePath("tablet"), "--device-id", "x11-tablet-2", "--device-name",
                         "X11 Tablet", "--decoder",
                         "0:h264:1:40000000:3/52/0xFFFF,2/52/0xFFFF,1/52/0xFFFF"});
    tablet.setStandardOutputFile(tabletOut);
    tablet.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tablet.start();
    ASSERT_TRUE(tablet.waitForStarted(5000));
    ASSERT_TRUE(waitFor(tablet, [&] { return eventsIn(tabletOut, "videoFrame").size() >= 3; }))
        << contentsOf(tabletOut) << contentsOf(host->log);

    ASSERT_EQ(::kill(dying->pid(), SIGKILL), 0);
    EXPECT_TRUE(tablet.waitForFinished(10'000)) << contentsOf(tabletOut) << contentsOf(host->log);
    EXPECT_EQ(eventsIn(tabletOut, "close").size(), 1u) << contentsOf(tabletOut);
    ASSERT_TRUE(waitFor(host->process, [&] { return !eventsIn(host->out, "streamEnded").empty(); }))
        << contentsOf(host->log);
    EXPECT_EQ(eventsIn(host->out, "streamEnded").front()["error"],
              "The stream stopped because its display went away or could not be kept extended.");
    dying.reset();

    host->process.terminate();
    ASSERT_TRUE(host->process.waitForFinished(15'000)) << contentsOf(host->log);
    EXPECT_EQ(host->process.exitStatus(), QProcess::NormalExit) << contentsOf(host->log);
    EXPECT_EQ(host->process.exitCode(), 0) << contentsOf(host->log);
}

} // namespace
