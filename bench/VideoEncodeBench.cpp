// Encode latency per picture through the libavcodec compression session (conversion from
// B,G,R,X with libyuv, libx264 ultrafast + zerolatency, repackaging into samples), beside bare
// libavcodec encoding the same pictures already in I420 with the same settings, for a few
// libx264 thread counts; and the B,G,R,X → I420 conversion with libyuv beside libswscale.
// Prints, at the end, each session time over its bare reference and each conversion ratio.
//
//   build/bench/bench/video_encode_bench --benchmark_min_time=1 --benchmark_repetitions=3

#include "Platform/video/BgrxConversion.hpp"
#include "Platform/video/LibavCompressionSession.hpp"
#include "bench/MovingPictures.hpp"
#include "bench/RatioReporter.hpp"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

using namespace orvane::platform;
using namespace orvane::bench;

// Times one encodeFrame call per iteration; creating the session, setting its properties and
// building the pictures stay outside the timed loop. The settings here and in bareLibx264 have to
// change together, otherwise the ratio printed by main compares two different encodes.
void sessionEncode(benchmark::State& state, int width, int height, int threads) {
    LibavEncoderOptions options;
    options.x264Threads = threads;
    LibavCompressionSessionCreator creator(options);
    auto session =
        creator.createSession({width, height, VideoCodecType::h264, std::nullopt}).session;
    using Key = CompressionPropertyKey;
    session->setProperty(Key::realTime, true);
    session->setProperty(Key::allowFrameReordering, false);
    session->setProperty(Key::prioritizeEncodingSpeedOverQuality, true);
    session->setProperty(Key::profileLevel, ProfileLevel{CodecProfile::h264High, 0});
    session->setProperty(Key::averageBitRate, std::int64_t{12'000'000});
    // 3'000'000 bytes in 1.0 second is 24'000'000 bits per second, matching rc_max_rate in
    // bareLibx264.
    session->setProperty(Key::dataRateLimits, DataRateLimit{3'000'000, 1.0});
    session->setProperty(Key::expectedFrameRate, std::int64_t{60});
    session->prepareToEncodeFrames();
    auto pictures = movingPictures(width, height);
    std::int64_t frame = 0;
    for (auto _ : state) {
        // The modulo reuses the prepared pictures, while the timestamp keeps rising with frame:
        // frame 3 is presented at 50'001 microseconds, whatever picture it shows.
        auto status = session->encodeFrame(pictures[static_cast<std::size_t>(frame % pictureCount)],
                                           SampleTime::make(frame * 16'667, 1'000'000),
                                           SampleTime::make(1, 60), std::nullopt, nullptr);
        // SkipWithError only marks the run as failed, so the break is needed to leave the loop;
        // invalidate still runs afterwards.
        if (status != compressionSuccess) {
            state.SkipWithError("encode failed");
            break;
        }
        ++frame;
    }
    session->invalidate();
}

// Produces the reference time: the pictures are converted to I420 before the loop, so an iteration
// covers only sending a frame and collecting its packets.
void bareLibx264(benchmark::State& state, int width, int height, int threads) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    // Timestamps count microseconds, so the pts step of 16'667 below is one picture at about 60
    // per second.
    context->time_base = {1, 1'000'000};
    context->framerate = {60, 1};
    context->bit_rate = 12'000'000;
    context->rc_max_rate = 24'000'000;
    // At the maximum rate of 24'000'000 bits per second, this buffer holds one second of data.
    context->rc_buffer_size = 24'000'000;
    context->max_b_frames = 0;
    // 1 << 30 is 1'073'741'824 pictures, about 207 days at 60 per second, so no periodic key frame
    // falls into a measurement. With scenecut=0 below, picture changes do not insert one either.
    context->gop_size = 1 << 30;
    context->thread_count = threads;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "profile", "high", 0);
    // The ultrafast preset turns the 8x8 transform off, and the high profile alone does not turn
    // it back on, hence the explicit 8x8dct=1.
    av_dict_set(&options, "x264-params", "scenecut=0:8x8dct=1", 0);
    avcodec_open2(context, codec, &options);
    // avcodec_open2 leaves the entries it did not use in the dictionary, so it still has to be
    // freed here.
    av_dict_free(&options);

    std::vector<AVFrame*> frames;
    for (const auto& picture : movingPictures(width, height)) {
        AVFrame* frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = width;
        frame->height = height;
        // Format, width and height must be set before this call, which sizes the planes from them.
        // Alignment 0 lets libavutil choose, so a row can be longer than the width; the conversion
        // therefore gets linesize as its stride.
        av_frame_get_buffer(frame, 0);
        convertBgrxToI420(picture, {frame->data[0], frame->linesize[0]},
                          {frame->data[1], frame->linesize[1]},
                          {frame->data[2], frame->linesize[2]});
        frames.push_back(frame);
    }
    AVPacket* packet = av_packet_alloc();
    std::int64_t index = 0;
    for (auto _ : state) {
        AVFrame* frame = frames[static_cast<std::size_t>(index % pictureCount)];
        // The pts comes from index rather than from the picture's position, because it must keep
        // increasing when the same frames come round again.
        frame->pts = index * 16'667;
        avcodec_send_frame(context, frame);
        // One sent frame need not equal one packet, so the loop takes packets until the encoder
        // has none ready. Unreferencing each one lets the same AVPacket be filled again.
        while (avcodec_receive_packet(context, packet) == 0) {
            benchmark::DoNotOptimize(packet->data);
            av_packet_unref(packet);
        }
        ++index;
    }
    av_packet_free(&packet);
    for (auto* frame : frames) {
        av_frame_free(&frame);
    }
    avcodec_free_context(&context);
}

