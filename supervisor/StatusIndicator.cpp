// The three-lamp status pictures.
#include "supervisor/StatusIndicator.h"

#include "supervisor/MainFrame.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/statbmp.h>

#include <map>
#include <string>

namespace {
// clang-format off
const char* const stop_xpm[] = {
"12 24 5 1",
" \tc Black",
".\tc #c0c0c0",
"X\tc #808080",
"o\tc Gray100",
"O\tc Red",
"           .",
" XXXX....  .",
" XXXoo.OOX .",
" XX...OOOOX ",
" XX...OOOOX ",
" XXXXXOOOOX ",
" XXXXXXOOX .",
" XXXXXXXX  .",
" XXXX    X .",
" XXXX....  .",
" XXXoo.XXX .",
" XX...XXXXX ",
" XX...XXXXX ",
" XXXXXXXXXX ",
" XXXXXXXXX .",
" XXXXXXXX  .",
" XXXX    X .",
" XXXX....  .",
" XXXoo.XXX .",
" XX...XXXXX ",
" XX...XXXXX ",
" XXXXXXXXXX ",
" XXXXXXXXX X",
"           X"};
// clang-format on

// clang-format off
const char* const starting_xpm[] = {
"12 24 5 1",
" \tc Black",
".\tc #c0c0c0",
"X\tc #808080",
"o\tc Gray100",
"O\tc Yellow",
"           .",
" XXXX....  .",
" XXXoo.XXX .",
" XX...XXXXX ",
" XX...XXXXX ",
" XXXXXXXXXX ",
" XXXXXXXXX .",
" XXXXXXXX  .",
" XXXX    X .",
" XXXX....  .",
" XXXoo.OOX .",
" XX...OOOOX ",
" XX...OOOOX ",
" XXXXXOOOOX ",
" XXXXXXOOX .",
" XXXXXXXX  .",
" XXXX    X .",
" XXXX....  .",
" XXXoo.XXX .",
" XX...XXXXX ",
" XX...XXXXX ",
" XXXXXXXXXX ",
" XXXXXXXXX .",
"           ."};
// clang-format on

// clang-format off
const char* const run_xpm[] = {
"12 24 5 1",
" \tc Black",
".\tc #c0c0c0",
"X\tc #808080",
"o\tc Gray100",
"O\tc Green",
"           .",
" XXXX....  .",
" XXXoo.XXX .",
" XX...XXXXX ",
" XX...XXXXX ",
" XXXXXXXXXX ",
" XXXXXXXXX .",
" XXXXXXXX  .",
" XXXX    X .",
" XXXX....  .",
" XXXoo.XXX .",
" XX...XXXXX ",
" XX...XXXXX ",
" XXXXXXXXXX ",
" XXXXXXXXX .",
" XXXXXXXX  .",
" XXXX    X .",
" XXXX....  .",
" XXXoo.OOX .",
" XX...OOOOX ",
" XX...OOOOX ",
" XXXXXOOOOX ",
" XXXXXXOOX X",
"           X"};
// clang-format on

} // namespace

// The name must be "stop", "starting" or "run": at() throws std::out_of_range for any other, so a
// new state needs its picture in the map first.
wxBitmap StatusBitmap(const wxString& state) {
    // Filled on the first call and kept until the program ends. It holds only pointers to the
    // static picture data, so there is nothing to free.
    static std::map<std::string, const char* const*> images;
    if (images.empty()) {
        images["stop"] = stop_xpm;
        images["starting"] = starting_xpm;
        images["run"] = run_xpm;
    }
    // Each call builds a new bitmap from the XPM text, 12 pixels wide and 24 high.
    return wxBitmap(images.at(state.ToStdString()));
}

// The middle lamp is lit, in yellow. StartServers shows it before the first launch.
void MainFrame::SetStatusStarting() {
    m_statusImage->SetBitmap(StatusBitmap("starting"));
}

// The bottom lamp is lit, in green; one live instance after a launch is enough for it.
void MainFrame::SetStatusRun() {
    m_statusImage->SetBitmap(StatusBitmap("run"));
}

// The top lamp is lit, in red. It stands both for servers that are not running and for a start
// that no process survived.
void MainFrame::SetStatusStop() {
    m_statusImage->SetBitmap(StatusBitmap("stop"));
}
