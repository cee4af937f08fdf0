// Who holds a TCP port: the system's table of listening sockets with their
// owners, then the owner's image name.
#include "platform/Platform.h"

// winsock2.h before windows.h, and the helper API after both.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include "platform/windows/common.h"

#include <vector>

namespace platform {

namespace {

// Whether one address family's table has a listener on the port, and its
// owner (0 where the system does not say).
bool Listener(ULONG family, int port, DWORD* owner) {
    ULONG size = 0;
    std::vector<char> buffer;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the two calls.
    for (int attempt = 0; attempt < 3 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        buffer.resize(size);
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR)
        return false;
    if (family == AF_INET) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) {
                *owner = table->table[i].dwOwningPid;
                return true;
            }
    } else {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port) {
                *owner = table->table[i].dwOwningPid;
                return true;
            }
    }
    return false;
}

} // namespace

wxString ImageName(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return wxString();
    wchar_t path[MAX_PATH * 2];
    DWORD length = MAX_PATH * 2;
    wxString name;
    if (QueryFullProcessImageNameW(process, 0, path, &length)) {
        name = wxString(path, length);
        const size_t separator = name.find_last_of(L"\\/");
        if (separator != wxString::npos)
            name = name.Mid(separator + 1);
    }
    CloseHandle(process);
    // One line wherever it is written, as on Linux.
    for (wxUniCharRef c : name)
        if (c.GetValue() < 0x20 || c.GetValue() == 0x7f)
            c = '?';
    return name;
}

bool ListensOn(int port, DWORD* owner) {
    DWORD four = 0;
    DWORD six = 0;
    const bool onFour = Listener(AF_INET, port, &four);
    const bool onSix = Listener(AF_INET6, port, &six);
    *owner = four != 0 ? four : six;
    return onFour || onSix;
}

PortUser PortHolder(int port) {
    PortUser user;
    DWORD pid = 0;
    if (!ListensOn(port, &pid) || pid == 0)
        return user;
    user.pid = static_cast<long>(pid);
    user.name = ImageName(pid);
    return user;
}

} // namespace platform
