// One HTTP GET that only asks whether a server answers at all.
#pragma once

#include <string>

// True when the server sent back a status line, whatever the status.
bool HttpAnswers(const std::string& url, long timeoutSeconds);
