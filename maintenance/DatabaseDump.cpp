// Dumping the application's database into an SQL file and loading one back.
#include "app/AppSettings.h"
#include "maintenance/FileReplace.h"
#include "supervisor/Host.h"
#include "supervisor/Supervisor.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>

namespace {

const char databaseName[] = "ov_development";

// The password travels in the client's own environment, never on its
// command line where every user of the machine could read it. What the
// client prints goes to its log, whose last line explains a failure.
platform::SpawnOptions ClientOptions(OutputLog& log) {
    platform::SpawnOptions options;
    options.environment["MYSQL_PWD"] = appSettings.databasePassword;
    log.BeginRun(options);
    return options;
}

wxString ClientFailure(int status, const OutputLog& log) {
    const wxString line = log.LastLine();
    if (!line.empty())
        return line;
    return status < 0 ? wxString("the client ended abnormally")
                      : wxString::Format("the client ended with exit status %d", status);
}

wxString HumanSize(const wxULongLong& bytes) {
    return wxFileName::GetHumanReadableSize(bytes, "0", 1, wxSIZE_CONV_SI);
}

wxArrayString ClientCommand(const char* program) {
    wxArrayString argv;
    argv.Add(platform::ExecutableName(program));
    argv.Add("-u");
    argv.Add(appSettings.databaseUser);
    return argv;
}

} // namespace

void Supervisor::UpdateDatabasePath(const wxString& chosenPath) {
    const size_t separator = chosenPath.rfind(wxFILE_SEP_PATH);
    if (separator == wxString::npos)
        appSettings.databasePath.clear();
    else if (separator == 0)
        appSettings.databasePath = chosenPath.Left(1); // the file system's root
    else
        appSettings.databasePath = chosenPath.Left(separator);
}

void Supervisor::Dump(const wxString& path) {
    if (m_state == State::Closing || m_state == State::Closed || path.empty())
        return;
    Submit({Request::Kind::Dump, path});
}

void Supervisor::StartDump(const wxString& chosenPath) {
    m_resumeState = m_state;
    SetState(State::Dumping);
    wxString path = chosenPath;
    if (!wxFileName(path).HasExt())
        path += ".sql";
    UpdateDatabasePath(path);
    m_view.ShowBusy(wxGetTranslation("Wait, create database dump starting..."));

    auto finish = [this, path](bool succeeded, const wxString& reason) {
        DumpEnded(false, succeeded, path, reason);
        StopProgress();
        MaintenanceEnded();
    };

    // Written beside the target and moved over it only when complete, so a
    // failed dump never destroys the previous one.
    const wxString directory = StackDirectory("mysql/bin");
    wxString partial;
    // Held while the dump fills it: another manager's clean-up leaves it be.
    PartLock lock;
    {
        wxLogNull noLog;
        partial = TempPathBeside(path, &lock);
    }
    if (partial.empty()) {
        finish(false, "cannot write beside " + path);
        return;
    }
    wxArrayString argv = ClientCommand("mysqldump");
    argv.Add("--add-drop-table");
    argv.Add("--result-file=" + partial);
    argv.Add(databaseName);
    std::weak_ptr<int> operation = m_operation;
    m_partialDump = partial;
    m_command = StartCommand(argv, directory, ClientOptions(m_databaseLog),
                             [this, operation, partial, path, finish, lock](int status) {
                                 if (operation.expired())
                                     return;
                                 m_command = platform::ProcessId();
                                 m_partialDump.clear();
                                 wxLogNull noLog;
                                 // The finished dump takes the old file's place (through a link,
                                 // keeping its permissions); a failed one is thrown away.
                                 bool moved = false;
                                 if (status == 0)
                                     moved = ReplaceFileWith(partial, path);
                                 else
                                     wxRemoveFile(partial);
                                 finish(moved, status == 0 ? "cannot replace " + path
                                                           : ClientFailure(status, m_databaseLog));
                             });
    if (!m_command.IsSet()) {
        wxLogNull noLog;
        wxRemoveFile(partial);
        m_partialDump.clear();
        finish(false, "cannot start " + argv[0]);
        return;
    }
    StartProgress([this, partial] {
        wxLogNull noLog;
        const wxULongLong size = wxFileName::GetSize(partial);
        m_view.ShowProgress(wxString::Format(wxGetTranslation("%s written"),
                                             HumanSize(size == wxInvalidSize ? 0 : size)));
    });
}

