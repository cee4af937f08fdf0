// Dumping the application's database into an SQL file.
#include "maintenance/Compression.h"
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
    // InnoDB tables are read from one snapshot: the application's writes
    // never wait for the dump.
    argv.Add("--single-transaction");
    OutputLog& log = m_supervisor.DatabaseLog();
    platform::SpawnOptions options = ClientOptions(log);
    if (IsCompressedDumpName(m_path)) {
        // The client's output comes through a pipe and is compressed as it
        // comes; its messages still go to the log.
        m_compressor = std::make_shared<GzipFileSink>();
        if (!m_compressor->Open(platform::ReachablePath(m_part))) {
            const wxString failure = m_compressor->Failure();
            RemovePart();
            Finish(false, failure);
            return;
        }
        options.standardOutputSink = m_compressor;
    } else {
        argv.Add("--result-file=" + m_part);
    }
    argv.Add(databaseName);
    std::weak_ptr<int> token = Token();
    m_command =
        m_supervisor.StartCommand(argv, directory, options, [this, token, lock, &log](int status) {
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
            wxString failure = status == 0 ? wxString() : ClientFailure(status, log);
            if (status == 0 && m_compressor && !m_compressor->Finish())
                failure = m_compressor->Failure();
            m_compressor.reset();
            bool moved = false;
            if (failure.empty()) {
                moved = ReplaceFileWith(m_part, m_path);
                failure = "cannot replace " + m_path;
            } else {
                RemovePart();
            }
            m_part.clear();
            Finish(moved, failure);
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
    // Closed first: an open file cannot be removed everywhere.
    if (m_compressor)
        m_compressor->Abandon();
    m_compressor.reset();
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
