#pragma once

// The slicer's configuration file lives in the platform layer, where usage
// tracking can reach it too; daemon code includes it from here.
#include "platform/legacy_conf.hpp"
