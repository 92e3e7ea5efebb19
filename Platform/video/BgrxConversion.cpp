#include "Platform/video/BgrxConversion.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <libyuv/convert_from_argb.h>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::platform {

namespace {

// Below this many rows per band the hand-over to the helpers costs more than it saves.
constexpr int minimumBandRows = 128;

// A few helper threads that convert bands of a picture beside the caller: one 2560×1600
// conversion reads 16 MB, and one core alone does not draw the memory's full bandwidth.
// Process-wide and never torn down, so no exit path waits on them.
class BandHelpers {
public:
    static BandHelpers& shared() {
        static auto* helpers = new BandHelpers(
            std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 0, 3));
        return *helpers;
    }

    // Runs `convert(firstRow, rows)` over `height` rows in bands of an even number of rows, so
    // that each band's chroma rows are its own. On the caller alone when the helpers are busy
    // with another picture or the picture is small.
    void run(int height, const std::function<void(int, int)>& convert) {
        const int bands =
            std::min(static_cast<int>(threads_.size()) + 1, std::max(height / minimumBandRows, 1));
        std::unique_lock busy(busy_, std::try_to_lock);
        if (bands < 2 || !busy.owns_lock()) {
            convert(0, height);
            return;
        }
        const int rows = height / bands / 2 * 2;
        {
            std::lock_guard lock(mutex_);
            job_ = &convert;
            rows_ = rows;
            height_ = height;
            bands_ = bands;
            pending_ = bands - 1;
            ++generation_;
        }
        wake_.notify_all();
        convert(0, rows);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    explicit BandHelpers(int count) {
        for (int index = 1; index <= count; ++index) {
            threads_.emplace_back([this, index] { serve(index); });
        }
    }

    void serve(int band) {
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(int, int)>* job = nullptr;
            int first = 0;
            int rows = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (band >= bands_) {
                    continue;
                }
                job = job_;
                first = band * rows_;
                rows = band == bands_ - 1 ? height_ - first : rows_;
            }
            (*job)(first, rows);
            std::lock_guard lock(mutex_);
            if (--pending_ == 0) {
                done_.notify_one();
            }
        }
    }

    std::mutex busy_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(int, int)>* job_ = nullptr;
    int rows_ = 0;
    int height_ = 0;
    int bands_ = 0;
    int pending_ = 0;
    std::uint64_t generation_ = 0;
    std::vector<std::thread> threads_;
};

std::uint8_t* rowOf(PlaneView plane, int row) {
    return plane.data + static_cast<std::ptrdiff_t>(row) * plane.bytesPerRow;
}

const std::uint8_t* rowOf(const PixelBuffer& picture, int row) {
    return picture.baseAddress() + static_cast<std::ptrdiff_t>(row) * picture.bytesPerRow();
}

} // namespace

bool convertBgrxToI420(const PixelBuffer& picture, PlaneView y, PlaneView u, PlaneView v) {
    if (picture.empty()) {
        return false;
    }
    std::atomic<bool> refused{false};
    BandHelpers::shared().run(picture.height(), [&](int first, int rows) {
        const int result =
            libyuv::ARGBToI420(rowOf(picture, first), picture.bytesPerRow(), rowOf(y, first),
                               y.bytesPerRow, rowOf(u, first / 2), u.bytesPerRow,
                               rowOf(v, first / 2), v.bytesPerRow, picture.width(), rows);
        if (result != 0) {
            refused.store(true);
        }
    });
    return !refused.load();
}

bool convertBgrxToNv12(const PixelBuffer& picture, PlaneView y, PlaneView uv) {
    if (picture.empty()) {
        return false;
    }
    std::atomic<bool> refused{false};
    BandHelpers::shared().run(picture.height(), [&](int first, int rows) {
        const int result = libyuv::ARGBToNV12(rowOf(picture, first), picture.bytesPerRow(),
                                              rowOf(y, first), y.bytesPerRow, rowOf(uv, first / 2),
                                              uv.bytesPerRow, picture.width(), rows);
        if (result != 0) {
            refused.store(true);
        }
    });
    return !refused.load();
}

} // namespace orvane::platform
