// The pages of a person's documents, kept by the service until the document is done: copied out
// of docroot the moment a page is added, so the image clean-up, a reload or a restart never take
// one away. A document is a folder named by an unguessable id; nothing lists them, so it is
// reached only by whoever holds its id. Folders are 0700, files 0600.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::documents {

// A page could not be stored: the disk is full, or another write error. `full` tells the two
// apart so the page can say which.
class StorageError : public std::runtime_error {
 public:
  StorageError(const std::string& what, bool full) : std::runtime_error(what), full_(full) {}
  bool full() const { return full_; }

 private:
  bool full_;
};

// Bounds that keep one person, or one client gone wrong, from filling the disk: a document holds
// at most this many pages (a thick file folder; about 100 MiB of 300 dpi colour pages), and one
// client address holds at most this many documents at a time (the page keeps one; the rest are
// other tabs, other browsers on the same machine, or documents left to expire).
inline constexpr int kMaxPagesPerDocument = 200;
inline constexpr std::size_t kMaxDocumentsPerClient = 20;

// 32 lower-case hex digits from the kernel's random source (128 bits).
std::string NewDocumentId();
bool IsDocumentId(std::string_view text);

// Writes `to` whole or not at all: `fill` writes into a hidden file beside it (same file system),
// which is synced, then renamed. With `exclusive`, an existing `to` is never replaced (false is
// returned instead). The file is 0600. Throws StorageError; what `fill` throws passes through,
// the hidden file removed.
bool WriteAtomically(const std::filesystem::path& to, bool exclusive,
                     const std::function<void(int fd)>& fill);
// Writes all of `data` to `fd`; throws StorageError naming `what`.
void WriteAll(int fd, const char* data, std::size_t size, const std::string& what);
// The same for bytes, and for a copy of the file `from`.
bool WriteFileAtomically(const std::filesystem::path& to, std::string_view bytes,
                         bool exclusive = false);
bool CopyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to,
                        bool exclusive = false);

class DocumentStore {
 public:
  // `keep`: how long a document stays after it was last used.
  DocumentStore(std::filesystem::path root, std::chrono::seconds keep);

  // Creates the folder (0700) and removes documents whose time is up.
  void Prepare();

  // A new document of the client `owner` (its address); nothing when that client holds
  // `limit` documents already.
  std::optional<std::string> Create(std::string_view owner = {},
                                    std::size_t limit = kMaxDocumentsPerClient);
  // Whether the document exists; counts as a use of it.
  bool Use(std::string_view id);
  // Copies the JPEG file in as the next page; returns its number, or 0 when the document holds
  // kMaxPagesPerDocument pages already. Throws StorageError.
  int AddPage(std::string_view id, const std::filesystem::path& jpeg);
  // The file of page `n`, when the document holds it.
  std::optional<std::filesystem::path> Page(std::string_view id, int n) const;
  bool RemovePage(std::string_view id, int n);
  bool Remove(std::string_view id);
  // Removes the documents not used for longer than the keep time.
  void RemoveExpired();

  // The document's folder (for its derived files: recognised text, built PDFs).
  std::filesystem::path Folder(std::string_view id) const;
  std::chrono::seconds keep() const { return keep_; }

 private:
  std::filesystem::path root_;
  std::chrono::seconds keep_;
  mutable std::mutex mutex_;  // page numbering and removal
};

}  // namespace quillet::documents
