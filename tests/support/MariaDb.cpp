/*
 * Runs a MariaDB server of the test's own out of a temporary directory, reached by a Unix socket
 * only. Start installs the data directory, launches the server, waits for its socket and then sets
 * up database, account and rows through the command-line client; the queries need that server
 * running. The external programs go through Spawn and are awaited with WaitExit, their output
 * landing in files under m_dir. Stop ends the server and puts the exported client variables back.
 */
#include "support/MariaDb.h"

#include "platform/Platform.h"

#include <wx/filename.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

const char MariaDb::user[] = "ovuser";
const char MariaDb::database[] = "ov_development";

namespace {

// Spawn searches no PATH, so the full path is worked out here. If nothing is found the usual path
// is still returned, and it is the start of the program that fails.
wxString Locate(const wxString& program, const wxString& usualDirectory) {
    wxString path;
    wxGetEnv("PATH", &path);
    const wxString found = platform::FindProgram(program, usualDirectory, path);
    return found.empty() ? usualDirectory + "/" + program : found;
}

// Starts argv with its standard streams on files (stdin empty: /dev/null).
pid_t Spawn(const std::vector<wxString>& argv, const wxString& in, const wxString& out) {
    std::vector<std::string> args;
    for (const wxString& arg : argv)
        args.emplace_back(arg.utf8_str().data());
    std::vector<char*> pointers;
    for (std::string& arg : args)
        pointers.push_back(&arg[0]);
    pointers.push_back(nullptr);

    const std::string input = in.empty() ? std::string("/dev/null") : in.utf8_str().data();
    const std::string output = out.utf8_str().data();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Comes after the open of 1, so that errors land in the same file and share its offset instead
    // of overwriting the output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int error = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : 0;
}

// Exit status, or -1 when it did not exit normally or within the time.
int WaitExit(pid_t pid, int timeoutMs) {
    const wxLongLong end = wxGetLocalTimeMillis() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 && errno != EINTR)
            return -1;
        // The process is left running and uncollected; stopping it is up to the caller.
        if (wxGetLocalTimeMillis() >= end)
            return -1;
        wxMilliSleep(10);
    }
}

// The socket file can be there before the server listens, so only a connect that succeeds counts.
bool SocketAnswers(const wxString& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string native = path.utf8_str().data();
    // The array starts zeroed and its last byte is left over to end the path, which has to fit in
    // the rest.
    native.copy(address.sun_path, sizeof(address.sun_path) - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

wxString Tail(const wxString& text, size_t chars = 2000) {
    return text.length() > chars ? text.Right(chars) : text;
}

// Blanks, quotes and shell characters, so that any quoting of the password
// on its way to the client would break the login.
wxString MakePassword() {
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device seed;
    std::mt19937 random(seed());
    // Both bounds are included, and sizeof counts the terminating zero: for "abc" it is 4, and the
    // picks run from 0 to 2.
    std::uniform_int_distribution<size_t> pick(0, sizeof(letters) - 2);
    wxString password = "p w'\"$;";
    for (int i = 0; i < 12; ++i)
        password += letters[pick(random)];
    return password;
}

wxString SqlString(const wxString& text) {
    wxString quoted = text;
    // Backslashes go first, or those put before the quotes would be doubled too: a'b becomes
    // 'a\'b'.
    quoted.Replace("\\", "\\\\");
    quoted.Replace("'", "\\'");
    return "'" + quoted + "'";
}

// Rows deleted from the grant table directly take effect only with FLUSH PRIVILEGES.
const char setupSql[] =
    // Anonymous accounts would let a wrong password in through ''@localhost.
    "DELETE FROM mysql.global_priv WHERE User = '';\n"
    "FLUSH PRIVILEGES;\n"
    "CREATE DATABASE ov_development CHARACTER SET utf8mb4;\n"
    "CREATE TABLE ov_development.notes (id INT PRIMARY KEY, body VARCHAR(200))"
    " CHARACTER SET utf8mb4;\n";

} // namespace

MariaDb::MariaDb() : m_password(MakePassword()) {}

MariaDb::~MariaDb() {
    Stop();
}

bool MariaDb::Start(wxString* error) {
    wxString ignored;
    wxString& why = error ? *error : ignored;
    const wxString data = m_dir / "data";
    m_socket = m_dir / "mysqld.sock";

    // Socket authentication lets the system's root in as the database's root without a password,
    // which Sql and SqlInBackground build on. MariaDB programs accept --no-defaults only as the
    // first option.
    const pid_t install =
        Spawn({Locate("mariadb-install-db", "/usr/bin"), "--no-defaults", "--datadir=" + data,
               "--user=root", "--skip-test-db", "--auth-root-authentication-method=socket"},
              wxString(), m_dir / "install.log");
    if (install == 0 || WaitExit(install, 120000) != 0) {
        why = "mariadb-install-db failed: " + Tail(ReadFile(m_dir / "install.log"));
        return false;
    }

    m_pid = Spawn({Locate("mariadbd", "/usr/sbin"), "--no-defaults", "--datadir=" + data,
                   "--socket=" + m_socket, "--skip-networking", "--user=root",
                   "--pid-file=" + (m_dir / "mariadbd.pid"), "--innodb-buffer-pool-size=16M"},
                  wxString(), m_dir / "server.log");
    if (m_pid == 0) {
        why = "mariadbd could not be started";
        return false;
    }
    const wxLongLong end = wxGetLocalTimeMillis() + 60000;
    // A server that dies during its start ends the wait at once, with the end of its log as the
    // reason.
    while (!SocketAnswers(m_socket)) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid || wxGetLocalTimeMillis() >= end) {
            why = "mariadbd did not come up: " + Tail(ReadFile(m_dir / "server.log"));
            Stop();
            return false;
        }
        wxMilliSleep(10);
    }

    wxString sqlError;
    const wxString sql =
        setupSql + wxString::Format("CREATE USER '%s'@'localhost' IDENTIFIED BY ", user) +
        SqlString(m_password) +
        wxString::Format(";\nGRANT ALL ON %s.* TO '%s'@'localhost';\n", database, user);
    if (!Sql(sql, nullptr, &sqlError) || !ResetRows()) {
        // The client's error can quote the statement: keep the password out.
        sqlError.Replace(m_password, "***");
        why = "setting up the database failed: " + sqlError;
        Stop();
        return false;
    }
    return true;
}

