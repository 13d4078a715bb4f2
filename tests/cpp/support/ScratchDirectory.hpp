// A directory of the test's own under the system's temporary directory, and
// whole-file reads and writes.
#pragma once

#include <string>

namespace Tarv {
namespace Testing {

// A fresh directory named uniquely for this run (see UniqueName), removed
// with everything in it on destruction.
class ScratchDirectory {
public:
    explicit ScratchDirectory(const std::string& tag = "scratch");
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    const std::string& Path() const { return path; }
    // The path of `name` inside the directory.
    std::string File(const std::string& name) const;
    // Writes `content` to `name` inside the directory; returns its path.
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path;
};

// Replaces the file's content with `content`, byte for byte.
void WriteFile(const std::string& path, const std::string& content);
// The file's content, byte for byte (empty when it cannot be read).
std::string ReadFile(const std::string& path);

}  // namespace Testing
}  // namespace Tarv
