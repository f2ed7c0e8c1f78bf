#pragma once

// The modules of a v2 printer ("print", "status", "tempature",
// "multiColorBox", ...) as they arrive in a property report or read reply,
// a cloud module or shadow read, or as the one module a property read asked
// for, each handed to the applier of its name.
//
// Reading rule of every applier: a member counts as present whatever its
// kind (null included); a present member of the wrong kind writes the
// reader's default and a missing one leaves its field alone.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "datacenter/device_shadow.hpp"

namespace BrenvikDaemon::dc {

// Where the modules of a read are.
enum class V2ReadKind : std::int32_t {
    OneModule = 0,    // "params" is the module named by the caller
    ModuleMap = 1,    // each member of "params" is a module, named by its key
    ShadowState = 2,  // each member of "state"."reported" is a module
};

// True when at least one known module was applied. `full`: the input is a
// complete report of each module it carries (false only for the reply to a
// property set, which holds just the values set). Modules are applied in
// key order, so "print" lands before "status" reads the print state.
bool apply_v2_read(DeviceShadow& shadow, const nlohmann::json& input, V2ReadKind kind, const std::string& module,
                   bool full);

// One module by its name. A known module with an object value counts as a
// change whether or not a value differs; only "filament" reports its own
// outcome. False for a value that is not an object and an unknown name.
bool apply_module(DeviceShadow& shadow, const std::string& name, const nlohmann::json& module, bool full);

// The print-job modules.
void apply_status_fields(DeviceShadow& shadow, const nlohmann::json& module);
void apply_print_fields(DeviceShadow& shadow, const nlohmann::json& module);
void apply_skip_fields(DeviceShadow& shadow, const nlohmann::json& module);
void apply_slice_fields(DeviceShadow& shadow, const nlohmann::json& module);
void apply_axis_fields(DeviceShadow& shadow, const nlohmann::json& module);
// Replaces the box list; false when "multi_color_box" is not an array.
bool apply_filament_fields(DeviceShadow& shadow, const nlohmann::json& module);

}  // namespace BrenvikDaemon::dc
