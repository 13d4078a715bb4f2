/*
 * Builds names carrying the calling process id and a per-process counter, and finds or deletes
 * /dev/shm entries by substring match on a single directory listing.
 */
#include "support/ShmNames.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace Tarv {
namespace Testing {

std::string RunPrefix() {
    return "TarvTest_" + std::to_string(static_cast<long>(getpid())) + "_";
}

std::string UniqueName(const std::string& tag) {
    // Atomic, so threads building names at the same time still get distinct numbers (0, 1, 2 in
    // call order).
    static std::atomic<int> counter{0};
    return RunPrefix() + std::to_string(counter++) + "_" + tag;
}

std::vector<std::string> ShmEntriesContaining(const std::string& fragment) {
    std::vector<std::string> found;
    if (DIR* dir = opendir("/dev/shm")) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.find(fragment) != std::string::npos) found.push_back(name);
        }
        closedir(dir);
    }
    return found;
}

int RemoveShmEntriesContaining(const std::string& fragment) {
    int removed = 0;
    // An entry that vanished or could not be deleted is not counted.
    for (const std::string& name : ShmEntriesContaining(fragment))
        if (std::remove(("/dev/shm/" + name).c_str()) == 0) ++removed;
    return removed;
}

}  // namespace Testing
}  // namespace Tarv
