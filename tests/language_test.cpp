// Interface language: the names the settings file holds, the program as
// installed speaking Russian and Ukrainian, English without catalogs, and the
// panel's texts in Russian.
#include "app/App.h"
#include "app/Language.h"
#include "supervisor/MainFrame.h"
#include "support/FrameDriver.h"
#include "support/ManagerProcess.h"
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
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The catalogs' base name. It has to match the .mo files that the installation puts under
// share/locale, or AddCatalog finds nothing to load.
const char* const catalogDomain = "orvand-protocol-server";

// Each stored name goes to a language and back. Case is ignored, but otherwise the whole name must
// match: "russia" and "russian " with its trailing space both give wxLANGUAGE_DEFAULT, which goes
// back as an empty name.
TEST(Language, NamesOfTheSettingsFile) {
    const struct {
        const char* stored;
        int language;
        // Lower case whatever the stored spelling, so a hand-edited "RuSsIaN" becomes "russian"
        // once it is written back.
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
    // A language wxWidgets knows but the settings file has no name for also gives an empty name,
    // not only wxLANGUAGE_DEFAULT.
    EXPECT_EQ("", NameFromLanguage(wxLANGUAGE_GERMAN));
}

// A start-up directory below an otherwise empty installation root (nothing
// of the stack, so no instance starts), with a settings file naming a language.
struct Tree {
    TempDir root;
    TempDir home;
    explicit Tree(const wxString& language) {
        WriteFile(Startup() + "/orvand-protocol-server.ini", "[i18n]\nLanguage=" + language + "\n");
    }
    wxString Startup() const { return root / "startup"; }
    // Reads the file anew on each call, so a call after the program has ended shows what the
    // program wrote back, not what the constructor stored.
    wxString Settings() const { return ReadFile(Startup() + "/orvand-protocol-server.ini"); }
};

// A missing system locale is recorded as a failure but does not stop the test. The message gives
// the command that creates the locale, since the wrong titles that follow would not point to the
// cause.
void ExpectLocaleAvailable(wxLanguage language, const char* name) {
    EXPECT_TRUE(wxLocale::IsAvailable(language))
        << "system locale " << name << ".UTF-8 missing: localedef -i " << name << " -f UTF-8 "
        << name << ".UTF-8 (scripts/test does it)";
}

// Installs the build into an empty prefix and runs the program from there, so the catalogs it
// speaks from are the installed ones. Each case then starts the program on a settings file of its
// own and compares the window's title and the language left in the file.
TEST(Language, InstalledProgramSpeaksTheChosenLanguage) {
    ExpectLocaleAvailable(wxLANGUAGE_RUSSIAN, "ru_RU");
    ExpectLocaleAvailable(wxLANGUAGE_UKRAINIAN, "uk_UA");
    TempDir prefix;
    // Not a success status to begin with, so the assertion below passes only if the command's own
    // status of 0 was stored here.
    int status = -1;
    const wxString log = CommandOutput(
        {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix.Path().ToStdString()}, &status);
    ASSERT_EQ(0, status) << log;
    for (const char* file :
         {"bin/orvand-protocol-server", "share/locale/ru/LC_MESSAGES/orvand-protocol-server.mo",
          "share/locale/uk/LC_MESSAGES/orvand-protocol-server.mo"})
        EXPECT_TRUE(wxFileExists(prefix / file)) << file;
    // Either form of the icon will do: the PNG in the icon theme or the XPM among the pixmaps.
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
        // The settings file must be in place before the process below starts, as the title it is
        // asked for depends on the language named there.
        Tree tree(c.stored);
        ManagerProcess manager(prefix / "bin/orvand-protocol-server", tree.Startup(),
                               tree.home.Path());
        ASSERT_TRUE(manager.Started());
        // The title reads the same in Russian and Ukrainian.
        // EachCatalogTranslatesUntilItsLocaleGoes tells the two catalogs apart by texts that
        // differ.
        EXPECT_EQ(wxString::FromUTF8(c.title), manager.WaitForTitle());
        EXPECT_TRUE(manager.AloneAfterStartup());
        EXPECT_EQ(0, manager.Terminate());
        // Read only after the program has ended. The line ends on both sides make the value match
        // whole: for "german" the file must hold an empty "Language=", and a leftover
        // "Language=german" would not match.
        EXPECT_TRUE(tree.Settings().Contains(wxString("\nLanguage=") + c.writtenBack + "\n"))
            << tree.Settings();
    }
}

