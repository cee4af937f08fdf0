// A private MariaDB server for the tests: its own data directory and socket
// in a temporary folder, no networking, ended by its process id.
#pragma once

#include "support/TestSupport.h"

#include <wx/string.h>

#include <map>

class MariaDb {
public:
    // The application's account; its password is made up per run and must
    // never reach the test output.
    static const char user[];
    static const char database[];

    MariaDb();
    ~MariaDb();
    MariaDb(const MariaDb&) = delete;
    MariaDb& operator=(const MariaDb&) = delete;

    // Installs a data directory, starts the server, waits until it answers,
    // creates the database with its table and the user. On failure, error
    // says why (never with the password).
    bool Start(wxString* error);
    // SIGTERM to the server's own id, then waits for it to end.
    void Stop();
    bool Running() const { return m_pid > 0; }

    const wxString& Password() const { return m_password; }
    const wxString& Socket() const { return m_socket; }

    // Points every client this process starts from now on at this server;
    // the previous environment comes back at Stop.
    void ExportClientEnvironment();

    // Runs SQL as the server's root (socket login, no default database).
    // Output is the client's batch form: one line per row, fields split by
    // tabs. The error is the client's message.
    bool Sql(const wxString& sql, wxString* output = nullptr, wxString* error = nullptr);

    // Starts SQL as the server's root in a client of its own and returns
    // at once: the client's process id, 0 when it could not start.
    long SqlInBackground(const wxString& sql);
    // The exit status of a client SqlInBackground started, once it ends;
    // -1 when it does not end within timeoutMs (it is then killed).
    int WaitSql(long pid, int timeoutMs = 60000);

    // The rows of the test table, "id<TAB>name" lines in id order.
    wxString Rows();
    // Puts the test table back to its initial rows.
    bool ResetRows();
    static wxString InitialRows();

private:
    void RestoreClientEnvironment();

    TempDir m_dir;
    wxString m_socket;
    wxString m_password;
    long m_pid = 0;
    int m_backgroundRuns = 0;
    std::map<wxString, std::pair<bool, wxString>> m_savedEnvironment;
};
