// A folder whose files are served. Its real path is resolved once; each request's file is then
// opened beneath it in one system call, without following any link. A path that does pass a
// symbolic link is resolved in full and taken only where it stays inside the folder.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/sharedfile/shared_file.h"
#include "platform/unique_fd.h"

namespace platform::http {

class Docroot {
 public:
  explicit Docroot(std::filesystem::path folder);
  ~Docroot();
  Docroot(const Docroot&) = delete;
  Docroot& operator=(const Docroot&) = delete;

  struct Served {
    UniqueFd fd;                 // open for reading; not yet shared (see Share)
    std::filesystem::path name;  // the file's name as resolved, for its type
  };

  // The regular file `relative` names beneath the folder ("." and ".." already applied, so it
  // holds neither), opened for reading. Nothing when there is no such file: missing, a folder, a
  // link leading out of the folder, or a file whose resolved name `unserved` refuses. Throws
  // SystemError when the file is there but cannot be opened (no right to read it).
  std::optional<Served> Open(const std::filesystem::path& relative,
                             const std::function<bool(const std::filesystem::path&)>& unserved);

  // The opened file as a served body: sharing reads and refusing writers. Throws SystemError
  // (ERROR_SHARING_VIOLATION) when a writer holds it now.
  static std::unique_ptr<sharedfile::SharedFile> Share(Served& served);

 private:
  // The folder's descriptor, opened on first use and kept; -1 while it cannot be opened.
  int Folder();
  std::optional<Served> OpenFollowingLinks(
      const std::filesystem::path& relative,
      const std::function<bool(const std::filesystem::path&)>& unserved);

  const std::filesystem::path folder_;
  std::mutex mutex_;
  std::atomic<int> fd_{-1};
  std::filesystem::path real_;  // set with fd_
};

}  // namespace platform::http
