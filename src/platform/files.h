// Whole-file reads and writes, the log file that a child appends to, and paths.
// Paths are UTF-8 text everywhere in the program; the Windows side converts them to
// UTF-16 only where it calls the system (files_windows.cpp).
//
// Permission modes: on POSIX every file and folder gets exactly the mode asked for,
// whatever the umask. Windows has no mode bits; there the files live in the user's own
// data folder, whose inherited access list (the user, SYSTEM and the administrators)
// is what keeps them private, and the mode arguments are not used.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvelo {

#ifdef _WIN32
using FileHandle = void*;  // a HANDLE
inline constexpr char kPathSeparator = '\\';
inline constexpr char kExecutableSuffix[] = ".exe";
#else
using FileHandle = int;  // a descriptor
inline constexpr char kPathSeparator = '/';
inline constexpr char kExecutableSuffix[] = "";  // what ends a program's file name
#endif

// `dir` and `name` joined by the platform's separator (none added when `dir` ends in one).
std::string joinPath(const std::string& dir, const std::string& name);

// `path` made absolute against the working folder and normalised ("." and ".." resolved
// by their names, separators made single). The error carries the system's reason.
Result<std::string> absolutePath(const std::string& path);

// Creates dir and every missing parent; each folder created here gets exactly `mode`.
// Errors read "mkdir <path>: <reason>".
Err makeDirs(const std::string& dir, unsigned mode);

// Writes `data` as the whole content of `path`, creating or truncating it; the file gets
// exactly `mode` whatever the umask. With `durable`, the data reaches the disk before the
// call returns. Errors read "open|write|sync|close <path>: <reason>".
Err writeFileWhole(const std::string& path, std::string_view data, unsigned mode, bool durable = false);

// Replaces the content of `path` so that a crash at any moment leaves either the old or
// the new content: the data goes to "<path>.tmp", reaches the disk and is renamed over
// `path`. An existing file keeps its permissions and must be writable (else the open
// error, and the file stays as it was); a new one gets exactly `newMode`. A symbolic link
// is followed (POSIX). Errors read "open|write|sync|rename <path>: <reason>".
Err replaceFileWhole(const std::string& path, std::string_view data, unsigned newMode);

// The whole content of `path`.
Result<std::string> readFileWhole(const std::string& path);

// Renames `from` to `to`, replacing a file that is there already; on Windows the rename
// reaches the disk before the call returns. Errors read "rename <from> <to>: <reason>".
Err renameReplacing(const std::string& from, const std::string& to);

// Removes a file; failures are ignored.
void removeFile(const std::string& path);

// Removes a file or an empty folder; failures are ignored. (Windows takes '/' as well as
// '\\' between the names.)
void removePath(const std::string& path);

// Whether anything (a file or a folder) exists at `path`.
bool pathExists(const std::string& path);

// A file open for appending, created with `mode` when missing, that a child process can
// take as its standard output and error. Closed when destroyed.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& o) noexcept;
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Errors read "open <path>: <reason>".
  static Result<AppendFile> open(const std::string& path, unsigned mode);
  FileHandle handle() const { return handle_; }
  // Adds all of `text` at the file's end.
  Err write(std::string_view text);

 private:
  explicit AppendFile(FileHandle h) : handle_(h) {}
  void close();
#ifdef _WIN32
  FileHandle handle_ = nullptr;
#else
  FileHandle handle_ = -1;
#endif
};

// The value of an environment variable as UTF-8, empty when it is unset.
std::string envVar(const char* name);

// The folder in which a program named `name` keeps its per-user settings, on every
// system by one rule: `name` inside $LOCALAPPDATA when that is set and not empty, else
// inside the per-user configuration folder (userConfigDir). Not made absolute, not created.
Result<std::string> userSettingsDir(const std::string& name);

// The per-user configuration folder: on Windows the roaming application-data folder
// (%AppData%), on POSIX $XDG_CONFIG_HOME, else $HOME/.config. An error when the
// environment names none.
Result<std::string> userConfigDir();

}  // namespace orvelo
