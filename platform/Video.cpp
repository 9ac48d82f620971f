#include "platform/Video.h"

#include <sys/stat.h>

namespace tav {

bool HasVideoCaptureDevice(const std::string& root) {
    // Devices 0 to 8 are looked at in turn up to the first missing one; only the first counts.
    struct stat st {};
    return stat((root + "/video0").c_str(), &st) == 0;
}

}  // namespace tav
