// The reference tablet against a tiny host built on the TLS listener: what crosses the socket is
// read on both ends.

#include "OrvaneTransport/FrameCodec.hpp"
#include "OrvaneTransport/WireError.hpp"
#include "Platform/network/TlsListener.hpp"
#include "Platform/runtime/QtRuntime.hpp"
#include "tests/support/QtTestSupport.hpp"
#include "tests/support/TlsTestSupport.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::makeTestIdentity;
using testing::runUntil;
namespace wire = orvane::transport;

// Two lowercase hex digits a byte, high half first, so 0x0F becomes "0f" and a SHA-256 digest
// gives 64 characters. The tablet's events are compared with this exact form.
std::string sha256Hex(const Bytes& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += "0123456789abcdef"[digest[i] >> 4];
        text += "0123456789abcdef"[digest[i] & 0xF];
    }
    return text;
}

// A few real H.264 pictures (Annex B, parameter sets in the first) from libx264.
std::vector<Bytes> encodePictures(int count, int width, int height) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) {
        // An empty result tells the caller that this FFmpeg build has no libx264; the test then
        // stops at its check of the picture count.
        return {};
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = {1, 30};
    av_opt_set(context->priv_data, "preset", "ultrafast", 0);
    // With zerolatency the encoder holds no frames back, so each frame sent yields its packet at
    // once. The loop below relies on that, as it never flushes the encoder.
    av_opt_set(context->priv_data, "tune", "zerolatency", 0);
    std::vector<Bytes> pictures;
    if (avcodec_open2(context, codec, nullptr) == 0) {
        AVFrame* frame = av_frame_alloc();
        frame->format = context->pix_fmt;
        frame->width = width;
        frame->height = height;
        av_frame_get_buffer(frame, 0);
        AVPacket* packet = av_packet_alloc();
        for (int i = 0; i < count; ++i) {
            // The encoder may still hold a reference to the previous picture's buffer; this gives
            // the frame a buffer of its own before the pixels are overwritten.
            av_frame_make_writable(frame);
            for (int plane = 0; plane < 3; ++plane) {
                // In YUV 4:2:0 the two chroma planes have half the rows and half the columns of
                // the luma plane.
                const int rows = plane == 0 ? height : height / 2;
                for (int y = 0; y < rows; ++y) {
                    // Horizontal bands that move from picture to picture, so that the pictures
                    // differ. The value wraps within a byte: row 60 of picture 1 gives 240 + 40 =
                    // 280, stored as 24. Rows are found through linesize, which may be larger than
                    // the width because of padding.
                    std::memset(frame->data[plane] + y * frame->linesize[plane],
                                (y * 4 + i * 40) & 0xFF,
                                static_cast<std::size_t>(plane == 0 ? width : width / 2));
                }
            }
            frame->pts = i;
            avcodec_send_frame(context, frame);
            while (avcodec_receive_packet(context, packet) == 0) {
                // The bytes are copied out because the packet is unreferenced right after.
                pictures.emplace_back(packet->data, packet->data + packet->size);
                av_packet_unref(packet);
            }
        }
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
    return pictures;
}

// The host's side of one session: hello on ready, then it decodes what the tablet sends.
class TinyHost : private testsupport::WithApplication {
public:
    // The application base is constructed before the members, so it exists by the time the runtime
    // and the listener are set up.
    TinyHost()
        : identity_(makeTestIdentity("Tiny Host")) {
        // Port 0 lets the system choose a free port, which port() reports once the listener has
        // started; tests running side by side therefore don't collide.
        listener_ = std::make_unique<TlsListener>(runtime_, 0, identity_);
        listener_->setNewConnectionHandler([this](std::shared_ptr<Connection> connection) {
            // Only the latest connection is kept, and the handlers below reach it through this
            // member, so the host serves one tablet at a time. Messages from earlier connections
            // stay in received_.
            connection_ = connection;
            connection->setStateHandler([this](ConnectionState state, std::optional<NetworkError>) {
                if (state == ConnectionState::ready) {
                    // The host speaks first, as soon as the handshake is through, and only then
                    // begins to read. The test expects the value 0x3FF again in the tablet's hello
                    // event.
                    connection_->send(wire::FrameCodec::encode(wire::Hello{3, 0x3FF}), {});
                    receive();
                }
            });
            connection->start();
        });
        EXPECT_EQ(listener_->start(), std::nullopt);
    }

    std::uint16_t port() const { return listener_->port(); }
    const Bytes& certificateDer() const { return identity_.certificateDer; }
    std::shared_ptr<Connection> connection() const { return connection_; }
    const std::vector<wire::Message>& received() const { return received_; }
    template <class T> std::vector<T> receivedOf() const {
        // Copies the messages of one type in the order of arrival, so callers may keep the result
        // while more messages come in.
        std::vector<T> found;
        for (const auto& message : received_) {
            if (const auto* value = std::get_if<T>(&message)) {
                found.push_back(*value);
            }
        }
        return found;
    }
    void send(const wire::Message& message) {
        // Needs a connection: before the first tablet has arrived the pointer is null. The session
        // below meets this by waiting for a message from the tablet first.
        connection_->send(wire::FrameCodec::encode(message), {});
    }
    void sendBytes(Bytes bytes) { connection_->send(std::move(bytes), {}); }

private:
    void receive() {
        // Asks for between 1 and 65536 bytes, and the handler asks again when it is done, so one
        // read is pending at a time. Reads needn't match message borders: one may bring several
        // messages or part of one.
        connection_->receive(
            1, 65536,
            [this](std::optional<Bytes> content, bool isComplete,
                   std::optional<NetworkError> error) {
                if (content) {
                    buffer_.insert(buffer_.end(), content->begin(), content->end());
                    std::size_t offset = 0;
                    try {
                        // Decodes as many messages as the buffer holds. A WireError ends the loop
                        // with offset at the first byte not decoded, and those bytes wait in the
                        // buffer for the next read.
                        while (offset < buffer_.size()) {
                            const auto decoded = wire::FrameCodec::decode(
                                buffer_, static_cast<std::int64_t>(offset));
                            received_.push_back(decoded.message);
                            if (const auto* sync =
                                    std::get_if<wire::ClockSyncRequest>(&decoded.message)) {
                                // Echoes the tablet's own time and adds two fixed ones, 1000 and
                                // 2000, which the test looks for in the tablet's output.
                                send(wire::ClockSyncResponse{sync->originClientMicros, 1000, 2000});
                            }
                            offset += static_cast<std::size_t>(decoded.bytesConsumed);
                        }
                    } catch (const wire::WireError&) {
                    }
                    // Drops just the decoded bytes: with 100 buffered and 60 decoded, the last 40
                    // move to the front.
                    buffer_.erase(buffer_.begin(),
                                  buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
                }
                // The end of the stream or an error stops the chain of reads.
                if (!isComplete && !error) {
                    receive();
                }
            });
    }

    // Members are destroyed in reverse order, so the listener goes before the runtime it was
    // given.
    QtRuntime runtime_;
    TlsIdentity identity_;
    std::unique_ptr<TlsListener> listener_;
    std::shared_ptr<Connection> connection_;
    Bytes buffer_;
    std::vector<wire::Message> received_;
};

struct TabletRun {
    // Stays -1 until the process has ended, so it can't be mistaken for success.
    int exitCode = -1;
    std::vector<json> events;
    std::vector<json> eventsNamed(const std::string& name) const {
        std::vector<json> found;
        for (const json& event : events) {
            // An event without an "event" field counts as an empty name instead of throwing.
            if (event.value("event", "") == name) {
                found.push_back(event);
            }
        }
        return found;
    }
};

// Starts the tablet; `whileRunning` is called from the event loop until the tablet exits.
TabletRun runTablet(const QStringList& arguments, const std::function<void()>& whileRunning = {}) {
    QProcess process;
    process.setProgram(QStringLiteral(ORVANE_TABLET_PATH));
    process.setArguments(arguments);
    // The tablet's error output goes straight to the test's own, which leaves standard output to
    // the JSON events alone.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    TabletRun run;
    EXPECT_TRUE(process.waitForStarted(5000));
    // The host lives on this same thread, so the wait has to run the event loop; a blocking wait
    // for the process would leave the tablet without an answer.
    const bool ended = runUntil(
        [&] {
            if (whileRunning) {
                whileRunning();
            }
            return process.state() == QProcess::NotRunning;
        },
        20s);
    EXPECT_TRUE(ended);
    if (!ended) {
        // A tablet still running after 20 s is killed and reaped, so the exit code and output
        // below belong to a finished process.
        process.kill();
        process.waitForFinished();
    }
    run.exitCode = process.exitCode();
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        // One JSON object a line. The split leaves an empty piece after the last newline, which is
        // skipped; a line that isn't JSON makes the parser throw.
        if (!line.trimmed().isEmpty()) {
            run.events.push_back(json::parse(line.toStdString()));
        }
    }
    return run;
}

class TabletSmokeTest : public ::testing::Test, private testsupport::WithApplication {
protected:
    QTemporaryDir folder;
    QString certificates() const { return folder.filePath(QStringLiteral("tablet")); }
};

TEST_F(TabletSmokeTest, ASessionCrossesTheSocketAsBothEndsSeeIt) {
    const std::vector<Bytes> pictures = encodePictures(3, 128, 80);
    ASSERT_EQ(pictures.size(), 3u) << "libx264 is needed";
    TinyHost host;
    // playSession is called over and over from the event loop; these two flags make each of its
    // stages happen once.
    bool modeSent = false;
    bool videoSent = false;
    // clang-format off
    const QStringList arguments{
        "--port", QString::number(host.port()), "--cert-dir", certificates(),
        "--device-id", "smoke-1", "--device-name", "Smoke Tablet",
        "--decoder", "0:h264:1:20000000:100/51/0x00FF", "--display", "2560:1600:2500:1560",
        "--script", "at 0ms clockSync; at 20ms pointerMove 100 200", "--auto-report", "1",
        "--decode", "--save-video", folder.filePath("video.h264"), "--duration", "15"};
    // clang-format on
    // The host's side of the session, run from the event loop until the tablet exits.
    auto playSession = [&] {
        if (!modeSent && !host.receivedOf<wire::ClientIdentity>().empty()) {
            modeSent = true;
            wire::EffectiveMode mode;
            // A value that is easy to recognise: the tablet has to report it in its event and send
            // it back in its decoder report.
            mode.sessionToken = 77;
            mode.episode = 1;
            mode.attempt = 1;
            mode.codec = 1;
            mode.profile = 100;
            mode.level = 51;
            mode.ladderIndex = 7;
            mode.frameRate = 30;
            mode.componentIndex = 0;
            host.send(mode);
        }
        // Once the tablet has confirmed the mode and sent its input, a short video.
        if (videoSent || host.receivedOf<wire::DecoderReport>().empty() ||
            host.receivedOf<wire::InputEvent>().empty()) {
            return;
        }
        // Set before sending, so that a later call can't send the video twice.
        videoSent = true;
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            wire::VideoFrameHeader header;
            header.width = 128;
            header.height = 80;
            header.sequenceNumber = static_cast<std::uint32_t>(i);
            header.keyframe = i == 0;
            header.payloadLength = static_cast<std::uint32_t>(pictures[i].size());
            // The encoded header is followed directly by the picture's raw bytes, and
            // payloadLength tells the tablet where they end.
            Bytes frame = wire::FrameCodec::encode(header);
            frame.insert(frame.end(), pictures[i].begin(), pictures[i].end());
            host.sendBytes(std::move(frame));
        }
        host.send(
            wire::SessionEnd{wire::SessionEndReason::sharingStopped, wire::HostSide::unknown});
        // Closes after the end message. The tablet should then see an orderly end, which the last
        // event's "closeNotify" confirms.
        host.connection()->cancel();
    };
    const TabletRun run = runTablet(arguments, playSession);
    ASSERT_EQ(run.exitCode, 0);

    const auto hello = run.eventsNamed("hello");
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0]["capabilities"], 0x3FF);
    EXPECT_EQ(hello[0]["hostCertSha256"], sha256Hex(host.certificateDer()));

    // The identity names the certificate that the handshake presented.
    const auto identities = host.receivedOf<wire::ClientIdentity>();
    ASSERT_EQ(identities.size(), 1u);
    EXPECT_EQ(identities[0].deviceId, "smoke-1");
    EXPECT_EQ(identities[0].deviceName, "Smoke Tablet");
    ASSERT_TRUE(host.connection()->peerCertificate().has_value());
    EXPECT_EQ(identities[0].clientCert, host.connection()->peerCertificate()->der);
    // Closes the circle: the certificate in the identity message, the one from the handshake and
    // the hash the tablet printed must all agree.
    EXPECT_EQ(hello[0]["clientCertSha256"], sha256Hex(*identities[0].clientCert));

    // Features come before the identity, with the sections the flags announce.
    ASSERT_FALSE(host.received().empty());
    const auto* features = std::get_if<wire::ClientFeatures>(&host.received().front());
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(features->flags, 0x1Fu);
    ASSERT_TRUE(features->decoderCapabilities.has_value());
    EXPECT_EQ(features->decoderCapabilities->components.at(0).profiles.at(0).pointMask, 0x00FF);
    ASSERT_TRUE(features->display.has_value());
    EXPECT_EQ(features->display->tallPointMasks, std::vector<std::uint16_t>{0x00FF});

    const auto inputs = host.receivedOf<wire::InputEvent>();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].kind, 1);
    EXPECT_EQ(inputs[0].x, 100);
    EXPECT_EQ(inputs[0].y, 200);
    EXPECT_EQ(host.receivedOf<wire::ClockSyncRequest>().size(), 1u);

    const auto syncs = run.eventsNamed("clockSyncResponse");
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0]["originClientMicros"],
              host.receivedOf<wire::ClockSyncRequest>()[0].originClientMicros);
    EXPECT_EQ(syncs[0]["serverRecvMicros"], 1000);
    EXPECT_EQ(syncs[0]["serverSendMicros"], 2000);

    const auto modes = run.eventsNamed("effectiveMode");
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0]["sessionToken"], 77);
    // The mode set above names no size, only ladder index 7, so 640 by 400 is the tablet's own
    // derivation. It has nothing to do with the video, which is 128 by 80.
    EXPECT_EQ(modes[0]["width"], 640);
    EXPECT_EQ(modes[0]["height"], 400);
    const auto reports = host.receivedOf<wire::DecoderReport>();
    // The script sends no report, so the single one comes from --auto-report 1 and answers the
    // mode with its token and attempt.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, 1);
    EXPECT_EQ(reports[0].sessionToken, 77u);
    EXPECT_EQ(reports[0].attempt, 1);

    const auto frames = run.eventsNamed("videoFrame");
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i]["sequence"], i);
        EXPECT_EQ(frames[i]["keyframe"], i == 0);
        EXPECT_EQ(frames[i]["bytes"], pictures[i].size());
        // Each payload gives exactly one picture at once, because the encoder neither delays nor
        // reorders frames.
        EXPECT_EQ(frames[i]["decoded"], 1);
        EXPECT_EQ(frames[i]["decodedWidth"], 128);
        EXPECT_EQ(frames[i]["decodedHeight"], 80);
    }
    QFile saved(folder.filePath("video.h264"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray savedBytes = saved.readAll();
    Bytes stream;
    for (const Bytes& picture : pictures) {
        stream.insert(stream.end(), picture.begin(), picture.end());
    }
    // The saved file must be the payloads joined end to end, without the frame headers.
    EXPECT_EQ(Bytes(savedBytes.begin(), savedBytes.end()), stream);

    const auto ends = run.eventsNamed("sessionEnd");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["reason"], "sharingStopped");
    const json& close = run.events.back();
    EXPECT_EQ(close["event"], "close");
    EXPECT_EQ(close["by"], "host");
    EXPECT_EQ(close["reason"], "closeNotify");
    EXPECT_EQ(close["exitStatus"], 0);
}

