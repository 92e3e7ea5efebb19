#include "Platform/network/TlsNetworkThread.hpp"

#include "tests/support/QtTestSupport.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;

class TlsNetworkThreadTest : public ::testing::Test, private testsupport::WithApplication {
protected:
    TlsNetworkThread& thread = TlsNetworkThread::instance();

    // Two full turns of the loop: whatever was ready when this was called has been dispatched.
    void settle() {
        thread.runAndWait([] {});
        thread.runAndWait([] {});
    }
};

struct PipeEnds {
    int read = -1;
    int write = -1;
    PipeEnds() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~PipeEnds() {
        for (int end : {read, write}) {
            if (end >= 0) {
                ::close(end);
            }
        }
    }
};

// A job can tell whether others wait behind it: posted before it ran, or while it runs.
TEST_F(TlsNetworkThreadTest, AJobSeesWhetherOthersWaitBehindIt) {
    TlsNetworkThread& thread = TlsNetworkThread::instance();
    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> seen;
    const auto note = [&](std::string name) {
        std::lock_guard lock(mutex);
        seen.emplace_back(std::move(name), thread.hasJobsWaiting());
    };
    // Three posted while the thread is held, so that they run as one batch.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> batchDone;
    thread.post([released] { released.wait(); });
    thread.post([&] { note("first"); });
    thread.post([&] { note("second"); });
    thread.post([&] {
        note("last");
        batchDone.set_value();
    });
    release.set_value();
    batchDone.get_future().wait();
    // One alone, then one that posts another behind itself.
    thread.runAndWait([&] { note("alone"); });
    thread.runAndWait([&] {
        thread.post([] {});
        note("posting");
    });
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"first", true},
                                                               {"second", true},
                                                               {"last", false},
                                                               {"alone", false},
                                                               {"posting", true}}));
}

// Level-triggered: a handler that takes one byte per call is called once per byte. Without
// interest nothing is reported, not even a hang-up (which would otherwise spin the loop). A
// handler may unwatch itself and so drop what it owns, and still finish its call.
TEST_F(TlsNetworkThreadTest, AWatchReportsWhatItAsksForAndItsHandlerMayUnwatchItself) {
    PipeEnds pipe;
    ASSERT_GE(pipe.read, 0);
    struct Seen {
        int calls = 0;
        std::string bytes;
        bool ended = false;
        std::promise<void> allRead;
        std::promise<void> end;
    };
    struct UnwatchAtEnd {
        TlsNetworkThread& thread;
        int descriptor;
        ~UnwatchAtEnd() {
            thread.runAndWait([this] { thread.unwatch(descriptor); });
        }
    } unwatchAtEnd{thread, pipe.read};
    auto seen = std::make_shared<Seen>();
    std::weak_ptr<Seen> watched = seen;
    thread.runAndWait([&, seen] {
        thread.watch(pipe.read, [&, seen] {
            ++seen->calls;
            char byte = 0;
            const ssize_t count = ::read(pipe.read, &byte, 1);
            if (count == 1) {
                seen->bytes += byte;
                if (seen->bytes.size() == 3) {
                    seen->allRead.set_value();
                }
                return;
            }
            if (count < 0 && errno == EAGAIN) {
                return;
            }
            thread.unwatch(pipe.read);
            // The handler and what it holds are still alive for the rest of the call.
            seen->ended = true;
            seen->end.set_value();
        });
        thread.setInterest(pipe.read, true, false);
    });
    std::future<void> allRead = seen->allRead.get_future();
    std::future<void> end = seen->end.get_future();
    seen.reset();

    ASSERT_EQ(::write(pipe.write, "abc", 3), 3);
    ASSERT_EQ(allRead.wait_for(5s), std::future_status::ready);
    thread.runAndWait([&] { thread.setInterest(pipe.read, false, false); });
    ::close(std::exchange(pipe.write, -1));
    settle();
    int callsWhileQuiet = 0;
    thread.runAndWait([&] {
        const auto held = watched.lock();
        callsWhileQuiet = held ? held->calls : -1;
    });
    EXPECT_EQ(callsWhileQuiet, 3);

    thread.runAndWait([&] { thread.setInterest(pipe.read, true, false); });
    ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
    settle();
    // Unwatched, the handler has gone, and with it the only owner of what it saw.
    EXPECT_TRUE(watched.expired());
}

TEST_F(TlsNetworkThreadTest, TimersFireInDeadlineOrderAndAStoppedOneNever) {
    std::vector<char> fired; // network thread only
    std::promise<void> allFired;
    const auto fire = [&](char name) {
        return [&, name] {
            fired.push_back(name);
            if (fired.size() == 3) {
                allFired.set_value();
            }
        };
    };
    thread.runAndWait([&] {
        // Each delay counts from its own start: the first one is far enough ahead to stay last
        // even if the thread is held up between these calls.
        thread.startTimer(40ms, fire('c'));
        thread.startTimer(1ms, fire('a'));
        const auto stopped = thread.startTimer(1ms, fire('x'));
        thread.startTimer(2ms, fire('b'));
        thread.stopTimer(stopped);
        // Stopping an unknown timer, or one twice, does nothing.
        thread.stopTimer(stopped);
    });
    ASSERT_EQ(allFired.get_future().wait_for(5s), std::future_status::ready);
    settle();
    std::vector<char> seen;
    thread.runAndWait([&] { seen = fired; });
    EXPECT_EQ(seen, (std::vector<char>{'a', 'b', 'c'}));
}

} // namespace
} // namespace orvane::platform
