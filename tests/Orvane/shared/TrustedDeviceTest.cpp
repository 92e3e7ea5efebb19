/*
 * Checks the order of paired devices and the conversion between system time and seconds counted
 * from 2001. Sorting must give one result for one set of devices, and conversion must keep
 * fractions and stay within the system clock's range.
 */
#include "Orvane/shared/TrustedDevice.hpp"

#include "Orvane/shared/ReferenceDate.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using namespace std::chrono;

TEST(TrustedDevice, SortsOldestPairingFirstAndSameMomentsById) {
    auto d = [](std::string id, double at) {
        return TrustedDevice{id, "Tab", referenceDate(at), {}};
    };
    // Three devices share moment 2, so their ids decide: a2, b, z. The reversed list puts these
    // ties in the opposite order, which would survive a stable sort that looked at the time alone.
    std::vector<TrustedDevice> devices{d("m", 5), d("z", 2), d("a", 9), d("b", 2), d("a2", 2)};
    auto reversed = std::vector<TrustedDevice>(devices.rbegin(), devices.rend());
    sortTrustedDevicesByPairedAt(devices);
    sortTrustedDevicesByPairedAt(reversed);
    std::vector<std::string> ids;
    for (const auto& device : devices) {
        ids.push_back(device.id);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a2", "b", "z", "m", "a"}));
    EXPECT_EQ(devices, reversed) << "the order does not depend on where the list came from";
}

TEST(ReferenceDate, CountsSecondsFrom2001InUtc) {
    EXPECT_EQ(ReferenceDateClock::fromSystem(system_clock::time_point(seconds(978'307'200))),
              referenceDate(0));
    // 1,700,000,000 minus 978,307,200 is 721,692,800, and a quarter second is exact in a double,
    // so the way back can be compared for equality.
    auto moment = system_clock::time_point(seconds(1'700'000'000) + milliseconds(250));
    EXPECT_EQ(ReferenceDateClock::fromSystem(moment), referenceDate(721'692'800.25));
    EXPECT_EQ(ReferenceDateClock::toSystem(referenceDate(721'692'800.25)), moment);
    EXPECT_EQ(ReferenceDateClock::toSystem(referenceDate(-1)),
              system_clock::time_point(seconds(978'307'199)));
    // A damaged file's moment far beyond the system clock's range stays at its edge.
    EXPECT_EQ(ReferenceDateClock::toSystem(referenceDate(1e300)), system_clock::time_point::max());
    // The limit has to apply before the conversion, because turning a double this large into the
    // clock's integer count is undefined.
    EXPECT_EQ(ReferenceDateClock::toSystem(referenceDate(-1e300)), system_clock::time_point::min());
    auto now = ReferenceDateClock::now().time_since_epoch().count();
    EXPECT_GT(now, 7e8);
}

} // namespace
} // namespace orvane
