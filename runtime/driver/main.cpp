// qorcurt-cc: builds CUDA programs for the CPU runtime from nvcc's command
// line, with the system's C++ compiler.
#include "build.hpp"
#include "driver_config.hpp"
#include "options.hpp"
#include "toolchain.hpp"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    using namespace qorcurt::driver;
    try {
        const options o = parse_options(std::vector<std::string>(argv + 1, argv + argc));
        if (o.version) {
            // The first and last lines are what CMake's CUDA support recognises.
            static_cast<void>(
                std::printf("nvcc: NVIDIA (R) Cuda compiler driver\n"
                            "qorcurt-cc: CUDA on the CPU runtime (doriduz %s)\n"
                            "Cuda compilation tools, release %d.%d, V%d.%d.0\n",
                            QORCURT_DRIVER_VERSION, QORCURT_DRIVER_CUDA_MAJOR, QORCURT_DRIVER_CUDA_MINOR,
                            QORCURT_DRIVER_CUDA_MAJOR, QORCURT_DRIVER_CUDA_MINOR));
            return 0;
        }
        if (o.inputs.empty()) throw usage_error("qorcurt-cc: no input files");
        return build(o, find_toolchain(o.host_compiler));
    } catch (const std::exception& e) {
        static_cast<void>(std::fprintf(stderr, "%s\n", e.what()));
        return 1;
    }
}
