// Runs the Windows tests inside a live toolkit (under wine and Xvfb).
//
// "--manager-standin FILE PROGRAM" makes the executable play a manager
// instead: it starts PROGRAM --wait twice, the first tied to it and the
// second not, writes both ids to FILE and waits to be killed.
#include "platform/Platform.h"
#include "support/Common.h"

#include <gtest/gtest.h>
#include <wx/evtloop.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/init.h>

#include <windows.h>

#include <cstring>

namespace {

int PlayManager(const char* file, const char* program) {
    wxInitializer toolkit;
    wxString ids;
    for (bool tied : {true, false}) {
        platform::SpawnOptions options;
        options.endWithManager = tied;
        wxArrayString argv;
        argv.Add(wxString::FromUTF8(program));
        argv.Add("--wait");
        const platform::ProcessId id = platform::Spawn(argv, options, {});
        ids += wxString::Format("%ld %llu\n", id.pid, id.startTime);
    }
    // Whole or not at all: the test reads it while it waits.
    const wxString path = wxString::FromUTF8(file);
    wxFFile(path + ".part", "w").Write(ids);
    wxRenameFile(path + ".part", path);
    Sleep(INFINITE);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--manager-standin") == 0)
        return PlayManager(argv[2], argv[3]);
    return RunTestsInToolkit(argc, argv, {}, [] {
        // Exit handlers arrive as posted calls: they need a loop to run in.
        wxEventLoop loop;
        wxEventLoopActivator active(&loop);
        return RUN_ALL_TESTS();
    });
}
