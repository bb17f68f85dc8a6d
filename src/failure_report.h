// What the desktop program tells when it cannot open its window: a line on standard error
// and, on Windows, with the local date and time, a line in the log file orvelo.log of its
// data folder (userDataDir, where config.json lives).
#pragma once

#include <string>

namespace orvelo {

inline constexpr char kFailureLogName[] = "orvelo.log";

// A start that failed: "Error al abrir Orvelo: <message>" on standard error. On Windows,
// where nobody sees a windowed program's standard error, the same line also goes to the
// log and, unless the user has been shown the failure already, to a message box. Returns
// once the message box has been closed.
void reportStartFailure(const std::string& message, bool shown);

}  // namespace orvelo
