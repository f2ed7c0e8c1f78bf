/*
 * Raises the process's soft limit on open descriptors toward kOpenFileTarget, never past the hard
 * limit. raised_open_file_limit only picks the new soft value, which keeps it testable;
 * raise_open_file_limit reads the limits, applies that value with setrlimit and logs each outcome.
 */
#include "daemon/open_file_limit.hpp"

#include <cerrno>

#include <boost/log/trivial.hpp>

namespace BrenvikDaemon {

std::optional<rlim_t> raised_open_file_limit(rlim_t soft, rlim_t hard) {
    // RLIM_INFINITY is the largest value, so an unlimited hard limit gives
    // the target.
    const rlim_t target = hard < kOpenFileTarget ? hard : kOpenFileTarget;
    // Example: soft 256 with an unlimited hard limit gives 10240, soft 256 with hard 4096 gives
    // 4096, and a soft limit of 10240 or more gives none, so the limit is never lowered.
    if (soft >= target) return std::nullopt;
    return target;
}

void raise_open_file_limit() {
    rlimit limits{};
    if (getrlimit(RLIMIT_NOFILE, &limits) != 0) {
        BOOST_LOG_TRIVIAL(warning) << "getrlimit(RLIMIT_NOFILE) failed, errno=" << errno;
        return;
    }
    // An unlimited hard limit is logged as max=0.
    BOOST_LOG_TRIVIAL(info) << "RLIMIT_NOFILE cur=" << limits.rlim_cur
                            << " max=" << (limits.rlim_max == RLIM_INFINITY ? 0 : limits.rlim_max);
    auto target = raised_open_file_limit(limits.rlim_cur, limits.rlim_max);
    if (!target) return;
    const rlim_t old = limits.rlim_cur;
    // Only the soft value changes; the hard limit is passed back as it was read.
    limits.rlim_cur = *target;
    if (setrlimit(RLIMIT_NOFILE, &limits) != 0) {
        BOOST_LOG_TRIVIAL(warning) << "failed to raise RLIMIT_NOFILE from " << old << " to "
                                   << *target << ", errno=" << errno;
        return;
    }
    BOOST_LOG_TRIVIAL(info) << "RLIMIT_NOFILE raised " << old << " -> " << *target;
}

}  // namespace BrenvikDaemon