void MariaDb::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // -1 is ambiguous: out of time, or ended by a signal. A further waitpid gives 0 only for a
        // child still running, and only that one is killed.
        if (WaitExit(m_pid, 60000) == -1 && waitpid(m_pid, nullptr, WNOHANG) == 0) {
            kill(m_pid, SIGKILL);
            WaitExit(m_pid, 10000);
        }
        // With m_pid 0 a repeated Stop, such as the destructor's, signals nobody.
        m_pid = 0;
    }
    RestoreClientEnvironment();
}

void MariaDb::ExportClientEnvironment() {
    // The system's option files name the system socket, and option files
    // win over MYSQL_UNIX_PORT; MYSQL_HOME/my.cnf is read after them.
    const wxString home = m_dir / "client";
    WriteFile(home + "/my.cnf", "[client-server]\nsocket=" + m_socket + "\n");
    const std::map<wxString, wxString> values = {{"MYSQL_HOME", home},
                                                 {"MYSQL_UNIX_PORT", m_socket}};
    for (const auto& value : values) {
        // Only the first export saves: a second one would take the values set here for the
        // original ones. The flag keeps a variable that was unset apart from an empty one.
        if (!m_savedEnvironment.count(value.first)) {
            wxString previous;
            const bool had = wxGetEnv(value.first, &previous);
            m_savedEnvironment[value.first] = {had, previous};
        }
        wxSetEnv(value.first, value.second);
    }
}

void MariaDb::RestoreClientEnvironment() {
    for (const auto& saved : m_savedEnvironment) {
        if (saved.second.first)
            wxSetEnv(saved.first, saved.second.second);
        else
            wxUnsetEnv(saved.first);
    }
    m_savedEnvironment.clear();
}

long MariaDb::SqlInBackground(const wxString& sql) {
    // Runs may overlap, so each gets files of its own: the first background-1.sql and
    // background-1.sql.out. The caller hands the returned id to WaitSql, which collects the
    // process.
    const wxString input = m_dir / wxString::Format("background-%d.sql", ++m_backgroundRuns);
    WriteFile(input, sql);
    return Spawn({Locate("mariadb", "/usr/bin"), "--no-defaults", "--socket=" + m_socket, "-u",
                  "root", "--batch"},
                 input, input + ".out");
}

int MariaDb::WaitSql(long pid, int timeoutMs) {
    const int status = WaitExit(static_cast<pid_t>(pid), timeoutMs);
    if (status == -1 && waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == 0) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        WaitExit(static_cast<pid_t>(pid), 10000);
    }
    // Still -1 when the client had to be killed.
    return status;
}

// The file names are fixed, so calls must not overlap. Output and errors share one file, and the
// exit status decides which of the two strings it fills.
bool MariaDb::Sql(const wxString& sql, wxString* output, wxString* error) {
    const wxString input = m_dir / "query.sql";
    const wxString result = m_dir / "query.out";
    {
        // It may carry the password: readable by this user only.
        const int fd = open(input.utf8_str().data(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            return false;
        const wxScopedCharBuffer bytes = sql.utf8_str();
        // Counted in UTF-8 bytes, not characters: the six letters of Привіт take 12.
        const bool written = write(fd, bytes.data(), bytes.length()) == ssize_t(bytes.length());
        close(fd);
        if (!written)
            return false;
    }
    const pid_t pid =
        Spawn({Locate("mariadb", "/usr/bin"), "--no-defaults", "--socket=" + m_socket, "-u", "root",
               "--batch", "--skip-column-names", "--default-character-set=utf8mb4"},
              input, result);
    const int status = pid == 0 ? -1 : WaitExit(pid, 60000);
    wxRemoveFile(input);
    const wxString text = ReadFile(result);
    wxRemoveFile(result);
    if (status != 0) {
        if (error)
            *error = text;
        return false;
    }
    if (output)
        *output = text;
    return true;
}

wxString MariaDb::InitialRows() {
    // Has to match what Rows returns after ResetRows: the client's batch form, a tab between the
    // columns and a line end after each row.
    return wxString::FromUTF8("1\tfirst\n2\tПривіт, світе\n3\tit's \"quoted\"\n");
}

bool MariaDb::ResetRows() {
    return Sql(wxString::FromUTF8("DELETE FROM ov_development.notes;\n"
                                  "INSERT INTO ov_development.notes VALUES (1, 'first'),"
                                  " (2, 'Привіт, світе'), (3, 'it''s \"quoted\"');\n"));
}

wxString MariaDb::Rows() {
    wxString rows;
    // Without ORDER BY the order of the rows would be open, and a comparison with InitialRows
    // could fail on equal contents.
    if (!Sql("SELECT id, body FROM ov_development.notes ORDER BY id;\n", &rows))
        return "(query failed)";
    return rows;
}
