/*
 * Spawns programs directly with posix_spawn and follows them by process id. CommandOutput runs one
 * to its end and collects its output; ManagerProcess prepares environment, directory and error
 * stream, then starts the binary and leaves it running. Its windows are seen from outside by way
 * of xdotool, and its exit is collected in Exited, on which the waits rely. The destructor kills
 * what still runs.
 */
#include "support/ManagerProcess.h"

#include "support/TestSupport.h"

#include <wx/time.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

wxString CommandOutput(const std::vector<std::string>& args, int* status) {
    // argv wants writable strings, and copy must outlive the spawn because argv only points into
    // it.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0)
        return wxString();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    // read reports the end only when no write end is open, so the parent's goes first. The output
    // is drained before waitpid, since a child blocked on a full pipe would never exit.
    close(fds[1]);

    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int waitStatus = -1;
    if (started)
        waitpid(pid, &waitStatus, 0);
    // -1 stands for a program that did not start or that a signal ended.
    if (status)
        *status = started && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    return wxString::FromUTF8(out.c_str());
}

ManagerProcess::ManagerProcess(const wxString& binary, const wxString& startupDir,
                               const wxString& home, const std::vector<std::string>& args,
                               const std::vector<std::string>& extraEnvironment,
                               const wxString& errorOutput) {
    // The system's language is English whatever the machine says, so a
    // language name not in the table gives a known result. The lock lies in
    // the private HOME unless the test names another place. No session bus
    // unless the test gives one.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "HOME" && name != "LANG" && name != "LANGUAGE" && name.rfind("LC_", 0) != 0 &&
            name != "XDG_RUNTIME_DIR" && name != "TMPDIR" && name != "DBUS_SESSION_BUS_ADDRESS")
            env.push_back(entry);
    }
    env.push_back("HOME=" + std::string(home.utf8_str()));
    env.push_back("LANG=C.UTF-8");
    env.push_back("NO_AT_BRIDGE=1");
    // An extra "NAME=value" replaces what is there; a bare "NAME" removes it.
    for (const std::string& extra : extraEnvironment) {
        const std::string name = extra.substr(0, extra.find('='));
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& entry) {
                                     return entry.substr(0, entry.find('=')) == name;
                                 }),
                  env.end());
        if (extra.find('=') != std::string::npos)
            env.push_back(extra);
    }
    // Taken only now that env is complete, as adding or erasing entries could move the strings.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string path(binary.utf8_str());
    std::vector<std::string> argStrings = args;
    std::vector<char*> argv{path.data()};
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reached one name at a time: a start-up directory may lie deeper than
    // one path can name.
    const int startupFd = OpenDirectory(startupDir);
    posix_spawn_file_actions_addfchdir_np(&actions, startupFd);
    if (!errorOutput.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorOutput.utf8_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The directory change comes before the program is loaded, so a relative binary path would
    // count from startupDir.
    if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    if (startupFd >= 0)
        close(startupFd);
}

ManagerProcess::~ManagerProcess() {
    // Exited comes first: it collects a child that has already ended, whose id must not be
    // signalled any more.
    if (m_pid > 0 && !Exited()) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

wxArrayString ManagerProcess::Windows() const {
    // Trimming the last line end matters: wxSplit would make an empty name of it, and
    // AloneAfterStartup would count one window too many.
    return wxSplit(
        CommandOutput({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(m_pid)})
            .Trim(),
        '\n', 0);
}

wxString ManagerProcess::WaitForTitle(int timeoutMs) {
    wxString title;
    WaitFor(
        [&] {
            for (const wxString& window : Windows()) {
                title = CommandOutput({"xdotool", "getwindowname", std::string(window.utf8_str())});
                title.Trim();
                if (!title.empty())
                    return true;
            }
            // A process that has ended ends the wait too, with title empty.
            return Exited();
        },
        timeoutMs);
    return title;
}

bool ManagerProcess::AloneAfterStartup() {
    const wxLongLong end = wxGetLocalTimeMillis() + 20000;
    wxLongLong aloneSince = -1;
    while (wxGetLocalTimeMillis() < end && !Exited()) {
        const wxLongLong now = wxGetLocalTimeMillis();
        // Any other count, none included, starts the two seconds afresh: alone from 3000, a box at
        // 4500 and alone again from 5000 gives true at about 7000.
        if (Windows().size() != 1)
            aloneSince = -1;
        else if (aloneSince < 0)
            aloneSince = now;
        else if (now - aloneSince >= 2000)
            return true;
        Pump(100);
    }
    return false;
}

bool ManagerProcess::Exited() {
    // waitpid gives a child's status only once, so it is kept in m_status and m_exited stops
    // further calls. With m_pid 0 the call would ask about other children.
    if (!m_exited && m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
        m_exited = true;
    return m_exited;
}

int ManagerProcess::WaitForExit(int timeoutMs) {
    if (!WaitFor([&] { return Exited(); }, timeoutMs))
        return -1;
    // An end by signal is reported as a shell does it: SIGKILL, 9, gives 137.
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
}

int ManagerProcess::Terminate() {
    // Needs a started process: id 0 would address the caller's own process group.
    kill(m_pid, SIGTERM);
    return WaitForExit();
}

void ManagerProcess::Signal(int signal) {
    kill(m_pid, signal);
}
