// The maintenance operations: a dump of the database, a load of one, and
// the application's statistics job. Each runs one command of the stack,
// shows how far it has got, and can be ended before its time.
#pragma once

#include "supervisor/Operation.h"

#include <wx/filename.h>

class Alarm;
class GzipFileSink;
class GzipFileSource;

class DumpOperation : public Operation {
public:
    DumpOperation(Supervisor& supervisor, const wxString& chosenPath);
    void Begin() override;
    void Drop() override;
    Supervisor::State State() const override { return Supervisor::State::Dumping; }
    wxString WaitingText() const override;
    bool Running() const { return m_command.IsSet(); }

private:
    void Finish(bool succeeded, const wxString& reason);
    void RemovePart();

    wxString m_path;
    // Written beside the target and moved over it only when complete.
    wxString m_part;
    // Fills the part file of a compressed dump.
    std::shared_ptr<GzipFileSink> m_compressor;
};

class LoadOperation : public Operation {
public:
    LoadOperation(Supervisor& supervisor, const wxString& path);
    void Begin() override;
    Supervisor::State State() const override { return m_state; }
    wxString WaitingText() const override;
    bool ServersMeantToRun(bool) const override { return m_restartAfter; }
    // The operator's Stop came: the servers stay down after the load.
    void KeepServersDown() { m_restartAfter = false; }
    bool Running() const { return m_command.IsSet(); }

private:
    void StartLoad();
    void Finish(bool succeeded, const wxString& reason);

    wxString m_path;
    // Feeds the client a compressed dump; why it could not, once it fails.
    std::shared_ptr<GzipFileSource> m_decompressor;
    wxString m_inputFailure;
    Supervisor::State m_state = Supervisor::State::Restoring;
    bool m_restartAfter = false;
};

class StatisticsOperation : public Operation {
public:
    explicit StatisticsOperation(Supervisor& supervisor);
    ~StatisticsOperation() override;
    void Begin() override;
    void Drop() override;
    Supervisor::State State() const override { return Supervisor::State::GeneratingStatistics; }

private:
    void Finish(const wxString& failure);
    void OnTimeLimit();
    void ShowAge();

    long long m_startedMs = 0;
    bool m_timedOut = false;
    std::unique_ptr<Alarm> m_limit;
};

// Where the next file chooser opens: the chosen file's folder.
void UpdateDatabasePath(const wxString& chosenPath);
