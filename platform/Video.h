#pragma once
// Video capture devices, as the kernel lists them.
#include <string>

namespace tav {

// True when the first capture device, "video0", exists under the folder (the kernel's
// "/sys/class/video4linux" unless a test names another).
bool HasVideoCaptureDevice(const std::string& root = "/sys/class/video4linux");

}  // namespace tav
