// The control command's side: the request, the answer lines, the exit
// status.
#include "control/ControlCommand.h"

#include "control/ControlProtocol.h"
#include "platform/Platform.h"
#include "supervisor/Host.h"

#include <wx/filename.h>
#include <wx/intl.h>

#include <cstdio>

namespace {

// The word raise is left out: AskToRaiseWindow sends it itself, and typed as an argument it is not
// taken for a control command.
const char* const kCommands[] = {"status", "start", "stop", "restart", "dump", "statistics"};

// Texts arrive without a final line end. Flushing each one shows progress at once, even when the
// stream is a pipe or a file and would be buffered.
void Print(FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void PrintError(const wxString& text) {
    Print(stderr, "orvand-protocol-server: " + text.utf8_string());
}

int Usage() {
    PrintError(wxGetTranslation(
        "usage: orvand-protocol-server status [--json] | start | stop | restart | dump FILE | "
        "statistics"));
    return kControlUsage;
}

// Sends the request and prints the answer; the exit status it carries.
int Ask(const nlohmann::json& request, bool quiet) {
    const wxString endpoint = platform::ControlEndpoint(kControlName);
    const Timings& timings = TheHost().timings;
    // Stands until an exit line with a whole number arrives. The separate flag is needed because
    // the manager may itself send this same status.
    int exitStatus = kControlChannelTrouble;
    bool ended = false;
    const platform::ControlResult result = platform::AskControl(
        endpoint, request.dump(), timings.controlConnectMs, timings.controlClientSilenceMs,
        [&](const std::string& line) {
            // A line that is not a JSON object is passed over without an exception, and reading
            // goes on.
            const nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
            if (!answer.is_object())
                return true;
            if (answer.contains("out") && answer["out"].is_string() && !quiet)
                Print(stdout, answer["out"].get<std::string>());
            if (answer.contains("err") && answer["err"].is_string() && !quiet)
                Print(stderr, "orvand-protocol-server: " + answer["err"].get<std::string>());
            // An alive line passes all three tests without effect: nothing is printed and the next
            // line is awaited.
            if (answer.contains("exit") && answer["exit"].is_number_integer()) {
                exitStatus = answer["exit"].get<int>();
                ended = true;
                return false;
            }
            return true;
        });
    // An exchange that ended in order but brought no exit line counts as broken off, which is why
    // Done appears again in the switch below.
    if (result == platform::ControlResult::Done && ended)
        return exitStatus;
    if (quiet)
        return kControlChannelTrouble;
    switch (result) {
    case platform::ControlResult::NoManager:
        PrintError(wxGetTranslation("no manager is running for this user"));
        return kControlNoManager;
    case platform::ControlResult::Refused:
        PrintError(wxGetTranslation("the manager's control channel refused the connection"));
        break;
    case platform::ControlResult::TimedOut:
        PrintError(wxGetTranslation("the manager did not answer in time"));
        break;
    case platform::ControlResult::Lost:
    case platform::ControlResult::Done:
        PrintError(wxGetTranslation("the connection to the manager broke off"));
        break;
    }
    return kControlChannelTrouble;
}

} // namespace

// Looks only at args[1], which must match exactly, case included. Wrong or surplus arguments are
// left to RunControlCommand, which answers with the usage text.
bool IsControlCommand(const std::vector<std::string>& args) {
    if (args.size() < 2)
        return false;
    for (const char* command : kCommands)
        if (args[1] == command)
            return true;
    return false;
}

// Reads args[1] unchecked, so IsControlCommand must have returned true first. Bad arguments end in
// Usage before any connection is tried.
int RunControlCommand(const std::vector<std::string>& args) {
    const std::string command = args[1];
    nlohmann::json request = {{"command", command}};
    if (command == "status") {
        if (args.size() > 3 || (args.size() == 3 && args[2] != "--json"))
            return Usage();
        // After the check above a third argument can only be --json, so the count alone decides.
        request["json"] = args.size() == 3;
    } else if (command == "dump") {
        if (args.size() != 3 || args[2].empty())
            return Usage();
        // Relative to where the command was given, not to the manager.
        wxFileName file(wxString(args[2].c_str(), *wxConvFileName));
        file.MakeAbsolute(platform::CurrentDirectory());
        request["file"] = file.GetFullPath().utf8_string();
    } else if (args.size() != 2) {
        return Usage();
    }
    return Ask(request, false);
}

void AskToRaiseWindow() {
    // Being quiet, it prints nothing even when no manager runs, and the exit status is dropped.
    Ask({{"command", "raise"}}, true);
}