TEST_F(TabletSmokeTest, TheCertificateIsMadeOnceAndHostilePeersAreRefused) {
    TinyHost host;
    const QStringList common{
        "--port", QString::number(host.port()), "--cert-dir", certificates(), "--duration", "3"};
    // Both runs share one certificate folder, so the second finds what the first has left there.
    const TabletRun first = runTablet(common);
    const TabletRun second = runTablet(common);
    ASSERT_EQ(first.eventsNamed("hello").size(), 1u) << first.events.back().dump();
    ASSERT_EQ(second.eventsNamed("hello").size(), 1u) << second.events.back().dump();
    // Equal hashes show that the second run reused the certificate; a fresh key would have changed
    // the hash.
    EXPECT_EQ(first.eventsNamed("hello")[0]["clientCertSha256"],
              second.eventsNamed("hello")[0]["clientCertSha256"]);
    EXPECT_EQ(first.exitCode, 0);
    // This host never ends a session by itself, so the tablet stops when its 3 s are over and
    // counts that as success.
    EXPECT_EQ(first.events.back()["by"], "tablet");
    EXPECT_EQ(first.events.back()["reason"], "duration");
    // The private key must not be readable by group or others.
    EXPECT_EQ(QFile::permissions(folder.filePath("tablet/tablet-key.pem")) &
                  (QFile::ReadGroup | QFile::ReadOther),
              0);

    // Hostile peers: no client certificate, and no TLS at all.
    const TabletRun noCertificate = runTablet(
        {"--port", QString::number(host.port()), "--misbehave", "no-cert", "--duration", "5"});
    // The exit codes tell the two refusals apart: 4 here, 5 for the peer without TLS. Both must
    // end by the host's doing, not by the 5 s limit, which would name the tablet.
    EXPECT_EQ(noCertificate.exitCode, 4) << noCertificate.events.back().dump();
    EXPECT_TRUE(noCertificate.eventsNamed("hello").empty());
    EXPECT_EQ(noCertificate.events.back()["by"], "host");
    const TabletRun plain = runTablet(
        {"--port", QString::number(host.port()), "--misbehave", "plain", "--duration", "5"});
    EXPECT_EQ(plain.exitCode, 5) << plain.events.back().dump();
    EXPECT_EQ(plain.events.back()["by"], "host");
}

} // namespace
} // namespace orvane::platform
