/*
 * Gives tests temporary folders, whole-file reading and writing, waits that keep events flowing,
 * and a main that wraps the test run in a started toolkit. Pump and WaitFor go through wxTheApp,
 * so they need the application that RunTestsInToolkit creates. Trouble with a temporary folder is
 * recorded as a test failure rather than thrown.
 */
#include "support/Common.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>
#include <random>

TempDir::TempDir() {
    std::random_device device;
    // The clock is mixed in because random_device may be deterministic on some platforms.
    std::mt19937_64 random((static_cast<unsigned long long>(device()) << 32) ^ device() ^
                           std::chrono::steady_clock::now().time_since_epoch().count());
    const wxString base = wxFileName::GetTempDir();
    // Made here or not at all: a folder that is already there is somebody else's.
    wxLogNull taken;
    for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
        const wxString path = wxString::Format("%s%corvand-test-%016llx", base, wxFILE_SEP_PATH,
                                               static_cast<unsigned long long>(random()));
        if (wxMkdir(path, 0700))
            m_path = path;
    }
    if (m_path.empty())
        ADD_FAILURE() << "no new folder in " << base;
}

TempDir::~TempDir() {
    if (m_path.empty())
        return;
    // On Windows a child that is still ending keeps its files a moment.
    for (int attempt = 0; attempt < 50 && wxDirExists(m_path); ++attempt) {
        // Up to 50 tries, 100 ms apart, so about five seconds before the folder counts as left
        // behind.
        wxFileName::Rmdir(m_path, wxPATH_RMDIR_RECURSIVE);
        if (wxDirExists(m_path))
            wxMilliSleep(100);
    }
    if (wxDirExists(m_path))
        ADD_FAILURE() << "test folder left behind: " << m_path;
}

wxString TempDir::operator/(const wxString& name) const {
    return m_path + wxFILE_SEP_PATH + name;
}

wxString ReadFile(const wxString& path) {
    wxLogNull missingIsEmpty;
    wxFFile file(path, "rb");
    wxString text;
    if (file.IsOpened())
        file.ReadAll(&text, wxConvUTF8);
    return text;
}

void WriteFile(const wxString& path, const wxString& text) {
    wxFileName::Mkdir(wxFileName(path).GetPath(), wxS_DIR_DEFAULT, wxPATH_MKDIR_FULL);
    // Binary mode keeps line ends exactly as given on Windows too.
    wxFFile file(path, "wb");
    file.Write(text, wxConvUTF8);
}

void Pump(int ms) {
    const wxLongLong end = wxGetLocalTimeMillis() + ms;
    while (wxGetLocalTimeMillis() < end) {
        // With true, a call from inside another Yield returns quietly instead of asserting.
        wxTheApp->Yield(true);
        wxMilliSleep(5);
    }
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const wxLongLong end = wxGetLocalTimeMillis() + timeoutMs;
    // The condition is tested before the clock, so even a timeout of 0 gets one check.
    while (!condition()) {
        if (wxGetLocalTimeMillis() >= end)
            return false;
        wxTheApp->Yield(true);
        wxMilliSleep(5);
    }
    return true;
}

namespace {

class TestApp : public wxApp {
public:
    // The base version would parse the command line and could refuse to start.
    bool OnInit() override { return true; }
};

void FailOnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                  const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "toolkit assert in " << func << ": " << cond << " " << msg;
}

} // namespace

int RunTestsInToolkit(int argc, char** argv, const std::function<void()>& prepare,
                      const std::function<int()>& run) {
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    // The toolkit owns this object from here on; wxEntryCleanup deletes it.
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv)) {
        std::fprintf(stderr, "cannot start the toolkit (is there a display?)\n");
        return 1;
    }
    wxTheApp->CallOnInit();
    wxSetAssertHandler(FailOnAssert);
    // SetActiveTarget hands back the previous target, which is then the caller's to delete.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    if (prepare)
        prepare();
    // Kept in a variable because the shutdown must still follow the tests.
    const int result = run ? run() : RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return result;
}
