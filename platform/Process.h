#pragma once
// The program's own path and folders, the current directory, and child processes.
#include <sys/types.h>

#include <string>
#include <vector>

namespace tav {

// Full path of the running program (/proc/self/exe).
std::string ProgramPath();
// Folder of the running program, without a trailing slash.
std::string ProgramFolder();
// File name of the running program.
std::string ProgramFileName();

// The installation folder: $TAV_INSTALL_DIR when set (tests), else the program's folder.
// No trailing slash.
std::string InstallFolder();

std::string CurrentDirectory();
bool SetCurrentDirectory(const std::string& path);

// Starts a program with an argument vector (argv[0] is set to the program path).
// Never goes through a shell. Returns the child's pid, or -1 with errno set.
// A detached child is reaped by the system; it cannot be waited for.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir = {});
bool SpawnDetached(const std::string& program, const std::vector<std::string>& args, const std::string& workingDir = {});

// Waits for a child started with Spawn. timeoutMs < 0 waits for ever.
// Returns true when it ended; exitCode is its exit status, or 128 + signal.
bool WaitProcess(pid_t pid, int timeoutMs, int* exitCode);

}  // namespace tav
