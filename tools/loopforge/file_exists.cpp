#include "tools/loopforge/file_exists.h"

#include <sys/stat.h>

namespace loopforge {

bool file_exists(const std::string& path) {
    // A list line may hold a NUL; the system call would see only the part before it.
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace loopforge
