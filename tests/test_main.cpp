#include "support.hpp"

#if QORCU_BACKEND_HOST
#include <qorcurt/checks.hpp>
#endif

namespace doriduz_test {

#if QORCU_BACKEND_HOST

bool device_available() { return true; }

namespace {

// Every test must leave the device memory and the host memory the runtime
// tracks as it found them, no error pending and no device unusable.
class leak_check : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override
    {
        allocations_ = qorcurt::live_allocations(0);
        bytes_ = qorcurt::live_bytes(0);
        host_allocations_ = qorcurt::live_host_allocations(0);
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        EXPECT_EQ(qorcurt::live_allocations(0), allocations_) << "device allocations leaked";
        EXPECT_EQ(qorcurt::live_bytes(0), bytes_) << "device bytes leaked";
        EXPECT_EQ(qorcurt::live_host_allocations(0), host_allocations_) << "pinned or managed host memory leaked";
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "a GPU error was left pending";
        int devices = 0;
        cudaGetDeviceCount(&devices);
        for (int d = 0; d < devices; ++d)
            EXPECT_EQ(qorcurt::sticky_error(d), cudaSuccess) << "device " << d << " left unusable: reset it";
    }
    std::size_t allocations_ = 0;
    std::size_t bytes_ = 0;
    std::size_t host_allocations_ = 0;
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