// The binary is copied alone, with no share/locale beside its bin directory. The interface falls
// back to English, yet the operator's choice stays: the settings still say "russian" after the
// run.
TEST(Language, WithoutCatalogsTheProgramIsEnglishAndSilent) {
    ExpectLocaleAvailable(wxLANGUAGE_RUSSIAN, "ru_RU");
    TempDir prefix;
    // wxCopyFile does not create directories, so bin has to exist before the copy.
    wxFileName::Mkdir(prefix / "bin");
    const wxString binary = prefix / "bin/orvand-protocol-server";
    ASSERT_TRUE(wxCopyFile(MANAGER_BINARY, binary));

    Tree tree("russian");
    ManagerProcess manager(binary, tree.Startup(), tree.home.Path());
    ASSERT_TRUE(manager.Started());
    EXPECT_EQ(APP_TITLE, manager.WaitForTitle());
    EXPECT_TRUE(manager.AloneAfterStartup());
    EXPECT_EQ(0, manager.Terminate());
    EXPECT_TRUE(tree.Settings().Contains("\nLanguage=russian\n")) << tree.Settings();
}

// A language for the life of the object, with the catalogs of the build tree.
class Interface {
public:
    // The lookup path must be known before AddCatalog searches it. Init makes this locale the
    // current one, so texts translated from here on, including those of windows built later, are
    // in this language.
    explicit Interface(wxLanguage language) {
        wxLocale::AddCatalogLookupPathPrefix(wxString(BUILD_DIR) + "/locale");
        m_locale.Init(language, wxLOCALE_LOAD_DEFAULT);
        m_loaded = m_locale.AddCatalog(catalogDomain);
    }
    // Check this before comparing texts: without a catalog they silently stay English, and each
    // comparison would fail without naming the cause.
    bool Loaded() const { return m_loaded; }

private:
    wxLocale m_locale; // its end brings the previous (untranslated) state back
    bool m_loaded = false;
};

// Walks the whole window tree, going into the boxes too, since controls may be children of a box.
// Labels come in tree order, so a caller that compares them sorts first.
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
    TestHost host;
    // One hour, so the delayed start-up does not come due during the test and the status read
    // below is the one from before any launch.
    host.timings.startupDelayMs = 3600000;
    host.services["ov_apache"] = platform::ServiceState::Missing;
    host.services["MySQL"] = platform::ServiceState::NotRunning;

    // Must come before the frame, which takes its translated texts as it is built.
    Interface russian(wxLANGUAGE_RUSSIAN);
    ASSERT_TRUE(russian.Loaded()) << "no catalog under " << BUILD_DIR << "/locale";
    MainFrame* frame = new MainFrame(wxTheApp);

    EXPECT_EQ(wxString::FromUTF8("Диспетчер Orvand-Protocol"), frame->GetTitle());
    // The labels are compared as GetLabel returns them, with the mnemonic mark still in, hence the
    // "&" in the restart button's text.
    const struct {
        const char* name;
        const char* label;
    } buttons[] = {
        {"ID_START", "Запустить"},          {"ID_STOP", "Остановить"},
        {"ID_RESTART", "&Перезапустить"},   {"ID_MAKE_DUMP", "Создать дамп"},
        {"ID_LOAD_DUMP", "Загрузить дамп"}, {"ID_START_BROWSER", "Запустить браузер"},
        {"ID_SET_PERIOD", "Установить"},    {"ID_GENERATE", "Сформировать"},
    };
    for (const auto& b : buttons) {
        wxButton* button = XRCCTRL(*frame, b.name, wxButton);
        ASSERT_TRUE(button) << b.name;
        EXPECT_EQ(wxString::FromUTF8(b.label), button->GetLabel()) << b.name;
    }
    std::vector<wxString> boxes;
    CollectBoxLabels(frame, boxes);
    std::sort(boxes.begin(), boxes.end());
    // The empty entry is a box without a label. Both lists are sorted, so the layout may change
    // its order, but a box added, removed or doubled still fails the comparison.
    std::vector<wxString> expectedBoxes = {
        "",
        wxString::FromUTF8("База данных"),
        wxString::FromUTF8("Браузер"),
        wxString::FromUTF8("Диспетчер Orvand-Protocol"),
        wxString::FromUTF8("Управление серверами"),
        wxString::FromUTF8("Формирование статистики по точечным событиям"),
    };
    std::sort(expectedBoxes.begin(), expectedBoxes.end());
    EXPECT_EQ(expectedBoxes, boxes);

    wxStaticText* status = XRCCTRL(*frame, "ID_STATUS", wxStaticText);
    ASSERT_TRUE(status);
    EXPECT_EQ(wxString::FromUTF8("Не удалось запустить сервер Orvand-Protocol"),
              status->GetLabel());

    // The restart lines of the checks at construction are in English.
    EXPECT_TRUE(WaitFor([&] {
        // Read again on every poll, as the lines may reach the file only after the constructor has
        // returned.
        const wxString log = ReadFile(dir / "error.log");
        return log.Contains(": apache restart\n") && log.Contains(": mysql restart\n");
    })) << ReadFile(dir / "error.log");

    frame->GetSupervisor().Stop();
    // Stopping takes a while. The stopped status and the dump button are tried only once the
    // supervisor says it can maintain.
    ASSERT_TRUE(WaitFor([&] { return frame->GetSupervisor().CanMaintain(); }));
    EXPECT_EQ(wxString::FromUTF8("Сервер Orvand-Protocol не запущен"), status->GetLabel());

    // A file chooser's title is translated; the proposed dump name, a date
    // pattern, stays as it is.
    host.chosenFiles.push_back(wxString()); // cancelled
    wxCommandEvent click(wxEVT_BUTTON, XRCID("ID_MAKE_DUMP"));
    click.SetEventObject(XRCCTRL(*frame, "ID_MAKE_DUMP", wxButton));
    // ProcessEvent runs the handler before it returns, so the file choice can be checked right
    // away without waiting.
    XRCCTRL(*frame, "ID_MAKE_DUMP", wxButton)->GetEventHandler()->ProcessEvent(click);
    ASSERT_EQ(1u, host.fileChoices.size());
    EXPECT_EQ(wxString::FromUTF8("Выберите файл для сохранения базы данных"),
              host.fileChoices[0].message);
    EXPECT_EQ(host.now.Format("dumpOV_%Y_%m_%d_%H_%M_%S"), host.fileChoices[0].name);
    frame->Destroy();
}

