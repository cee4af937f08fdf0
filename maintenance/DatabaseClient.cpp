/*
 * Builds the command line and environment for the database clients, and turns the way they end
 * into a message. A dump or load takes ClientCommand and ClientOptions, adds its own arguments and
 * redirections, starts the client, and passes the outcome to ReportDatabaseWork, with
 * ClientFailure supplying the reason where the client itself failed.
 */
#include "maintenance/DatabaseClient.h"

#include "app/AppSettings.h"
#include "maintenance/Operations.h"
#include "supervisor/Host.h"
#include "supervisor/OutputLog.h"
#include "supervisor/Supervisor.h"

#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/msgdlg.h>

const char databaseName[] = "ov_development";

wxArrayString ClientCommand(const char* program) {
    wxArrayString argv;
    argv.Add(platform::ExecutableName(program));
    argv.Add("-u");
    argv.Add(appSettings.databaseUser);
    return argv;
}

platform::SpawnOptions ClientOptions(OutputLog& log) {
    platform::SpawnOptions options;
    options.environment["MYSQL_PWD"] = appSettings.databasePassword;
    log.BeginRun(options);
    return options;
}

// Gives a text even for status 0, so the result says nothing about success. Without output, status
// 2 gives "the client ended with exit status 2"; a negative status has no exit code to show.
wxString ClientFailure(int status, const OutputLog& log) {
    const wxString line = log.LastLine();
    if (!line.empty())
        return line;
    return status < 0 ? wxString("the client ended abnormally")
                      : wxString::Format("the client ended with exit status %d", status);
}

// Uses powers of 1000 and one decimal, so 1500000 bytes show as "1.5 MB"; zero shows as "0".
wxString HumanSize(const wxULongLong& bytes) {
    return wxFileName::GetHumanReadableSize(bytes, "0", 1, wxSIZE_CONV_SI);
}

// With "/" as separator, "/srv/a.sql" gives "/srv", "/a.sql" keeps "/", and a bare "a.sql" clears
// the setting.
void UpdateDatabasePath(const wxString& chosenPath) {
    const size_t separator = chosenPath.rfind(wxFILE_SEP_PATH);
    if (separator == wxString::npos)
        appSettings.databasePath.clear();
    else if (separator == 0)
        appSettings.databasePath = chosenPath.Left(1); // the file system's root
    else
        appSettings.databasePath = chosenPath.Left(separator);
}

wxString ReportDatabaseWork(Supervisor& supervisor, bool loading, bool succeeded,
                            const wxString& path, const wxString& reason, bool byControlCommand) {
    SupervisorView& view = supervisor.View();
    view.ShowBusy(wxString());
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
    // Callers may pass a reason along with a success, so it counts only when succeeded is false.
    // It is added before the control command's note: "... failed: reason (asked by the control
    // command)".
    if (!succeeded && !reason.empty()) {
        result.output = reason;
        result.text += ": " + reason;
    }
    if (byControlCommand) {
        result.text += " (asked by the control command)";
        result.byControlCommand = true;
    }
    supervisor.Report(result);
    // A success ends here, with the event reported but no box or desktop notice.
    if (succeeded)
        return wxString();
    const wxString failed = loading ? wxGetTranslation("Loading the database dump failed")
                                    : wxGetTranslation("Creating the database dump failed");
    // The client's own words, as it wrote them: the box's reader can act on them.
    const wxString message = reason.empty() ? failed : failed + "\n\n" + reason;
    // The control command's work waits for no one at the window: the
    // command hears the failure, and the line under the status shows it.
    if (!byControlCommand)
        view.ShowMessage(message, wxOK | wxICON_ERROR | wxCENTRE);
    // The box may be hidden behind other windows; the desktop shows this.
    supervisor.GetHost().Notify(failed, path);
    return message;
}
