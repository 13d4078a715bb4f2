/*
 * Reads process facts from /proc files: stat for state, parent and group, status for size fields,
 * smaps_rollup or statm for memory, maps for mapped files, and the /proc listing itself for
 * process ids. Each reader opens its file itself and closes it on every path. Each reports an
 * unreadable file as nullopt, 0 or an empty result instead of throwing, because the process may
 * vanish at any moment.
 */
#include "interprocess/ProcFs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace Tarv {
namespace Interprocess {
namespace {

// status and smaps_rollup give sizes in kB; multiplying by this gives bytes.
constexpr std::size_t kKiB = 1024;
constexpr const char* kDeletedMark = " (deleted)";

// A file of /proc, read with stdio and closed on every path.
struct FileCloser {
    // unique_ptr calls this only for a non-null pointer, so a failed fopen is never passed to
    // fclose.
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using ProcFile = std::unique_ptr<std::FILE, FileCloser>;

// For example, pid 42 and "stat" give "/proc/42/stat".
std::string PathOf(long pid, const char* what) {
    return "/proc/" + std::to_string(pid) + "/" + what;
}

ProcFile Open(long pid, const char* what) {
    // The "e" in the mode is the glibc flag for close-on-exec, so a child started meanwhile does
    // not inherit the descriptor; a failed open yields an empty ProcFile.
    return ProcFile(std::fopen(PathOf(pid, what).c_str(), "re"));
}

}  // namespace

std::optional<ProcessStat> ReadProcessStat(long pid) {
    const int file = ::open(PathOf(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    char text[1024];
    // One read of at most 1023 bytes keeps room for the NUL written below.
    const ssize_t length = ::read(file, text, sizeof text - 1);
    ::close(file);
    // An empty read or a failed read (the process ended between open and read) gives nothing.
    if (length <= 0) return std::nullopt;
    text[length] = '\0';
    // "pid (command) state parent group ...": the command may hold ')' itself,
    // so the fields follow the last one.
    const char* end = std::strrchr(text, ')');
    ProcessStat stat;
    // All three fields must parse. For example, "7 (a) b) S 1 7" is scanned from the last ')':
    // state 'S', parent 1, group 7.
    if (!end || std::sscanf(end + 1, " %c %ld %ld", &stat.state, &stat.parent, &stat.group) != 3) return std::nullopt;
    return stat;
}

bool IsZombie(long pid) {
    const std::optional<ProcessStat> stat = ReadProcessStat(pid);
    return stat && stat->state == 'Z';
}

// The line must begin with the whole field name followed directly by ':'. For example, field
// "VmHWM" matches "VmHWM:  2048 kB" and yields 2048 * 1024 = 2097152 bytes, while a longer name
// that only starts with "VmHWM" does not match.
std::optional<std::size_t> StatusBytes(long pid, const char* field) {
    const ProcFile status = Open(pid, "status");
    if (!status) return std::nullopt;
    const std::size_t length = std::strlen(field);
    char line[256];
    while (std::fgets(line, sizeof line, status.get())) {
        unsigned long long kib = 0;
        if (std::strncmp(line, field, length) == 0 && line[length] == ':' &&
            std::sscanf(line + length + 1, " %llu", &kib) == 1)
            return static_cast<std::size_t>(kib) * kKiB;
    }
    return std::nullopt;
}

std::size_t ProportionalBytes(long pid) {
    // smaps_rollup is tried first. If it cannot be opened or has no "Pss:" line, the code falls
    // through to statm.
    if (const ProcFile rollup = Open(pid, "smaps_rollup")) {
        char line[256];
        unsigned long long kib = 0;
        while (std::fgets(line, sizeof line, rollup.get()))
            if (std::sscanf(line, "Pss: %llu kB", &kib) == 1) return static_cast<std::size_t>(kib) * kKiB;
    }
    const ProcFile statm = Open(pid, "statm");
    unsigned long long size = 0, resident = 0;
    if (!statm || std::fscanf(statm.get(), "%llu %llu", &size, &resident) != 2) return 0;
    // statm's second field counts resident pages. For example, 500 pages with 4096-byte pages give
    // 2048000 bytes.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<long> ProcessIds() {
    std::vector<long> pids;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) return pids;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;  // not a process
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names that are all digits count, so an entry such as "self" is skipped.
        if (end && *end == '\0') pids.push_back(pid);
    }
    return pids;
}

std::vector<std::string> MappedPaths(long pid) {
    std::vector<std::string> paths;
    std::ifstream maps(PathOf(pid, "maps"));
    std::string line;
    // "address perms offset device inode   path": no field before the path
    // holds a '/', and mappings of no file have no path.
    while (std::getline(maps, line)) {
        // The path runs from the first '/' to the end of the line; entries such as "[heap]" have
        // none and are skipped.
        const std::size_t at = line.find('/');
        if (at == std::string::npos) continue;
        std::string path = line.substr(at);
        const std::size_t deleted = path.find(kDeletedMark);
        // For example, "/tmp/seg (deleted)" becomes "/tmp/seg", the name the file had.
        if (deleted != std::string::npos) path.erase(deleted);
        paths.push_back(std::move(path));
    }
    return paths;
}

std::string OwnExecutable() {
    char path[4096] = {};
    // readlink writes no NUL; the string is built from the returned length. One byte is held back
    // from the 4096.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace Interprocess
}  // namespace Tarv
