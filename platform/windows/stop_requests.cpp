// Asking processes to end on Windows: a Ctrl+C event on each console they
// use, which a console server takes as its cue to shut down, and a close
// request to each of their top-level windows, as a GUI program's close
// button would send. Nothing is ended here: Kill does that after a grace.
#include "platform/Platform.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "platform/windows/common.h"

namespace platform {

namespace {

// A Ctrl+C raised on a console reaches every process attached to it, the
// manager too while it borrows that console, on a thread of its own and
// possibly after the manager has left again: each raised one is counted
// and its copy swallowed. (wine does not always hand the copy over.)
std::atomic<int> ownEventsInFlight{0};

BOOL WINAPI SwallowOwnEvent(DWORD event) {
    return event == CTRL_C_EVENT && TakeOwnControlEvent();
}

// Without the handler the copy would end the manager: no handler, no event.
bool ReadyForOwnEvents() {
    static bool ready = false;
    if (!ready)
        ready = SetConsoleCtrlHandler(SwallowOwnEvent, TRUE);
    return ready;
}

// Membership answers, one system call per process however many windows
// or consoles it has.
class Members {
public:
    explicit Members(std::function<bool(DWORD)> belongs) : m_belongs(std::move(belongs)) {}
    bool Has(DWORD pid) {
        const auto known = m_known.find(pid);
        if (known != m_known.end())
            return known->second;
        return m_known[pid] = m_belongs(pid);
    }

private:
    std::function<bool(DWORD)> m_belongs;
    std::map<DWORD, bool> m_known;
};

// Borrows each console of the processes in turn and raises Ctrl+C there,
// once per console, and only where every process on it is a member: the
// event reaches all of them. Hands back the consoles' windows.
std::set<HWND> RaiseConsoleEvents(const std::vector<DWORD>& pids, Members& members) {
    std::set<HWND> consoleWindows;
    // A process has one console at most: a manager holding its own (a
    // console program, not the GUI manager) would have to give it up.
    if (GetConsoleCP() != 0 || !ReadyForOwnEvents())
        return consoleWindows;
    // A console program started off a terminal under wine holds a console
    // handle with no console behind it, which refuses any other.
    FreeConsole();
    // Attaching points the standard handles at the borrowed console, and
    // leaving it closes those: they are put back.
    const DWORD streams[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    HANDLE saved[3];
    for (int index = 0; index < 3; ++index)
        saved[index] = GetStdHandle(streams[index]);
    std::set<DWORD> reached;
    for (DWORD pid : pids) {
        // No console (a GUI program), gone, or on a console already reached.
        if (reached.count(pid) || !AttachConsole(pid))
            continue;
        reached.insert(pid);
        const DWORD self = GetCurrentProcessId();
        std::vector<DWORD> attached(64);
        DWORD count = GetConsoleProcessList(attached.data(), static_cast<DWORD>(attached.size()));
        if (count > attached.size()) {
            attached.resize(count + 16);
            count = GetConsoleProcessList(attached.data(), static_cast<DWORD>(attached.size()));
        }
        attached.resize(count <= attached.size() ? count : 0);
        bool ours = true;
        for (DWORD other : attached) {
            reached.insert(other);
            if (other != self && !members.Has(other))
                ours = false;
        }
        if (ours) {
            ++ownEventsInFlight;
            if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
                TakeOwnControlEvent();
        }
        if (HWND window = GetConsoleWindow())
            consoleWindows.insert(window);
        FreeConsole();
    }
    for (int index = 0; index < 3; ++index)
        SetStdHandle(streams[index], saved[index]);
    return consoleWindows;
}

struct WindowSearch {
    Members* members;
    const std::set<HWND>* skipped;
};

BOOL CALLBACK AskWindowToClose(HWND window, LPARAM context) {
    const auto* search = reinterpret_cast<WindowSearch*>(context);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // Owned windows go with their owner. A console window is the console
    // host's: closing it ends everyone on that console without a grace.
    wchar_t className[64] = L"";
    GetClassNameW(window, className, 64);
    if (pid == 0 || GetWindow(window, GW_OWNER) || search->skipped->count(window) ||
        wcscmp(className, L"ConsoleWindowClass") == 0 || !search->members->Has(pid))
        return TRUE;
    PostMessageW(window, WM_CLOSE, 0, 0);
    return TRUE;
}

} // namespace

bool TakeOwnControlEvent() {
    int expected = ownEventsInFlight.load();
    while (expected > 0)
        if (ownEventsInFlight.compare_exchange_weak(expected, expected - 1))
            return true;
    return false;
}

void AskToEnd(const std::vector<DWORD>& pids, std::function<bool(DWORD)> belongs) {
    Members members(std::move(belongs));
    const std::set<HWND> consoleWindows = RaiseConsoleEvents(pids, members);
    WindowSearch search{&members, &consoleWindows};
    EnumWindows(AskWindowToClose, reinterpret_cast<LPARAM>(&search));
}

} // namespace platform
