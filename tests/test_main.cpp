#include "support.hpp"

#if QORCU_BACKEND_HOST
#include <qorcurt/checks.hpp>

#include <algorithm>
#include <cstddef>
#include <vector>
#endif

namespace doriduz_test {

#if QORCU_BACKEND_HOST

bool device_available() { return true; }

namespace {

// What one simulated device holds that every test must leave as it found it.
struct device_usage {
    std::size_t allocations = 0;
    std::size_t bytes = 0;
    std::size_t host_allocations = 0;
};

device_usage usage_of(int device)
{
    return {qorcurt::live_allocations(device), qorcurt::live_bytes(device), qorcurt::live_host_allocations(device)};
}

int simulated_devices()
{
    int devices = 0;
    cudaGetDeviceCount(&devices);
    return devices;
}

// Every test must leave the device memory and the host memory the runtime
// tracks on every simulated device as it found them, no error pending and no
// device unusable. A device the test added starts from nothing.
class leak_check : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override
    {
        before_.clear();
        for (int d = 0; d < simulated_devices(); ++d) before_.push_back(usage_of(d));
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a GPU error was left pending";
        const int devices = std::max(simulated_devices(), static_cast<int>(before_.size()));
        for (int d = 0; d < devices; ++d) {
            const device_usage before = d < static_cast<int>(before_.size()) ? before_[d] : device_usage{};
            const device_usage after = usage_of(d);
            EXPECT_EQ(after.allocations, before.allocations) << "device " << d << ": device allocations leaked";
            EXPECT_EQ(after.bytes, before.bytes) << "device " << d << ": device bytes leaked";
            EXPECT_EQ(after.host_allocations, before.host_allocations)
                << "device " << d << ": pinned or managed host memory leaked";
        }
        for (int d = 0; d < simulated_devices(); ++d)
            EXPECT_EQ(qorcurt::sticky_error(d), cudaSuccess) << "device " << d << " left unusable: reset it";
    }
    std::vector<device_usage> before_;
};

}  // namespace

#else

bool device_available()
{
    int count = 0;
    const bool present = cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
    cudaGetLastError();
    return present;
}

#endif

}  // namespace doriduz_test

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
#if QORCU_BACKEND_HOST
    // Host code touching device memory faults, as it would with a GPU.
    qorcurt::set_strict_mode(true);
    testing::UnitTest::GetInstance()->listeners().Append(new doriduz_test::leak_check);
#endif
    return RUN_ALL_TESTS();
}
