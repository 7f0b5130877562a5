// What /proc tells about a process: whether it runs, its executable's file name (the identifier
// every listing uses) and its command name.
//
// Threading: stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pendrel::pulse {

// True when /proc/<pid> exists (pid >= 1).
bool processExists(int32_t pid);

// The base name of readlink /proc/<pid>/exe (" (deleted)" dropped), or nullopt when it cannot be
// read (the process is gone, or belongs to another user and this one is not root).
std::optional<std::string> executableName(int32_t pid);

// /proc/<pid>/comm without its line end (the kernel keeps at most 15 characters), or nullopt.
std::optional<std::string> commandName(int32_t pid);

}  // namespace pendrel::pulse
