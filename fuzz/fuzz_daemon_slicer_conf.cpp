// The slicer's configuration file as found on disk, read for the cloud
// environment switch.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "daemon/cloud_env.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once per process; the pid in the name keeps parallel workers apart, and the atexit
    // hook removes the file.
    static const std::string path = [] {
        std::atexit([] { ::unlink(("/tmp/fuzz_slicer_conf_" + std::to_string(getpid()) + ".conf").c_str()); });
        return "/tmp/fuzz_slicer_conf_" + std::to_string(getpid()) + ".conf";
    }();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    BrenvikDaemon::cloud_env::Config config;
    std::string error;
    const bool ok = config.load(path, error);
    // Success must come with an empty error and failure with a non-empty one.
    if (ok != error.empty()) __builtin_trap();
    return 0;
}