void Supervisor::StopForRestore() {
    if (m_state == State::Closing || m_state == State::Closed)
        return;
    m_restartAfterRestore = ServersMeantToRun();
    Submit({Request::Kind::StopForRestore, wxString()});
}

void Supervisor::Restore(const wxString& path) {
    if (m_state == State::Closing || m_state == State::Closed)
        return;
    if (path.empty()) {
        // Given up: a stop not yet made is not made; one made stays.
        m_restartAfterRestore = false;
        DropQueuedStops();
        return;
    }
    Submit({Request::Kind::Restore, path});
}

// No instance runs under a load: those meant to run go first and come back
// after it, as do those stopped for it; ones a watchdog that gave up left
// behind just go.
void Supervisor::BeginRestore(const wxString& path) {
    const bool restart = m_restartAfterRestore || m_state == State::Running;
    m_restartAfterRestore = false;
    if (CanStop()) {
        StopServers(State::Stopping, [this, path, restart] { StartRestore(path, restart); });
        return;
    }
    StartRestore(path, restart);
}

void Supervisor::StartRestore(const wxString& path, bool restartAfter) {
    m_restartAfterRestore = false;
    m_resumeState = restartAfter ? State::Running : State::Stopped;
    SetState(State::Restoring);
    UpdateDatabasePath(path);
    m_view.ShowBusy(wxGetTranslation("Wait, load database dump starting..."));

    auto finish = [this, path, restartAfter](bool succeeded, const wxString& reason) {
        DumpEnded(true, succeeded, path, reason);
        StopProgress();
        if (restartAfter)
            StartServers(false);
        else
            MaintenanceEnded();
    };

    // The file goes in on standard input: its name never reaches the
    // client's command parser.
    if (!wxFileExists(platform::ReachablePath(path))) {
        finish(false, "cannot read " + path);
        return;
    }
    wxArrayString argv = ClientCommand("mysql");
    argv.Add(databaseName);
    platform::SpawnOptions options = ClientOptions(m_databaseLog);
    options.standardInput = path;
    std::weak_ptr<int> operation = m_operation;
    m_command = StartCommand(argv, StackDirectory("mysql/bin"), options,
                             [this, operation, finish](int status) {
                                 if (operation.expired())
                                     return;
                                 m_command = platform::ProcessId();
                                 finish(status == 0, ClientFailure(status, m_databaseLog));
                             });
    if (!m_command.IsSet()) {
        finish(false, "cannot start " + argv[0]);
        return;
    }
    wxULongLong total;
    {
        wxLogNull noLog;
        total = wxFileName::GetSize(path);
    }
    if (total == wxInvalidSize || total == 0)
        return;
    StartProgress([this, total] {
        const long long position = m_host.InputPosition(m_command);
        if (position < 0)
            return;
        const unsigned long long size = total.GetValue();
        const unsigned long long read = std::min<unsigned long long>(position, size);
        const int percent = static_cast<int>(read * 100 / size);
        m_view.ShowProgress(
            wxString::Format(wxGetTranslation("%d%% of %s read"), percent, HumanSize(total)));
    });
}

void Supervisor::DumpEnded(bool loading, bool succeeded, const wxString& path,
                           const wxString& reason) {
    m_view.ShowBusy(wxString());
    Event result;
    if (loading) {
        result = {succeeded ? Event::Kind::DumpLoaded : Event::Kind::LoadFailed,
                  succeeded ? "database dump loaded from " + path
                            : "loading database dump from " + path + " failed"};
    } else {
        result = {succeeded ? Event::Kind::DumpWritten : Event::Kind::DumpFailed,
                  succeeded ? "database dump written to " + path
                            : "database dump to " + path + " failed"};
    }
    result.file = path;
    if (!succeeded && !reason.empty()) {
        result.output = reason;
        result.text += ": " + reason;
    }
    Report(result);
    if (succeeded)
        return;
    const wxString failed = loading ? wxGetTranslation("Loading the database dump failed")
                                    : wxGetTranslation("Creating the database dump failed");
    // The client's own words, as it wrote them: the box's reader can act on them.
    m_view.ShowMessage(reason.empty() ? failed : failed + "\n\n" + reason,
                       wxOK | wxICON_ERROR | wxCENTRE);
    // The box may be hidden behind other windows; the desktop shows this.
    m_host.Notify(failed, path);
}

void Supervisor::MaintenanceEnded() {
    SetState(m_resumeState);
    RunPending();
}
