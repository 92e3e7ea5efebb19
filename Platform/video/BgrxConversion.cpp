#include "Platform/video/BgrxConversion.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::platform {

namespace {

// Below this many rows per band the hand-over to the helpers costs more than it saves.
constexpr int minimumBandRows = 128;
constexpr int maximumBands = 8;

// A few helper threads that convert bands of a picture beside the caller: one 2560×1600
// conversion reads 16 MB, and one core alone does not draw the memory's full bandwidth. Bands
// are taken one at a time by whoever is free, the caller included, so a helper that is slow to
// wake on a busy machine holds up no more than the band it took. Process-wide and never torn
// down, so no exit path waits on them.
class BandHelpers {
public:
    static BandHelpers& shared() {
        static auto* helpers = new BandHelpers(
            std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 0, 3));
        return *helpers;
    }

    // Runs `convert(firstRow, rows)` over `height` rows in bands of an even number of rows, so
    // that each band's chroma rows are its own. On the caller alone when the helpers serve
    // another picture or the picture is small.
    void run(int height, const std::function<void(int, int)>& convert) {
        const int bands = std::min(maximumBands, height / minimumBandRows);
        std::unique_lock busy(busy_, std::try_to_lock);
        if (threads_.empty() || bands < 2 || !busy.owns_lock()) {
            convert(0, height);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            job_ = {&convert, height / bands / 2 * 2, height, bands};
            next_.store(0);
            finished_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        work(job_);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return finished_ == job_.bands && active_ == 0; });
        job_ = {};
    }

private:
    struct Job {
        const std::function<void(int, int)>* convert = nullptr;
        int rows = 0;
        int height = 0;
        int bands = 0;
    };

    explicit BandHelpers(int count) {
        for (int index = 0; index < count; ++index) {
            threads_.emplace_back([this] { serve(); });
        }
    }

    // Converts bands until none is left to take.
    void work(const Job& job) {
        int done = 0;
        for (int band = next_.fetch_add(1); band < job.bands; band = next_.fetch_add(1)) {
            const int first = band * job.rows;
            (*job.convert)(first, band == job.bands - 1 ? job.height - first : job.rows);
            ++done;
        }
        std::lock_guard lock(mutex_);
        finished_ += done;
    }

    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                // Woken too late: the picture is done.
                if (job_.convert == nullptr) {
                    continue;
                }
                job = job_;
                ++active_;
            }
            work(job);
            std::lock_guard lock(mutex_);
            --active_;
            done_.notify_one();
        }
    }

    std::mutex busy_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Job job_;
    std::atomic<int> next_{0};
    int finished_ = 0;
    int active_ = 0;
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
    if (picture.empty() || picture.isPlanar()) {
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
    if (picture.empty() || picture.isPlanar()) {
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

bool copyNv12ToI420(const PixelBuffer& picture, PlaneView y, PlaneView u, PlaneView v) {
    if (picture.empty() || !picture.isPlanar()) {
        return false;
    }
    return libyuv::NV12ToI420(picture.baseAddressOfPlane(0), picture.bytesPerRowOfPlane(0),
                              picture.baseAddressOfPlane(1), picture.bytesPerRowOfPlane(1), y.data,
                              y.bytesPerRow, u.data, u.bytesPerRow, v.data, v.bytesPerRow,
                              picture.width(), picture.height()) == 0;
}

} // namespace orvane::platform
