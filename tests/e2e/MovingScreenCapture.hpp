/*
 * Capture runs in two halves. A timer task on the runtime wakes once per interval, takes a free
 * surface, stamps it with the media clock and queues a block; that block, on the output's own
 * queue, paints the surface and hands it to the output. An output therefore has to be added before
 * the start, which also fixes the picture size, the surface pool and the texture. Stopping cancels
 * the timer and clears a flag shared with the queued blocks, so that those not yet begun deliver
 * nothing.
 */
#pragma once

// A screen that never rests, for the end-to-end tests of the link adaptation: tiles of fine
// texture that change, a quarter of them with every picture, at a set frame rate, so that the
// encoder has as much to say as about a page that scrolls or a video that plays. It captures the
// displays of the display services as the simulated capture does (their list, their size), but
// paints its own pictures.

#include "Platform/capture/CaptureStream.hpp"
#include "Platform/capture/SurfacePool.hpp"
#include "Platform/displays/DisplayServices.hpp"
#include "Platform/runtime/Runtime.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace orvane::testsupport {

// Streams keep a reference to this object and reach the runtime, the displays and the interval
// through it, so it must outlive every stream it makes.
class MovingScreenCapture final : public platform::CaptureSystem {
public:
    // `framesPerSecond` must be above zero, as it divides. The division drops the remainder: 30
    // gives 33,333,333 ns.
    MovingScreenCapture(platform::Runtime& runtime, platform::DisplayServices& displays,
                        int framesPerSecond)
        : runtime_(runtime)
        , displays_(displays)
        , interval_(std::chrono::nanoseconds(1'000'000'000 / framesPerSecond)) {}

    platform::Completion<platform::ShareableContent> currentShareableContent() override {
        platform::Completion<platform::ShareableContent> content(runtime_);
        platform::ShareableContent result;
        std::uint32_t count = 0;
        // The first call asks only for the number of displays, the second fills a list of that
        // size. When either fails, or there are none, the completion still resolves, with an empty
        // list.
        if (displays_.activeDisplayList(0, nullptr, &count) == platform::DisplayError::success &&
            count > 0) {
            std::vector<platform::DisplayID> ids(count);
            if (displays_.activeDisplayList(count, ids.data(), &count) ==
                platform::DisplayError::success) {
                // The second call writes `count` again; cutting the list to it drops entries that
                // were not filled.
                ids.resize(count);
                for (const auto id : ids) {
                    const auto bounds = displays_.bounds(id);
                    result.displays.push_back({id, static_cast<std::int64_t>(bounds.width),
                                               static_cast<std::int64_t>(bounds.height)});
                }
            }
        }
        content.resolve(std::move(result));
        return content;
    }

    std::shared_ptr<platform::CaptureStream>
    makeStream(platform::ContentFilter filter, platform::StreamConfiguration configuration,
               std::weak_ptr<platform::CaptureStreamDelegate>) override {
        // The delegate is not kept, so a stream from here reports nothing to it.
        return std::make_shared<Stream>(*this, std::move(filter), configuration);
    }
    bool preflightScreenCaptureAccess() const override { return true; }
    void requestScreenCaptureAccess() override {}

private:
    // Texture every tile copies from; wider and taller than any picture, so that a tile can
    // start anywhere in its first half.
    static constexpr int tile = 32;

    class Stream final : public platform::CaptureStream,
                         public std::enable_shared_from_this<Stream> {
    public:
        Stream(MovingScreenCapture& system, platform::ContentFilter filter,
               platform::StreamConfiguration configuration)
            : system_(system)
            , filter_(std::move(filter))
            , configuration_(configuration) {}
        ~Stream() override { halt(); }

        void addStreamOutput(std::shared_ptr<platform::CaptureStreamOutput> output,
                             platform::CaptureOutputType type,
                             std::shared_ptr<platform::SerialQueue> queue) override {
            // Outputs of other types are ignored, and a second screen output replaces the first.
            if (type == platform::CaptureOutputType::screen) {
                output_ = std::move(output);
                queue_ = std::move(queue);
            }
        }

        platform::Completion<void> startCapture() override {
            platform::Completion<void> done(system_.runtime_);
            const auto mode = system_.displays_.currentMode(filter_.display.displayID);
            // A start while running, for a display without a mode or before a screen output was
            // added changes nothing, yet resolves like a successful one.
            if (running_ || !mode || !output_) {
                done.resolve();
                return done;
            }
            // A configured size above zero wins; otherwise the picture takes the pixel size of the
            // display's mode.
            width_ = static_cast<int>(configuration_.width > 0 ? configuration_.width
                                                               : mode->pixelWidth);
            height_ = static_cast<int>(configuration_.height > 0 ? configuration_.height
                                                                 : mode->pixelHeight);
            pool_ = std::make_shared<platform::SurfacePool>(std::max(configuration_.queueDepth, 1),
                                                            width_, height_);
            // Twice the picture each way, because a tile's piece starts anywhere within one
            // picture's width and height and then extends by at most a tile, or by the picture
            // where that is smaller. At 640×400 the texture is 1280×800.
            texture_ = makeTexture(width_ * 2, height_ * 2);
            running_ = true;
            // A new flag for each start: blocks left over from an earlier run hold the old one,
            // which stays false, so a restart can't revive them.
            delivering_ = std::make_shared<std::atomic<bool>>(true);
            platform::Runtime* runtime = &system_.runtime_;
            // The task holds the stream weakly, and strongly only during a tick, so a sleeping
            // timer doesn't keep a dropped stream alive. The sleep begins again after each tick,
            // so the real rate lies slightly under the nominal one.
            task_ = runtime->startTask([runtime, weak = weak_from_this(),
                                        interval = system_.interval_](
                                           platform::CancellationToken token) -> QCoro::Task<void> {
                while (true) {
                    co_await runtime->sleep(interval, platform::Clock::media, token);
                    auto self = weak.lock();
                    if (!self || !self->tick()) {
                        co_return;
                    }
                }
            });
            done.resolve();
            return done;
        }

        platform::Completion<void> stopCapture() override {
            platform::Completion<void> done(system_.runtime_);
            // Read before halt(), which clears it.
            const bool wasRunning = running_;
            halt();
            if (!wasRunning || !queue_) {
                done.resolve();
                return done;
            }
            // Resolved from the output's serial queue, behind the blocks already there: once it
            // completes, a picture that was being delivered has finished.
            queue_->async([done] { done.resolve(); });
            return done;
        }

        // The timer runs on during a pause, but the frame number stands still, so the pattern
        // resumes where it stopped.
        void setPaused(bool paused) override { paused_ = paused; }

    private:
        struct Texture {
            int width = 0;
            int height = 0;
            std::vector<std::uint8_t> pixels;
        };

        static std::shared_ptr<const Texture> makeTexture(int width, int height) {
            auto texture = std::make_shared<Texture>();
            texture->width = width;
            texture->height = height;
            texture->pixels.resize(static_cast<std::size_t>(width) * height * 4);
            // The fixed seed gives the same texture on every run.
            std::mt19937 random(7);
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const std::uint32_t noise = random();
                    std::uint8_t* pixel = &texture->pixels[(static_cast<std::size_t>(y) * width +
                                                            static_cast<std::size_t>(x)) *
                                                           4];
                    // Colours that drift across the texture, with fine grain on top.
                    pixel[0] = static_cast<std::uint8_t>(x / 4 + (noise & 0x3F));
                    // Each channel takes six other bits of the noise, 0 to 63, and the sum wraps
                    // at 256: at y = 798 the drift is 266, stored as 10 plus the grain.
                    pixel[1] = static_cast<std::uint8_t>(y / 3 + ((noise >> 8) & 0x3F));
                    pixel[2] = static_cast<std::uint8_t>((x + y) / 5 + ((noise >> 16) & 0x3F));
                    pixel[3] = 0;
                }
            }
            return texture;
        }

        // Spreads neighbouring inputs over all 32 bits. Each step can be undone (the multipliers
        // are odd), so two different inputs never give the same result.
        static std::uint32_t mix(std::uint32_t value) {
            value ^= value >> 16;
            value *= 0x7feb352dU;
            value ^= value >> 15;
            value *= 0x846ca68bU;
            value ^= value >> 16;
            return value;
        }

        // Each tile shows a piece of the texture that it swaps for another every fourth
        // picture, a quarter of the tiles at each picture.
        static void paint(const Texture& texture, platform::PixelBuffer& picture,
                          std::uint64_t frame) {
            const int width = picture.width();
            const int height = picture.height();
            std::uint8_t* base = picture.mutableBaseAddress();
            const int rowBytes = picture.bytesPerRow();
            for (int ty = 0; ty < height; ty += tile) {
                for (int tx = 0; tx < width; tx += tile) {
                    // Distinct for each tile while a row has at most 4096 of them. As 4096 is a
                    // multiple of 4, `index % 4` depends on the column alone.
                    const auto index = static_cast<std::uint32_t>(ty / tile * 4096 + tx / tile);
                    // The column's remainder shifts the moment of change: column 0 changes at
                    // frames 4, 8, 12, column 1 at 3, 7, 11, column 3 at 1, 5, 9.
                    const auto epoch = static_cast<std::uint32_t>((frame + index % 4) / 4);
                    const std::uint32_t pick = mix(index * 2654435761U ^ epoch);
                    const int sx = static_cast<int>(pick % static_cast<std::uint32_t>(width));
                    const int sy =
                        static_cast<int>((pick >> 12) % static_cast<std::uint32_t>(height));
                    // Tiles at the right and bottom edges are cut to the picture: with a height of
                    // 400 the last row starts at 384 and has 16 lines.
                    const int columns = std::min(tile, width - tx);
                    for (int y = ty; y < std::min(ty + tile, height); ++y) {
                        const std::uint8_t* from =
                            &texture.pixels[(static_cast<std::size_t>(sy + y - ty) *
                                                 static_cast<std::size_t>(texture.width) +
                                             static_cast<std::size_t>(sx)) *
                                            4];
                        // Rows are stepped by the surface's own stride, which need not equal width
                        // times 4.
                        std::memcpy(base + static_cast<std::ptrdiff_t>(y) * rowBytes + tx * 4,
                                    from, static_cast<std::size_t>(columns) * 4);
                    }
                }
            }
        }

        void halt() {
            running_ = false;
            if (delivering_) {
                delivering_->store(false);
            }
            task_.cancel();
        }

        // False ends the timer task; a paused or skipped picture returns true to keep it going.
        bool tick() {
            if (!running_) {
                return false;
            }
            if (paused_) {
                return true;
            }
            auto surface = pool_->acquire();
            if (!surface) {
                return true; // every surface still held: this picture is skipped
            }
            // Stamped before queueing, so time spent waiting for the queue and painting counts as
            // part of the picture's delay.
            const std::int64_t now = system_.runtime_.now(platform::Clock::media).count();
            platform::CaptureSample sample;
            sample.presentationTime = {now, 1'000'000'000};
            sample.imageBuffer = std::move(surface);
            sample.attachments = std::vector<platform::CaptureAttachment>{
                {{platform::frameStatusKey,
                  static_cast<std::int64_t>(platform::FrameStatus::complete)},
                 {platform::displayTimeKey, now}}};
            // The block owns all it uses and never touches the stream, which may be gone by then.
            // The frame number is taken here, not when the block runs, so numbers follow the order
            // of the ticks.
            queue_->async([delivering = delivering_, output = output_, texture = texture_,
                           sample = std::move(sample), frame = frame_++]() mutable {
                // Checked once, before painting: a block past this point still delivers its
                // picture.
                if (!delivering->load()) {
                    return;
                }
                paint(*texture, *sample.imageBuffer, frame);
                output->didOutputSample(sample, platform::CaptureOutputType::screen);
            });
            return true;
        }

        MovingScreenCapture& system_;
        platform::ContentFilter filter_;
        platform::StreamConfiguration configuration_;
        std::shared_ptr<platform::CaptureStreamOutput> output_;
        std::shared_ptr<platform::SerialQueue> queue_;
        bool running_ = false;
        bool paused_ = false;
        // Shared with the queued blocks and atomic, since they read it on the output's queue while
        // halt() clears it from outside.
        std::shared_ptr<std::atomic<bool>> delivering_;
        platform::TaskHandle task_;
        std::shared_ptr<platform::SurfacePool> pool_;
        std::shared_ptr<const Texture> texture_;
        // Not reset by a new start, so the pattern goes on from the last number.
        std::uint64_t frame_ = 0;
        int width_ = 0;
        int height_ = 0;
    };

    platform::Runtime& runtime_;
    platform::DisplayServices& displays_;
    const std::chrono::nanoseconds interval_;
};

} // namespace orvane::testsupport
