// What /proc tells about processes, read in one place: the liveness test of
// peers, the reaper's search for mapped objects, the supervisor's memory
// check of its worker, the render engine's memory of Chromium's process
// group, and the program's own file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace Tarv {
namespace Interprocess {

// The fields of /proc/<pid>/stat that callers use.
struct ProcessStat {
    char state = 0;   // 'R', 'S', 'D', 'Z' (zombie) ...
    long parent = 0;  // parent's process id
    long group = 0;   // process group id
};

// Process `pid`'s stat; nothing when no such process can be read.
std::optional<ProcessStat> ReadProcessStat(long pid);

// True when /proc shows `pid` as a zombie: ended, its parent not yet told
// (or, with no parent that reaps, never). False when it cannot be read.
bool IsZombie(long pid);

// A size field of /proc/<pid>/status ("VmRSS", "VmHWM" ...), given in kB
// there, in bytes; nothing when the process or the field is not there.
std::optional<std::size_t> StatusBytes(long pid, const char* field);

// Process `pid`'s proportional set size in bytes (a page shared by n
// processes counts 1/n), else its resident set where the kernel gives no
// proportional figure; 0 when it is gone.
std::size_t ProportionalBytes(long pid);

// The ids of every process /proc lists now.
std::vector<long> ProcessIds();

// The files process `pid` maps now (its maps' path names, " (deleted)"
// dropped from files removed since); empty when it cannot be read.
std::vector<std::string> MappedPaths(long pid);

// The file this process runs, as /proc/self/exe names it now; empty when it
// cannot be read.
std::string OwnExecutable();

}  // namespace Interprocess
}  // namespace Tarv
