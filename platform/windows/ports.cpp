// Who holds a TCP port: the system's table of listening sockets with their
// owners, then the owner's image name.
#include "platform/Platform.h"

// winsock2.h before windows.h, and the helper API after both.
#include <winsock2.h>

#include <windows.h>

#include <iphlpapi.h>

#include <vector>

namespace platform {

namespace {

// The owner of a listener on the port in one address family's table; 0
// when none.
DWORD ListenerOwner(ULONG family, int port) {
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
        return 0;
    if (family == AF_INET) {
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port)
                return table->table[i].dwOwningPid;
    } else {
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i)
            if (ntohs(static_cast<u_short>(table->table[i].dwLocalPort)) == port)
                return table->table[i].dwOwningPid;
    }
    return 0;
}

// "nginx.exe" for C:\...\nginx.exe; empty when the process cannot be asked.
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

} // namespace

PortUser PortHolder(int port) {
    PortUser user;
    DWORD pid = ListenerOwner(AF_INET, port);
    if (pid == 0)
        pid = ListenerOwner(AF_INET6, port);
    if (pid == 0)
        return user;
    user.pid = static_cast<long>(pid);
    user.name = ImageName(pid);
    return user;
}

} // namespace platform
