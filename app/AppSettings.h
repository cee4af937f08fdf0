// Every setting of the manager, held for the whole run.
#pragma once

#include <wx/string.h>

struct AppSettings {
    wxString serverCommand;
    wxString statisticsCommand; // run in rails_app, split like serverCommand
    wxString rootPath;
    wxString browserCommand;
    wxString startupDirectory;
    wxString serverAddress;
    wxString databasePath;
    int statisticsPeriod = 0;        // hours; 0: no automatic statistics
    int statisticsLimitMinutes = 60; // a longer statistics job is ended; 0: no limit
    // An instance that has not answered this long after its launch is
    // judged as failed ([server] boot_limit_seconds).
    int bootLimitSeconds = 120;
    bool logMode = false;
    // Each program output file's limit ([server] output_log_limit_mb).
    int outputLogLimitMb = 4;
    // The front web server's balancer manager page, on the loopback, and
    // the balancer over the instances ([front]); both empty: not used.
    wxString frontManagerUrl;
    wxString frontBalancer;
    wxString databaseUser;
    wxString databasePassword;
};

extern AppSettings appSettings;

// The largest output file limit, in MiB, that the settings take.
constexpr long kMaxOutputLogLimitMb = 1024;

// The longest boot limit, in seconds, that the settings take.
constexpr long kMaxBootLimitSeconds = 3600;

// The longest statistics period, in hours, that Set accepts.
constexpr long kMaxStatisticsPeriod = 720;

// The number a text starts with: leading blanks, an optional sign, digits up
// to the first other character; 0 without digits; clamped to the int range.
// *found, when given, tells whether there were digits.
long LeadingInteger(const wxString& text, bool* found = nullptr);
