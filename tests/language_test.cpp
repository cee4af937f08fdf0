// Interface language: the names the settings file holds, the program as
// installed speaking Russian and Ukrainian, English without catalogs, and the
// panel's texts in Russian.
#include "app/App.h"
#include "app/Language.h"
#include "supervisor/MainFrame.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

const char* const catalogDomain = "orvand-protocol-server";

TEST(Language, NamesOfTheSettingsFile) {
    const struct {
        const char* stored;
        int language;
        const char* writtenBack;
    } cases[] = {
        {"russian", wxLANGUAGE_RUSSIAN, "russian"},
        {"RUSSIAN", wxLANGUAGE_RUSSIAN, "russian"},
        {"RuSsIaN", wxLANGUAGE_RUSSIAN, "russian"},
        {"ukrainian", wxLANGUAGE_UKRAINIAN, "ukrainian"},
        {"UKRAINIAN", wxLANGUAGE_UKRAINIAN, "ukrainian"},
        {"uKrAiNiAn", wxLANGUAGE_UKRAINIAN, "ukrainian"},
        {"English", wxLANGUAGE_ENGLISH, "english"},
        {"german", wxLANGUAGE_DEFAULT, ""},
        {"", wxLANGUAGE_DEFAULT, ""},
        {"russia", wxLANGUAGE_DEFAULT, ""},
        {"russian ", wxLANGUAGE_DEFAULT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("stored '") + c.stored + "'");
        const int language = LanguageFromName(c.stored);
        EXPECT_EQ(c.language, language);
        EXPECT_EQ(c.writtenBack, NameFromLanguage(language));
    }
    EXPECT_EQ("", NameFromLanguage(wxLANGUAGE_GERMAN));
}

// Runs a program with its arguments (no shell) and returns its standard
// output; the exit status goes to *status.
wxString Output(const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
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
    if (status)
        *status = started && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
    return wxString::FromUTF8(out.c_str());
}

