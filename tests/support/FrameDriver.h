// Driving a main window the way the toolkit and the operator do: clicks,
// watchdog ticks, closing; and reading what it shows and logs.
#pragma once

#include "supervisor/MainFrame.h"
#include "supervisor/StatusIndicator.h"
#include "support/TestSupport.h"

#include <wx/button.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/tokenzr.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

// A click on a button, delivered to the button itself so it travels up to
// its window as a real one does.
inline void ClickOn(wxWindow* receiver, wxWindow* button, int id) {
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(button);
    receiver->GetEventHandler()->ProcessEvent(event);
}

// A click on a button of the main panel.
inline void Click(MainFrame* frame, const char* id) {
    wxWindow* button = wxWindow::FindWindowById(XRCID(id), frame);
    ClickOn(button ? button : frame, button, XRCID(id));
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

inline Supervisor::State StateOf(MainFrame* frame) {
    return frame->GetSupervisor().GetState();
}

// Starts the servers as the Start button does, after ending a start-up
// sequence still held back; returns once they run.
inline bool StartServers(MainFrame* frame) {
    Supervisor& supervisor = frame->GetSupervisor();
    if (!supervisor.CanStart()) {
        supervisor.Stop();
        if (!WaitSettled(frame))
            return false;
    }
    Click(frame, "ID_START");
    return WaitFor([&] { return supervisor.GetState() == Supervisor::State::Running; }, 60000);
}

// Whether an instance port answers an HTTP request now.
inline bool PortAnswers(int port, long timeoutSeconds = 1) {
    const std::atomic<bool> never{false};
    return platform::HttpAnswers(
        wxString::Format("http://localhost:%d/time?orvand=true", port).ToStdString(),
        timeoutSeconds, never);
}

// Whether the button takes a click as the window last updated it: itself
// and everything around it enabled.
inline bool ButtonEnabled(MainFrame* frame, const char* id) {
    wxWindow* button = wxWindow::FindWindowById(XRCID(id), frame);
    return button && button->IsEnabled();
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

// The busy notice shown over the window, a window of its own; null when none.
inline wxWindow* BusyNotice(MainFrame* frame) {
    for (wxWindow* window : wxTopLevelWindows)
        if (window != frame && window->IsShown() && window->GetParent() == frame)
            return window;
    return nullptr;
}

// The text of the busy notice, its lines joined by "\n"; empty when none.
inline wxString BusyText(MainFrame* frame) {
    wxString text;
    std::function<void(wxWindow*)> collect = [&](wxWindow* window) {
        if (auto* label = wxDynamicCast(window, wxStaticText))
            if (!label->GetLabel().empty())
                text += (text.empty() ? "" : "\n") + label->GetLabel();
        for (wxWindow* child : window->GetChildren())
            collect(child);
    };
    if (wxWindow* notice = BusyNotice(frame))
        collect(notice);
    return text;
}

// The notice's Cancel button; null without a notice.
inline wxButton* BusyCancel(MainFrame* frame) {
    wxWindow* notice = BusyNotice(frame);
    return notice ? wxDynamicCast(wxWindow::FindWindowById(wxID_CANCEL, notice), wxButton)
                  : nullptr;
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
