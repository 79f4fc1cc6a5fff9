// The shell's "open" action, shaped after ShellExecuteExW with UTF-8 strings.
//
// For a program: it is started directly with an argument vector (never through /bin/sh); the
// parameter string is split into arguments by the Windows command-line rules, so that
// `name="QuilletServer Web"` reaches the program as one argument. A program named without a
// folder is looked up beside the calling program, then among the platform's tools (P/bin), then
// on PATH; a name ending in ".exe" that is not found is tried without it.
// For a URL (http:, https:, file:) or a "mailto:" address: the desktop's opener, xdg-open, which
// is not waited for.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_error.h"

namespace platform::shell {

// nShow values.
inline constexpr int SW_HIDE = 0;  // no terminal; standard input, output and error are /dev/null
inline constexpr int SW_SHOWNORMAL = 1;  // output goes where the caller's goes

// fMask bits.
inline constexpr DWORD SEE_MASK_DEFAULT = 0x0;
inline constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x40;  // hand the new process back

// Results of WaitForSingleObject.
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// A started process (hProcess). Move-only. Closing it (CloseHandle or the destructor) never waits
// and never kills: a process still running goes on, and is reaped when it ends, so no zombie is
// left behind.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  explicit ProcessHandle(pid_t pid) : pid_(pid) {}
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  bool valid() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The exit status once the process has ended and was waited for; -1 before.
  int exit_code() const { return exit_code_; }
  void Close() noexcept;

 private:
  friend DWORD WaitForSingleObject(ProcessHandle& process, DWORD milliseconds);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
};

// SHELLEXECUTEINFOW, the fields this platform uses.
struct ShellExecuteInfo {
  DWORD fMask = SEE_MASK_DEFAULT;
  std::string lpVerb = "open";  // only "open" (or empty, the same) is known
  std::string lpFile;           // program, URL or mailto: address
  std::string lpParameters;     // one string, split by the Windows command-line rules
  std::string lpDirectory;      // working folder; empty: the caller's
  int nShow = SW_SHOWNORMAL;
  ProcessHandle hProcess;  // out: with SEE_MASK_NOCLOSEPROCESS, the started program (not for links)
};

// Runs the action. False on failure, with the reason as GetLastError(): ERROR_FILE_NOT_FOUND
// (program not found), ERROR_ACCESS_DENIED (not executable), ERROR_DIRECTORY (lpDirectory is no
// folder), ERROR_NO_ASSOCIATION (unknown verb, or no opener for a link).
bool ShellExecuteEx(ShellExecuteInfo& info);

// ShellExecuteW: the same without a process handle. Returns a value above 32 on success, the
// error code (at most 32) otherwise.
std::intptr_t ShellExecute(std::string_view verb, std::string_view file,
                           std::string_view parameters, std::string_view directory, int show);

// From now on, links are opened as the user `uid` (its groups, home and runtime folder) with
// these NAME=value variables added, rather than as this process: a program that runs as root on
// a user's behalf opens the user's browser, never a browser as root. std::nullopt: as this
// process again.
void OpenLinksAs(std::optional<uid_t> uid, std::vector<std::string> environment = {});

// The calling thread's last error of this library.
DWORD GetLastError();

// Waits until the process ends, at most `milliseconds` (INFINITE: no limit). WAIT_OBJECT_0 when
// it ended, WAIT_TIMEOUT when it still runs, WAIT_FAILED for an invalid handle.
DWORD WaitForSingleObject(ProcessHandle& process, DWORD milliseconds);
inline void CloseHandle(ProcessHandle& process) noexcept { process.Close(); }

// The "open" action on a program, hidden, with no folder, then a wait of at most `milliseconds`
// for it to end. False when it could not be started (GetLastError() tells why); a program still
// running after the wait is left to finish on its own, and its exit code is not looked at.
bool RunHiddenAndWait(std::string_view file, std::string_view parameters, DWORD milliseconds);

// CommandLineToArgvW's rules for the arguments after the program name: blanks separate
// arguments; "..." groups; 2n backslashes before a quote give n backslashes and the quote
// delimits; 2n+1 give n and a literal quote; other backslashes are literal; "" inside a quoted
// part gives a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view parameters);

// Where a program named by `file` is: a path with a folder as it is (when it exists); else
// beside the calling program, then among the platform's tools, then on PATH; a name ending in
// ".exe" that is not found is tried without it.
std::optional<std::filesystem::path> FindProgram(std::string_view file);

// The folder of the platform's tools: P/bin for a program in P/lib/quillet, or the folder named
// by SetToolFolderForTesting.
std::filesystem::path ToolFolder();
void SetToolFolderForTesting(const std::filesystem::path& folder);

}  // namespace platform::shell
