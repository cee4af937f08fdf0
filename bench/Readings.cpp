/*
 * Reads a process's figures from the text files under Linux's /proc and keeps nothing between
 * calls. Children are found by going through the processes listed there and comparing their parent
 * with the wanted pid. A process can end between two reads, so a file that cannot be opened gives
 * -1 or false and the rest is read on.
 */
#include "bench/Readings.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string ProcPath(pid_t pid, const char* name) {
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// Compares the name together with its colon, so a longer name that begins alike does not match.
// stol skips the blanks before the number and stops at the unit behind it. -1 when the file or the
// field is missing.
long StatusField(pid_t pid, const std::string& field) {
    std::ifstream status(ProcPath(pid, "status"));
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The fields of /proc/PID/stat after the command name, which may hold
// blanks and parentheses: state is [0], parent [1], utime [11], stime [12].
bool StatFields(pid_t pid, std::string fields[13]) {
    std::ifstream stat(ProcPath(pid, "stat"));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last parenthesis ends the name: in "12 (a) b) S 1" the fields begin at S.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(text.substr(close + 1));
    for (int i = 0; i < 13; ++i)
        if (!(rest >> fields[i]))
            return false;
    return true;
}

long CountEntries(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir)
        return -1;
    long count = 0;
    // Leaves out . and .., which readdir lists too.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

} // namespace

ProcessReadings ReadProcess(pid_t pid) {
    ProcessReadings readings;
    readings.rssKb = StatusField(pid, "VmRSS");
    readings.threads = StatusField(pid, "Threads");
    // The directory being read holds a descriptor of its own.
    readings.descriptors = CountEntries(ProcPath(pid, "fd")) - (pid == getpid() ? 1 : 0);
    DIR* proc = opendir("/proc");
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        // A name that is not a number gives 0 and is passed over by the next test.
        const pid_t other = static_cast<pid_t>(std::atol(entry->d_name));
        std::string fields[13];
        // The order matters: fields[1] is converted after StatFields has filled it, and a process
        // that ended since it was listed fails there.
        if (other <= 0 || !StatFields(other, fields) || std::stol(fields[1]) != pid)
            continue;
        ++readings.children;
        if (fields[0] == "Z")
            ++readings.zombies;
    }
    if (proc)
        closedir(proc);
    return readings;
}

double CpuSeconds(pid_t pid) {
    std::string fields[13];
    if (!StatFields(pid, fields))
        return -1;
    // Clock ticks to seconds: 250 ticks at 100 a second are 2.5.
    return double(std::stoll(fields[11]) + std::stoll(fields[12])) / sysconf(_SC_CLK_TCK);
}