// Whether the label shows its text whole: the text's extent fits the
// label, and the label lies inside the window.
::testing::AssertionResult ShownWhole(wxWindow* frame, wxStaticText* label) {
    // GetPosition is relative to the parent, so the parents' offsets are added up to, but not
    // including, the window, whose own position is not part of its client area. A label at (10, 5)
    // in a panel at (20, 30) lies at (30, 35).
    wxPoint at = label->GetPosition();
    for (wxWindow* parent = label->GetParent(); parent && parent != frame;
         parent = parent->GetParent())
        at += parent->GetPosition();
    const wxRect given(at, label->GetSize());
    const wxSize extent = label->GetTextExtent(label->GetLabel());
    // Both conditions are needed: a label may be wide enough for its text and still reach past the
    // window's edge, where it is cut off.
    if (extent.GetWidth() <= given.GetWidth() && wxRect(frame->GetClientSize()).Contains(given))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "\"" << label->GetLabel() << "\" is " << extent.GetWidth() << " wide, given "
           << given.GetWidth() << " at x " << given.GetX() << " in a window "
           << frame->GetClientSize().GetWidth() << " wide";
}

std::vector<wxStaticText*> LabelsIn(wxWindow* window) {
    std::vector<wxStaticText*> labels;
    if (wxStaticText* label = wxDynamicCast(window, wxStaticText))
        labels.push_back(label);
    // Child windows that are top-level themselves, such as dialogs, are left out, as their labels
    // are not laid out inside this window. Only children are tested, so a top-level window passed
    // in directly is still searched.
    for (wxWindow* child : window->GetChildren())
        if (!child->IsTopLevel())
            for (wxStaticText* inside : LabelsIn(child))
                labels.push_back(inside);
    return labels;
}

