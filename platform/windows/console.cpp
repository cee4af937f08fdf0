// The control command's console on Windows. The window program has no
// console: it writes into its caller's, when there is one. The console
// companion (orvand-protocol-server.com) is what cmd.exe and PowerShell
// wait for; without a command word it hands over to the window program.
#include <wx/string.h>

#include "platform/Platform.h"
#include "platform/windows/common.h"

#include <cstdio>

namespace platform {

void UseCallerConsole() {
    if (GetConsoleWindow() || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    FILE* ignored = nullptr;
    freopen_s(&ignored, "CONOUT$", "w", stdout);
    freopen_s(&ignored, "CONOUT$", "w", stderr);
}

int StartWindowProgramBeside(int, char**) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0)
            return 1;
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t dot = path.find_last_of(L'.');
    if (dot == std::wstring::npos)
        return 1;
    path = path.substr(0, dot) + L".exe";
    // The arguments as this program got them, after its own name.
    std::wstring commandLine = L"\"" + path + L"\"";
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments) {
        const wxArrayString rest = [&] {
            wxArrayString list;
            for (int i = 1; i < count; ++i)
                list.Add(arguments[i]);
            return list;
        }();
        LocalFree(arguments);
        for (const wxString& argument : rest) {
            std::wstring quoted = L" \"";
            for (wchar_t c : Wide(argument)) {
                if (c == L'"')
                    quoted += L'\\';
                quoted += c;
            }
            commandLine += quoted + L"\"";
        }
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return 1;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}

} // namespace platform
