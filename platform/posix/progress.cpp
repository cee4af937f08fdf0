// How far a child has got through its input, from /proc.
#include "platform/Platform.h"

#include <fstream>
#include <string>

namespace platform {

long long InputPosition(const ProcessId& process) {
    if (!ProcessAlive(process))
        return -1;
    // "pos:" is the offset of the open file behind descriptor 0.
    std::ifstream file("/proc/" + std::to_string(process.pid) + "/fdinfo/0");
    std::string key;
    long long position = -1;
    while (file >> key) {
        if (key == "pos:") {
            file >> position;
            break;
        }
        file.ignore(1 << 16, '\n');
    }
    return position;
}

} // namespace platform
