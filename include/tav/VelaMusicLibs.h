#pragma once
// Every engine library exports one function, VelaMusicLibsFunc: no arguments, returns the
// library's static function table (the same pointer on every call). Nothing else crosses
// the library boundary but plain functions with C calling convention.

// Marks the one exported definition inside an engine library:
//   TAV_ENGINE_EXPORT void* VelaMusicLibsFunc() { return &g_table; }
#define TAV_ENGINE_EXPORT extern "C" __attribute__((visibility("default")))

namespace tav {

// The type of the export, as the client looks it up with Module::Function.
using VelaMusicLibsFunc = void* (*)();
inline constexpr const char kVelaMusicLibsFuncName[] = "VelaMusicLibsFunc";

}  // namespace tav
