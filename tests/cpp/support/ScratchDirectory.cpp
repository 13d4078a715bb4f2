/*
 * Creates a uniquely named directory under the system temporary directory and removes it
 * recursively on destruction. Removal errors are ignored so the destructor never throws, while
 * creation errors propagate from the constructor.
 */
#include "support/ScratchDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "support/ShmNames.hpp"

namespace Tarv {
namespace Testing {

namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory(const std::string& tag)
    : path((fs::temp_directory_path() / UniqueName(tag)).string()) {
    fs::create_directories(path);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

std::string ScratchDirectory::File(const std::string& name) const {
    return (fs::path(path) / name).string();
}

std::string ScratchDirectory::Write(const std::string& name, const std::string& content) const {
    const std::string file = File(name);
    WriteFile(file, content);
    return file;
}

void WriteFile(const std::string& path, const std::string& content) {
    // trunc replaces any earlier content, and binary keeps the bytes unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // An unreadable file leaves the stream failed, so the iterators meet at once and the result is
    // empty.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace Testing
}  // namespace Tarv
