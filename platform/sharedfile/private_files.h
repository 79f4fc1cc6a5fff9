// Files and folders of the machine root that only their owner (root, on a real machine) may use.
// Everyone who may open a file may take its flock, so a lock that another user could take would
// let that user stall or fool root's tools: lock files are 0600, and the folders that hold what
// only root may read are 0700 (0711 where others must pass to reach something they may read).
// Nothing here follows a link at its last step.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace platform::sharedfile {

// Opens the lock file `path` for reading and writing, creating it when missing, never through a
// link. A file this process owns is made 0600 whatever the umask or an earlier version left;
// `*was_private` (when given) tells whether it already was, so that the caller may put a fresh
// one in the place of a file that others could have opened, and may be holding, before.
// -1 (errno set) when it cannot be opened.
int OpenPrivateLockFile(const std::filesystem::path& path, bool* was_private = nullptr);

// Puts a fresh, empty lock file (0600) in the place of `path`: whoever holds the old one holds
// nothing that counts any more. Throws std::system_error.
void ReplaceLockFile(const std::filesystem::path& path);

// Whether the file open on `fd` is a regular file of `owner` that nobody else may open.
bool IsPrivateTo(int fd, uid_t owner);

// Creates `folder` with `mode` and its missing parents with `parent_mode`, whatever the umask.
// An existing `folder` this process owns is given `mode` too, so an earlier, looser one is
// tightened.
void CreateFolder(const std::filesystem::path& folder, mode_t mode, mode_t parent_mode,
                  std::error_code& ec);

}  // namespace platform::sharedfile
