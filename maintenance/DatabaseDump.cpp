// Dumping the application's database into an SQL file.
#include "maintenance/DatabaseClient.h"
#include "maintenance/Operations.h"
#include "platform/FileReplace.h"
#include "supervisor/Host.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>

DumpOperation::DumpOperation(Supervisor& supervisor, const wxString& chosenPath)
    : Operation(supervisor), m_path(chosenPath) {
    if (!wxFileName(m_path).HasExt())
        m_path += ".sql";
}

wxString DumpOperation::WaitingText() const {
    return wxGetTranslation("Dump waits for the current work...");
}

void DumpOperation::Begin() {
    UpdateDatabasePath(m_path);
    m_view.ShowBusy(wxGetTranslation("Wait, create database dump starting..."));

    // Written beside the target and moved over it only when complete, so a
    // failed dump never destroys the previous one.
    const wxString directory = m_supervisor.StackDirectory("mysql/bin");
    // Held while the dump fills it: another manager's clean-up leaves it be.
    PartLock lock;
    {
        wxLogNull noLog;
        m_part = TempPathBeside(m_path, &lock);
    }
    if (m_part.empty()) {
        Finish(false, "cannot write beside " + m_path);
        return;
    }
    wxArrayString argv = ClientCommand("mysqldump");
    argv.Add("--add-drop-table");
    argv.Add("--result-file=" + m_part);
    argv.Add(databaseName);
    OutputLog& log = m_supervisor.DatabaseLog();
    std::weak_ptr<int> token = Token();
    m_command = m_supervisor.StartCommand(
        argv, directory, ClientOptions(log), [this, token, lock, &log](int status) {
            if (token.expired())
                return;
            m_command = platform::ProcessId();
            wxLogNull noLog;
            if (m_cancelled) {
                RemovePart();
                Finish(false, "cancelled by the operator");
                return;
            }
            // The finished dump takes the old file's place (through a link,
            // keeping its permissions); a failed one is thrown away.
            bool moved = false;
            if (status == 0)
                moved = ReplaceFileWith(m_part, m_path);
            else
                RemovePart();
            m_part.clear();
            Finish(moved, status == 0 ? "cannot replace " + m_path : ClientFailure(status, log));
        });
    if (!m_command.IsSet()) {
        RemovePart();
        Finish(false, "cannot start " + argv[0]);
        return;
    }
    StartProgress([this] {
        wxLogNull noLog;
        const wxULongLong size = wxFileName::GetSize(m_part);
        m_view.ShowProgress(wxString::Format(wxGetTranslation("%s written"),
                                             HumanSize(size == wxInvalidSize ? 0 : size)));
    });
}

void DumpOperation::RemovePart() {
    if (m_part.empty())
        return;
    wxLogNull noLog;
    wxRemoveFile(m_part);
    m_part.clear();
}

// A half-written dump is not kept.
void DumpOperation::Drop() {
    Operation::Drop();
    RemovePart();
}

void DumpOperation::Finish(bool succeeded, const wxString& reason) {
    if (m_cancelled) {
        // The operator knows: the journal and the event log keep it.
        m_view.ShowBusy(wxString());
        Event cancelled{Event::Kind::DumpFailed,
                        "database dump to " + m_path + " failed: " + reason};
        cancelled.file = m_path;
        cancelled.output = reason;
        m_supervisor.Report(Asked(cancelled));
        SetFailure(cancelled.text);
    } else {
        SetFailure(ReportDatabaseWork(m_supervisor, false, succeeded, m_path, reason,
                                      AskedByControlCommand()));
    }
    End();
}
