// What the desktop program tells when it cannot open its window, and when it ends without
// having chosen to: a line on standard error and, with the local date and time, a line in
// the log file orvelo.log of its data folder (userDataDir, where config.json lives) —
// for a failed start, on Windows only.
#pragma once

#include <string>

namespace orvelo {

inline constexpr char kFailureLogName[] = "orvelo.log";

// A start that failed: "Error al abrir Orvelo: <message>" on standard error. On Windows,
// where nobody sees a windowed program's standard error, the same line also goes to the
// log and, unless the user has been shown the failure already, to a message box. Returns
// once the message box has been closed.
void reportStartFailure(const std::string& message, bool shown);

// Makes std::terminate tell what ended the program on standard error and in the log (the
// current exception's what(), or that there was none), then abort. Called first in main.
void installTerminateHandler();

}  // namespace orvelo
