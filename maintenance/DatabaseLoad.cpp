// Loading an SQL file into the application's database. No instance runs
// under a load: those meant to run go first and come back after it.
#include "maintenance/Compression.h"
#include "maintenance/DatabaseClient.h"
#include "maintenance/Operations.h"
#include "supervisor/Host.h"
#include "supervisor/Instance.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/msgdlg.h>

#include <algorithm>

LoadOperation::LoadOperation(Supervisor& supervisor, const wxString& path)
    : Operation(supervisor), m_path(path) {}

wxString LoadOperation::WaitingText() const {
    return wxGetTranslation("Load waits for the current work...");
}

// Those meant to run go and come back after the load, as do those stopped
// for it; ones a watchdog that gave up left behind just go.
void LoadOperation::Begin() {
    const bool supervised = m_supervisor.Supervising();
    m_restartAfter = m_supervisor.TakeRestartAfterRestore() || supervised;
    bool anyRunning = false;
    for (int i = 0; i < Supervisor::instanceCount; ++i)
        anyRunning = anyRunning || m_supervisor.GetInstance(i).Running();
    if (!supervised && !anyRunning) {
        StartLoad();
        return;
    }
    m_state = Supervisor::State::Stopping;
    StopServers(supervised, [this] { StartLoad(); });
}

void LoadOperation::StartLoad() {
    m_state = Supervisor::State::Restoring;
    m_view.StateChanged();
    UpdateDatabasePath(m_path);
    m_view.ShowBusy(wxGetTranslation("Wait, load database dump starting..."));

    // The file goes in on standard input: its name never reaches the
    // client's command parser. A path too long for one call is shortened
    // the same way for the check and for the child.
    const wxString reachable = platform::ReachablePath(m_path);
    if (!wxFileExists(reachable)) {
        Finish(false, "cannot read " + m_path);
        return;
    }
    wxArrayString argv = ClientCommand("mysql");
    argv.Add(databaseName);
    OutputLog& log = m_supervisor.DatabaseLog();
    platform::SpawnOptions options = ClientOptions(log);
    std::weak_ptr<int> token = Token();
    if (IsCompressedDumpName(m_path)) {
        // Uncompressed on the way, into a pipe the client reads.
        m_decompressor = std::make_shared<GzipFileSource>();
        if (!m_decompressor->Open(reachable)) {
            Finish(false, "cannot read " + m_path);
            return;
        }
        // A corrupt file leaves the client waiting for the rest of a
        // statement: it is ended, and never runs half of one.
        std::weak_ptr<GzipFileSource> source = m_decompressor;
        m_decompressor->OnFailure([this, token, source, &host = m_host] {
            host.Post([this, token, source] {
                const std::shared_ptr<GzipFileSource> failed = source.lock();
                if (token.expired() || !failed || failed != m_decompressor)
                    return;
                m_inputFailure = failed->Failure();
                if (m_command.IsSet())
                    m_host.Kill(m_command);
            });
        });
        options.inputSource = m_decompressor;
    } else {
        options.standardInput = reachable;
    }
    m_command = m_supervisor.StartCommand(
        argv, m_supervisor.StackDirectory("mysql/bin"), options, [this, token, &log](int status) {
            if (token.expired())
                return;
            m_command = platform::ProcessId();
            // The file's fault, when it was one, tells more than how the
            // client ended.
            if (m_decompressor && m_inputFailure.empty())
                m_inputFailure = m_decompressor->Failure();
            m_decompressor.reset();
            const bool succeeded = status == 0 && !m_cancelled && m_inputFailure.empty();
            Finish(succeeded, m_inputFailure.empty() ? ClientFailure(status, log) : m_inputFailure);
        });
    if (!m_command.IsSet()) {
        m_decompressor.reset();
        Finish(false, "cannot start " + argv[0]);
        return;
    }
    wxULongLong total;
    {
        wxLogNull noLog;
        total = wxFileName::GetSize(reachable);
    }
    if (total == wxInvalidSize || total == 0)
        return;
    StartProgress([this, total] {
        // A compressed file is read by the manager itself.
        const long long position =
            m_decompressor ? m_decompressor->CompressedRead() : m_host.InputPosition(m_command);
        if (position < 0)
            return;
        const unsigned long long size = total.GetValue();
        const unsigned long long read = std::min<unsigned long long>(position, size);
        const int percent = static_cast<int>(read * 100 / size);
        m_view.ShowProgress(
            wxString::Format(wxGetTranslation("%d%% of %s read"), percent, HumanSize(total)));
    });
}

void LoadOperation::Finish(bool succeeded, const wxString& reason) {
    if (m_cancelled) {
        m_view.ShowBusy(wxString());
        Event cancelled{Event::Kind::LoadFailed,
                        "loading database dump from " + m_path +
                            " cancelled by the operator: the database is partly loaded"};
        cancelled.file = m_path;
        m_supervisor.Report(cancelled);
        m_view.ShowMessage(
            wxGetTranslation("The database load was cancelled; the database is partly loaded."),
            wxOK | wxICON_WARNING | wxCENTRE);
    } else {
        ReportDatabaseWork(m_supervisor, true, succeeded, m_path, reason);
    }
    StopProgress();
    if (m_restartAfter)
        m_supervisor.StartAfterLoad();
    End();
}
