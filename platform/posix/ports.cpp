// Who holds a TCP port, from /proc: the listening socket's inode in the
// kernel's socket tables, then the process whose descriptors hold it.
#include "platform/Platform.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace platform {

namespace {

const char listening[] = "0A";

// Inodes of the sockets listening on the port, from one table.
void ListeningInodes(const char* table, int port, std::set<std::string>& inodes) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line); // the heading
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != listening || inode == "0")
            continue;
        if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
            inodes.insert(inode);
    }
}

// The name as the process set it, which may hold anything but NUL: control
// characters (line ends among them) become '?', so that it is one line
// wherever it is written.
std::string ProgramName(const std::string& pid) {
    std::ifstream file("/proc/" + pid + "/comm");
    std::string name((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!name.empty() && name.back() == '\n')
        name.pop_back(); // the system's own line end
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return name;
}

// Whether one of the process's descriptors is one of the sockets.
bool HoldsSocket(const std::string& pid, const std::set<std::string>& links) {
    const std::string directory = "/proc/" + pid + "/fd";
    DIR* fds = opendir(directory.c_str());
    if (!fds)
        return false; // gone, or not ours to look into
    bool holds = false;
    while (const dirent* entry = readdir(fds)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const std::string path = directory + "/" + entry->d_name;
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        if (links.count(std::string(target, static_cast<size_t>(length)))) {
            holds = true;
            break;
        }
    }
    closedir(fds);
    return holds;
}

} // namespace

PortUser PortHolder(int port) {
    std::set<std::string> inodes;
    ListeningInodes("/proc/net/tcp", port, inodes);
    ListeningInodes("/proc/net/tcp6", port, inodes);
    PortUser user;
    if (inodes.empty())
        return user;
    std::set<std::string> links;
    for (const std::string& inode : inodes)
        links.insert("socket:[" + inode + "]");
    DIR* processes = opendir("/proc");
    if (!processes)
        return user;
    while (const dirent* entry = readdir(processes)) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (HoldsSocket(pid, links)) {
            user.pid = std::atol(pid.c_str());
            user.name = wxString(ProgramName(pid).c_str(), *wxConvFileName);
            break;
        }
    }
    closedir(processes);
    return user;
}

} // namespace platform