void BM_ConvertLibyuv(benchmark::State& state) {
    int width = static_cast<int>(state.range(0));
    int height = static_cast<int>(state.range(1));
    auto picture = orvane::movingPicture(0, width, height);
    // For 2560x1600, y holds 4'096'000 bytes and u and v 1'024'000 each. The quarter size and the
    // width / 2 strides rely on even dimensions.
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width * height));
    std::vector<std::uint8_t> u(y.size() / 4);
    std::vector<std::uint8_t> v(y.size() / 4);
    for (auto _ : state) {
        convertBgrxToI420(picture, {y.data(), width}, {u.data(), width / 2}, {v.data(), width / 2});
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_ConvertSwscale(benchmark::State& state) {
    int width = static_cast<int>(state.range(0));
    int height = static_cast<int>(state.range(1));
    auto picture = orvane::movingPicture(0, width, height);
    // Source and target sizes are equal, so only the pixel format changes. The context is created
    // once, outside the timed loop.
    SwsContext* scaler = sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height,
                                        AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    std::vector<std::uint8_t> y(static_cast<std::size_t>(width * height));
    std::vector<std::uint8_t> u(y.size() / 4);
    std::vector<std::uint8_t> v(y.size() / 4);
    const std::uint8_t* source[] = {picture.baseAddress()};
    const int sourceStride[] = {picture.bytesPerRow()};
    std::uint8_t* target[] = {y.data(), u.data(), v.data()};
    const int targetStride[] = {width, width / 2, width / 2};
    for (auto _ : state) {
        sws_scale(scaler, source, sourceStride, 0, height, target, targetStride);
        benchmark::DoNotOptimize(y.data());
    }
    sws_freeContext(scaler);
}

// Args adds "/2560/1600" to the benchmark name, and main looks up these exact names; new sizes
// must be changed there too.
BENCHMARK(BM_ConvertLibyuv)->Args({2560, 1600})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertSwscale)->Args({2560, 1600})->Unit(benchmark::kMillisecond);

// Prints nothing when either time is absent, as when a filter left a benchmark out, or when the
// reference is zero. A session at 3.00 ms over a reference at 2.50 ms prints 1.20.
void printRatio(const std::map<std::string, double>& times, const std::string& measured,
                const std::string& reference) {
    auto found = times.find(measured);
    auto base = times.find(reference);
    if (found != times.end() && base != times.end() && base->second > 0) {
        std::printf("%-44s %8.2f ms / %8.2f ms = %.2f\n", measured.c_str(), found->second,
                    base->second, found->second / base->second);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it knows from argv; anything left over ends the program before
    // a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    // Each session run right after its reference, so that both see the same load.
    for (auto [width, height] : {std::pair{1280, 800}, std::pair{2560, 1600}}) {
        // A count of 0 lets libx264 choose the number of threads itself.
        for (int threads : {1, 2, 3, 4, 6, 0}) {
            auto suffix = std::to_string(width) + "x" + std::to_string(height) +
                          "/threads:" + std::to_string(threads);
            // Wall-clock time is used because work done on encoder threads would not show in the
            // calling thread's CPU time.
            benchmark::RegisterBenchmark(("BareLibx264/" + suffix).c_str(), bareLibx264, width,
                                         height, threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("SessionEncode/" + suffix).c_str(), sessionEncode, width,
                                         height, threads)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nsession over bare libavcodec (same thread count):\n");
    for (const auto& [name, time] : reporter.times) {
        if (name.rfind("SessionEncode/", 0) == 0) {
            // 14 is the length of "SessionEncode/". The rest of the name, including size, thread
            // count and any suffix the library added, is kept, so it matches the reference of the
            // same configuration.
            std::string reference = "BareLibx264/" + name.substr(14);
            printRatio(reporter.times, name, reference);
        }
    }
    std::printf("\nlibyuv over libswscale:\n");
    printRatio(reporter.times, "BM_ConvertLibyuv/2560/1600", "BM_ConvertSwscale/2560/1600");
    benchmark::Shutdown();
    return 0;
}