// Tries the texts in combination, because a long one in one label can push or squeeze another.
// With 7 progress texts and 10 status and activity steps for each, every language gets 70 passes
// over the panel's labels, besides the busy notices.
TEST(Language, EveryStatusTextIsShownWholeInEveryLanguage) {
    TempDir dir;
    UseDefaultSettings(dir.Path());
    WorkingDirectory wd(dir.Path());
    TestHost host;
    host.timings.startupDelayMs = 3600000;
    const char* const statuses[] = {
        "Starting Orvand-Protocol server failed",
        "Starting Orvand-Protocol server... ",
        "Orvand-Protocol server run",
        "Orvand-Protocol server not running",
        "Shutdown Orvand-Protocol server... ",
    };
    const char* const activities[] = {
        "Dump waits for the current work...",
        "Load waits for the current work...",
        "Restart waits for the current work...",
        "Wait, statistics generating...",
    };
    const char* const busyTexts[] = {
        "Wait, create database dump starting...",
        "Wait, load database dump starting...",
    };
    for (wxLanguage language : {wxLANGUAGE_ENGLISH, wxLANGUAGE_RUSSIAN, wxLANGUAGE_UKRAINIAN}) {
        Interface chosen(language);
        SCOPED_TRACE(wxLocale::GetLanguageName(language).ToStdString());
        // English needs no catalog, as the texts in the code are English already.
        ASSERT_TRUE(language == wxLANGUAGE_ENGLISH || chosen.Loaded());
        // Progress at its widest: the last launch, a file of hundreds of
        // megabytes (and of gigabytes) read whole.
        std::vector<wxString> progresses = {
            wxString(), wxString::Format(wxGetTranslation("launch %d of %d"), 4, 4),
            wxString::Format(wxGetTranslation("restart %d of %d"), 4, 4)};
        // With SI units and one decimal these give "999.9 MB" and "999.9 GB", the most digits a
        // size shows before it moves on to the next unit.
        for (unsigned long long size : {999900000ULL, 999900000000ULL}) {
            const wxString human =
                wxFileName::GetHumanReadableSize(wxULongLong(size), "0", 1, wxSIZE_CONV_SI);
            progresses.push_back(wxString::Format(wxGetTranslation("%s written"), human));
            progresses.push_back(wxString::Format(wxGetTranslation("%d%% of %s read"), 100, human));
        }
        // A new frame for each language, as an existing one keeps the texts it was built with.
        MainFrame* frame = new MainFrame(wxTheApp);
        // Shown, as the toolkit sizes a label by its font only then.
        frame->Show();
        Pump(200);
        // The texts are set through the interface the supervisor reports to, so none of the work
        // they describe has to run.
        SupervisorView& view = *frame;
        // Collected once, as the same labels take each new text. A label created after this point
        // would not be checked.
        const std::vector<wxStaticText*> labels = LabelsIn(frame);
        auto check = [&] {
            for (wxStaticText* label : labels)
                EXPECT_TRUE(ShownWhole(frame, label));
        };
        for (const wxString& progress : progresses) {
            view.ShowProgress(progress);
            for (const char* status : statuses) {
                view.ShowStatus(wxGetTranslation(status));
                check();
            }
            view.ShowStatus(
                wxString::Format(wxGetTranslation("%d of %d server instances answering"), 3, 4));
            check();
            for (const char* activity : activities) {
                view.ShowActivity(wxGetTranslation(activity));
                check();
            }
            view.ShowActivity(wxString());
            // The notice over the window, with the progress under its text.
            for (const char* busy : busyTexts) {
                view.ShowBusy(wxGetTranslation(busy));
                // Looked up after each ShowBusy, and asserted because LabelsIn goes through the
                // window's children and cannot take null.
                wxWindow* notice = BusyNotice(frame);
                ASSERT_TRUE(notice);
                const std::vector<wxStaticText*> lines = LabelsIn(notice);
                // The text and the progress line under it. Both are there even when the progress
                // is empty.
                EXPECT_EQ(2u, lines.size());
                for (wxStaticText* line : lines)
                    EXPECT_TRUE(ShownWhole(notice, line));
            }
            // Takes the notice away before the next progress text is tried on the panel.
            view.ShowBusy(wxString());
        }
        frame->Destroy();
    }
}

// Each locale lives in a block of its own, so the Ukrainian one is gone before the Russian one is
// set, and the last check runs with neither.
TEST(Language, EachCatalogTranslatesUntilItsLocaleGoes) {
    {
        Interface ukrainian(wxLANGUAGE_UKRAINIAN);
        ASSERT_TRUE(ukrainian.Loaded());
        EXPECT_EQ(wxString::FromUTF8("Запустити"), wxGetTranslation("Start"));
        EXPECT_EQ(wxString::FromUTF8("Керування серверами"),
                  wxGetTranslation("Orvand-Protocol server management"));
        // The trailing space is part of the lookup key. Without it the text would not be found and
        // would come back in English.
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
