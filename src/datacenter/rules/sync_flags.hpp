#pragma once

// The initial-read bits of DeviceShadow::shadow_sync_flag (sync_bits): the
// applier of a module clears its own bit once the module has arrived.

#include <cstdint>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// Clears `bit`; the shadow counts as synced exactly when no bit is left.
inline void clear_sync_bit(DeviceShadow& shadow, std::uint32_t bit) {
    shadow.shadow_sync_flag &= ~bit;
    shadow.shadow_synced = shadow.shadow_sync_flag == 0;
}

}  // namespace BrenvikDaemon::dc
