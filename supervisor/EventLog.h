// What the manager records: the lines of the event log "error.log", and the
// events the system journal gets (those lines and more).
#pragma once

#include "platform/Platform.h"

#include <wx/datetime.h>
#include <wx/string.h>

// "H:M:S: text\n", local time, no padding.
wxString FormatEventLine(const wxDateTime& when, const wxString& text);

// One thing that happened, as the supervisor reports it.
struct Event {
    enum class Kind {
        ManagerStarted,
        ManagerEnded,
        StartupComplete,   // every instance runs
        StartupIncomplete, // some do not
        StartupFailed,     // none does
        InstanceFailed,    // did not answer its probe: killed and launched again
        WatchdogGaveUp,
        ServiceRestarted,
        StatisticsStarted,
        StartedByOperator,
        StoppedByOperator,
        DumpWritten,
        DumpFailed,
        DumpLoaded,
        LoadFailed,
        LoadStoppedByClosing,  // the manager closed with a load under way
        PortHeld,              // by a process the manager did not start
        InstanceEnded,         // by itself, before it had answered
        StatisticsFailed,      // could not start, or ended with an error
        JournalEntriesDropped, // while the journal did not take entries
        InstanceAnswering,     // answered for the first time since its launch
        InstanceBootLimit,     // did not answer within the boot limit: killed and launched again
        RestartBegun,          // the operator's restart, one instance at a time
        RestartComplete,
        RestartStopped,       // an instance did not answer again in time
        InstanceInBackground, // its launcher ended and left the server listening
        InstanceLaunchFailed, // no process could be made, or it could not run the program
        FrontBalancerFailed,  // the front web server's balancer could not be changed
        ToolkitAssertion,     // the toolkit found a fault; the manager went on
    };

    Kind kind = Kind::ManagerStarted;
    wxString text; // English, whatever the interface language
    int port = 0;  // of the instance concerned; 0: none
    long pid = 0;  // its process; 0: none
    wxString service;
    wxString file; // of a dump
    // The last line the program concerned wrote: why it failed, most often.
    wxString output;
    // Work the control command asked for: its events go to error.log too.
    bool byControlCommand = false;

    // Whether the text is one of the lines of error.log.
    bool InEventLog() const;
    // The event as a journal entry: identifier, MESSAGE_ID, priority, fields.
    platform::JournalFields JournalFields() const;
};
