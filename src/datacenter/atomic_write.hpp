#pragma once

// Crash-safe file replacement lives in the platform layer, where usage
// tracking can reach it too; data-center code may include it from here.
#include "platform/atomic_write.hpp"