// One run of a manager binary with a private HOME (the single-instance lock
// lives there) from a start-up directory.
class Manager {
public:
    Manager(const wxString& binary, const wxString& startupDir, const wxString& home) {
        // The system's language is English whatever the machine says, so a
        // name not in the table gives a known result.
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name != "HOME" && name != "LANG" && name != "LANGUAGE" && name.rfind("LC_", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("HOME=" + std::string(home.utf8_str()));
        env.push_back("LANG=C.UTF-8");
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path(binary.utf8_str());
        char* argv[] = {path.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, startupDir.utf8_str());
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv, envp.data()) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&actions);
    }

    ~Manager() {
        if (m_pid > 0 && !Exited()) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }

    bool Started() const { return m_pid > 0; }

    // The visible top-level windows of the process.
    wxArrayString Windows() const {
        return wxSplit(
            Output({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(m_pid)}).Trim(),
            '\n', 0);
    }

    // The title of its main window, once one is shown.
    wxString WaitForTitle() {
        wxString title;
        WaitFor([&] {
            for (const wxString& window : Windows()) {
                title = Output({"xdotool", "getwindowname", std::string(window.utf8_str())});
                title.Trim();
                if (!title.empty())
                    return true;
            }
            return Exited();
        });
        return title;
    }

    // True when, once the start-up has settled (its busy notice comes and
    // goes), the main window is the only window for two seconds running: no
    // message box stays up.
    bool AloneAfterStartup() {
        const wxLongLong end = wxGetLocalTimeMillis() + 20000;
        wxLongLong aloneSince = -1;
        while (wxGetLocalTimeMillis() < end && !Exited()) {
            const wxLongLong now = wxGetLocalTimeMillis();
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

    bool Exited() {
        if (!m_exited && m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
            m_exited = true;
        return m_exited;
    }

    // Ends it the way the system asks a program to end; the exit status, or
    // -1 when it did not end in time.
    int Terminate() {
        kill(m_pid, SIGTERM);
        if (!WaitFor([&] { return Exited(); }))
            return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
    }

private:
    pid_t m_pid = 0;
    int m_status = 0;
    bool m_exited = false;
};

// A start-up directory below an otherwise empty installation root (nothing
// of the stack, so no instance starts), with a settings file naming a language.
struct Tree {
    TempDir root;
    TempDir home;
    explicit Tree(const wxString& language) {
        WriteFile(Startup() + "/orvand-protocol-server.ini", "[i18n]\nLanguage=" + language + "\n");
    }
    wxString Startup() const { return root / "startup"; }
    wxString Settings() const { return ReadFile(Startup() + "/orvand-protocol-server.ini"); }
};

void ExpectLocaleAvailable(wxLanguage language, const char* name) {
    EXPECT_TRUE(wxLocale::IsAvailable(language))
        << "system locale " << name << ".UTF-8 missing: localedef -i " << name << " -f UTF-8 "
        << name << ".UTF-8 (scripts/test does it)";
}

TEST(Language, InstalledProgramSpeaksTheChosenLanguage) {
    ExpectLocaleAvailable(wxLANGUAGE_RUSSIAN, "ru_RU");
    ExpectLocaleAvailable(wxLANGUAGE_UKRAINIAN, "uk_UA");
    TempDir prefix;
    int status = -1;
    const wxString log = Output(
        {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.Path().ToStdString()}, &status);
    ASSERT_EQ(0, status) << log;
    for (const char* file :
         {"bin/orvand-protocol-server", "share/locale/ru/LC_MESSAGES/orvand-protocol-server.mo",
          "share/locale/uk/LC_MESSAGES/orvand-protocol-server.mo",
          "share/applications/orvand-protocol-server.desktop"})
        EXPECT_TRUE(wxFileExists(prefix / file)) << file;
    EXPECT_TRUE(
        wxFileExists(prefix / "share/icons/hicolor/16x16/apps/orvand-protocol-server.png") ||
        wxFileExists(prefix / "share/pixmaps/orvand-protocol-server.xpm"));

    const struct {
        const char* stored;
        const char* title;
        const char* writtenBack;
    } cases[] = {
        {"RuSsIaN", "Диспетчер Orvand-Protocol", "russian"},
        {"UKRAINIAN", "Диспетчер Orvand-Protocol", "ukrainian"},
        {"german", APP_TITLE, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Tree tree(c.stored);
        Manager manager(prefix / "bin/orvand-protocol-server", tree.Startup(), tree.home.Path());
        ASSERT_TRUE(manager.Started());
        EXPECT_EQ(wxString::FromUTF8(c.title), manager.WaitForTitle());
        EXPECT_TRUE(manager.AloneAfterStartup());
        EXPECT_EQ(0, manager.Terminate());
        EXPECT_TRUE(tree.Settings().Contains(wxString("\nLanguage=") + c.writtenBack + "\n"))
            << tree.Settings();
    }
}

TEST(Language, WithoutCatalogsTheProgramIsEnglishAndSilent) {
    ExpectLocaleAvailable(wxLANGUAGE_RUSSIAN, "ru_RU");
    TempDir prefix;
    wxFileName::Mkdir(prefix / "bin");
    const wxString binary = prefix / "bin/orvand-protocol-server";
    ASSERT_TRUE(wxCopyFile(MANAGER_BINARY, binary));

    Tree tree("russian");
    Manager manager(binary, tree.Startup(), tree.home.Path());
    ASSERT_TRUE(manager.Started());
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_TRUE(manager.AloneAfterStartup());
    EXPECT_EQ(0, manager.Terminate());
    EXPECT_TRUE(tree.Settings().Contains("\nLanguage=russian\n")) << tree.Settings();
}

// A language for the life of the object, with the catalogs of the build tree.
class Interface {
public:
    explicit Interface(wxLanguage language) {
        wxLocale::AddCatalogLookupPathPrefix(wxString(BUILD_DIR) + "/locale");
        m_locale.Init(language, wxLOCALE_LOAD_DEFAULT);
        m_loaded = m_locale.AddCatalog(catalogDomain);
    }
    bool Loaded() const { return m_loaded; }

private:
    wxLocale m_locale; // its end brings the previous (untranslated) state back
    bool m_loaded = false;
};

// The service commands only need to be asked for, not run.
class NoCommandsHost : public TestHost {
public:
    int RunAndWait(const wxArrayString& argv, const platform::RunOptions&) override {
        waitedFor.push_back(argv);
        return 0;
    }
};

void CollectBoxLabels(wxWindow* window, std::vector<wxString>& labels) {
    for (wxWindow* child : window->GetChildren()) {
        if (wxStaticBox* box = wxDynamicCast(child, wxStaticBox))
            labels.push_back(box->GetLabel());
        CollectBoxLabels(child, labels);
    }
}

TEST(Language, PanelAndTextsInRussianEventLogInEnglish) {
    TempDir dir;
    UseDefaultSettings(dir.Path());
    // Missing and stopped services make the window log their restarts.
    wxFileName::Mkdir(dir / "apache/bin", wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    wxFileName::Mkdir(dir / "mysql/bin", wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    WorkingDirectory wd(dir.Path());
    NoCommandsHost host;
    host.timings.startupDelayMs = 3600000;
    host.services["ov_apache"] = platform::ServiceState::Missing;
    host.services["MySQL"] = platform::ServiceState::NotRunning;

    Interface russian(wxLANGUAGE_RUSSIAN);
    ASSERT_TRUE(russian.Loaded()) << "no catalog under " << BUILD_DIR << "/locale";
    MainFrame* frame = new MainFrame(wxTheApp);

    EXPECT_EQ(wxString::FromUTF8("Диспетчер Orvand-Protocol"), frame->GetTitle());
    const struct {
        const char* name;
        const char* label;
    } buttons[] = {
        {"ID_START", "Запустить"},
        {"ID_STOP", "Остановить"},
        {"ID_MAKE_DUMP", "Создать дамп"},
        {"ID_LOAD_DUMP", "Загрузить дамп"},
        {"ID_START_BROWSER", "Запустить браузер"},
        {"ID_SET_PERIOD", "Установить"},
        {"ID_GENERATE", "Сформировать"},
    };
    for (const auto& b : buttons) {
        wxButton* button = XRCCTRL(*frame, b.name, wxButton);
        ASSERT_TRUE(button) << b.name;
        EXPECT_EQ(wxString::FromUTF8(b.label), button->GetLabel()) << b.name;
    }
    std::vector<wxString> boxes;
    CollectBoxLabels(frame, boxes);
    std::sort(boxes.begin(), boxes.end());
    std::vector<wxString> expectedBoxes = {
        "",
        wxString::FromUTF8("База данных"),
        wxString::FromUTF8("Браузер"),
        wxString::FromUTF8("Диспетчер Orvand-Protocol"),
        wxString::FromUTF8("Управление сервером Orvand-Protocol"),
        wxString::FromUTF8("Формирование статистики по точечным событиям"),
    };
    std::sort(expectedBoxes.begin(), expectedBoxes.end());
    EXPECT_EQ(expectedBoxes, boxes);

    wxStaticText* status = XRCCTRL(*frame, "ID_STATUS", wxStaticText);
    ASSERT_TRUE(status);
    EXPECT_EQ(wxString::FromUTF8("Не удалось запустить сервер Orvand-Protocol"),
              status->GetLabel());
    frame->ShowNotRunning();
    EXPECT_EQ(wxString::FromUTF8("Сервер Orvand-Protocol не запущен"), status->GetLabel());

    // A file chooser's title is translated; the proposed dump name, a date
    // pattern, stays as it is.
    host.chosenFiles.push_back(wxString()); // cancelled
    wxCommandEvent click(wxEVT_BUTTON, XRCID("ID_MAKE_DUMP"));
    click.SetEventObject(XRCCTRL(*frame, "ID_MAKE_DUMP", wxButton));
    XRCCTRL(*frame, "ID_MAKE_DUMP", wxButton)->GetEventHandler()->ProcessEvent(click);
    ASSERT_EQ(1u, host.fileChoices.size());
    EXPECT_EQ(wxString::FromUTF8("Выберите файл для сохранения базы данных"),
              host.fileChoices[0].message);
    EXPECT_EQ(host.now.Format("dumpOV_%Y_%m_%d_%H_%M_%S"), host.fileChoices[0].name);

    const wxString log = ReadFile(dir / "error.log");
    EXPECT_TRUE(log.Contains(": apache restart\n")) << log;
    EXPECT_TRUE(log.Contains(": mysql restart\n")) << log;
    frame->Destroy();
}

TEST(Language, EachCatalogTranslatesUntilItsLocaleGoes) {
    {
        Interface ukrainian(wxLANGUAGE_UKRAINIAN);
        ASSERT_TRUE(ukrainian.Loaded());
        EXPECT_EQ(wxString::FromUTF8("Запустити"), wxGetTranslation("Start"));
        EXPECT_EQ(wxString::FromUTF8("Керування сервером Orvand-Protocol"),
                  wxGetTranslation("Orvand-Protocol server management"));
        EXPECT_EQ(wxString::FromUTF8("Запуск сервера Orvand-Protocol... "),
                  wxGetTranslation("Starting Orvand-Protocol server... "));
    }
    {
        Interface russian(wxLANGUAGE_RUSSIAN);
        ASSERT_TRUE(russian.Loaded());
        EXPECT_EQ(wxString::FromUTF8("Запустить"), wxGetTranslation("Start"));
    }
    // The other tests see the untranslated interface.
    EXPECT_EQ("Start", wxGetTranslation("Start"));
}

} // namespace
