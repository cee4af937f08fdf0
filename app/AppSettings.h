// Every setting of the manager, held for the whole run.
#pragma once

#include <wx/string.h>

#include <vector>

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

// A key the settings file holds more than once in one group.
struct RepeatedKey {
    size_t line;      // 1-based, of the line left out
    size_t firstLine; // of the line whose value holds
    wxString group;   // as the file first names it
    wxString key;
};

// The settings file's text with each group once and each key once in its
// group, as the toolkit's settings object takes it without complaint. The
// lines under a group's later headers join the group where it first appears,
// after its last key; a key's later lines are left out, so its first value
// holds. Names compare as the toolkit compares them: regardless of case,
// "\" escapes taken out, a group's path taken apart at "/". A text without
// repeats comes back as it is.
wxString MergeRepeatedGroups(const wxString& text, std::vector<RepeatedKey>* repeated);
