// Driving a main window the way the toolkit and the operator do: clicks,
// watchdog ticks, closing; and reading what it shows and logs.
#pragma once

#include "supervisor/MainFrame.h"
#include "supervisor/StatusIndicator.h"
#include "support/TestSupport.h"

#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <cstring>
#include <vector>

// A click on a button of the main panel, delivered to the button itself so
// it travels up to the window as a real one does.
inline void Click(MainFrame* frame, const char* id) {
    wxWindow* button = wxWindow::FindWindowById(XRCID(id), frame);
    wxCommandEvent event(wxEVT_BUTTON, XRCID(id));
    event.SetEventObject(button);
    (button ? button : frame)->GetEventHandler()->ProcessEvent(event);
}

// True when nothing is under way: the servers run or are stopped.
inline bool Settled(MainFrame* frame) {
    const Supervisor::State state = frame->GetSupervisor().GetState();
    return state == Supervisor::State::Running || state == Supervisor::State::Stopped;
}

// Waits until nothing is under way any more.
inline bool WaitSettled(MainFrame* frame, int timeoutMs = 30000) {
    return WaitFor([&] { return Settled(frame); }, timeoutMs);
}

// The watchdog's alarm rings once; returns when the tick (and whatever it
// started) has ended.
inline bool Tick(MainFrame* frame, int timeoutMs = 30000) {
    frame->GetSupervisor().OnWatchdogAlarm();
    return WaitSettled(frame, timeoutMs);
}

// Closes the window as its close button does and waits until it is gone.
inline bool CloseFrame(wxWeakRef<MainFrame>& frame) {
    if (!frame)
        return true;
    frame->Close(true);
    return WaitFor([&] { return !frame; }, 10000);
}

// The texts of the event log's lines, without their time of day.
inline std::vector<wxString> EventTexts(const wxString& path) {
    std::vector<wxString> texts;
    wxStringTokenizer lines(ReadFile(path), "\n");
    while (lines.HasMoreTokens()) {
        const wxString line = lines.GetNextToken();
        const int separator = line.Find(": ");
        texts.push_back(separator == wxNOT_FOUND ? line : line.Mid(separator + 2));
    }
    return texts;
}

inline long CountOf(const std::vector<wxString>& texts, const wxString& text) {
    return std::count(texts.begin(), texts.end(), text);
}

inline wxString StatusText(MainFrame* frame) {
    return XRCCTRL(*frame, "ID_STATUS", wxStaticText)->GetLabel();
}

// Which lamp picture the window shows: "stop", "starting", "run", or "?".
inline wxString Lamp(MainFrame* frame) {
    const wxImage shown = XRCCTRL(*frame, "ID_IMAGE", wxStaticBitmap)->GetBitmap().ConvertToImage();
    for (const char* name : {"stop", "starting", "run"}) {
        const wxImage picture = StatusBitmap(name).ConvertToImage();
        if (shown.IsOk() && picture.IsOk() && shown.GetSize() == picture.GetSize() &&
            std::memcmp(shown.GetData(), picture.GetData(),
                        3 * picture.GetWidth() * picture.GetHeight()) == 0)
            return name;
    }
    return "?";
}
