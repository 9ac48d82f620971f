#pragma once
// Replacing a whole file so that a crash or a power loss leaves either the old file or the
// new one, never a part of either.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace tav {

// Writes bytes to a temporary file in the folder of path, syncs it, renames it over path
// and syncs the folder. An existing file's mode is kept unless forceMode is set; a new file
// gets newMode (less the umask) or, with forceMode, exactly newMode. 0 or an errno value;
// on failure the old file is as it was and no temporary file is left. A folder that cannot
// be synced once the new file is in place is reported on standard error.
int WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newMode = 0644,
                        bool forceMode = false);

}  // namespace tav
