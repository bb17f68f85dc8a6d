// What the failure report needs from the system, each system in its own way
// (failure_report_posix.cpp, failure_report_windows.cpp), and the log it shares.
#pragma once

#include <string>

namespace orvelo {

// The local date and time, "2026-03-14 09:26:53".
std::string localDateTime();

// Appends "<local date and time> <line>" to the log, making the data folder first when it
// is missing (failure_report.cpp).
void appendToLog(const std::string& line);

}  // namespace orvelo
