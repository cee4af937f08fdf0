// What the control command and the manager say to each other: one request
// line, then answer lines, each a JSON object of one line:
//   request  {"command": "status"|"start"|"stop"|"restart"|"dump"|"statistics"|"raise",
//             "json": true (status), "file": "/absolute/path" (dump)}
//   answer   {"out": "text"}   a line for standard output
//            {"err": "text"}   a line for standard error
//            {"alive": true}   long work still under way
//            {"exit": N}       the last line: the command's exit status
// A field of the wrong type, like a request that is no JSON object, is a
// usage error (2) and changes nothing; fields the manager does not know are
// left alone.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The control command's exit statuses, as the manual page lists them.
enum ControlExit {
    kControlOk = 0,
    kControlFailed = 1,          // the work failed or was ended; the reason is printed
    kControlUsage = 2,           // unknown command, missing or bad argument
    kControlNotAllAnswering = 3, // status, start: not all four instances answer
    kControlNoManager = 4,       // no manager runs for this user
    kControlChannelTrouble = 5,  // refused, no answer in time, or the connection broke
};

// The name of the endpoint (socket, pipe) the manager listens on.
constexpr const char kControlName[] = "orvand-protocol-server";

inline std::string ControlLine(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

inline std::string ControlError(const std::string& text, int exitStatus) {
    return ControlLine({{"err", text}}) + ControlLine({{"exit", exitStatus}});
}
