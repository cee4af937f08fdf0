// The control command: the program started with a command word talks to
// the manager that runs for this user, prints what it says and ends with
// its exit status. No window, no display needed.
#pragma once

#include <string>
#include <vector>

// True when the first argument is one of the command words.
bool IsControlCommand(const std::vector<std::string>& args);

// Runs the command of args (the program's name first) and returns the
// exit status. Never waits for good: every wait has its limit.
int RunControlCommand(const std::vector<std::string>& args);

// A second copy started without a command: the running manager shows its
// window. Quietly nothing when it cannot.
void AskToRaiseWindow();
