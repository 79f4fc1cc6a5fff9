// Where scanned images live. A page scan's image is written into docroot's tmp (file transfer)
// or temp (native transfer), where the web server hands it out; an eSCL job's goes into the same
// two folders under the program folder's escl, outside docroot, and reaches its job only.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "service/scan_request.h"

namespace quillet {

// How the source hands the image over: it writes a file, or gives a bitmap in memory.
enum class TransferKind { kFile, kNative };

class ImageFolders {
 public:
  explicit ImageFolders(std::filesystem::path program_folder);

  // "tmp" for file transfers, "temp" for native ones: the first segment of an image's URL path.
  static std::string_view SubfolderName(TransferKind kind);

  const std::filesystem::path& docroot() const { return docroot_; }
  const std::filesystem::path& escl() const { return escl_; }
  // The folder a scan of `origin` writes its images into for a transfer of `kind`.
  std::filesystem::path For(ScanOrigin origin, TransferKind kind) const;

  // At start-up: the folders exist, and whatever an earlier run left in them is gone (a
  // stopped or killed service's images are nobody's any more). Failures are left to show when a
  // scan needs the folders. The leftover images of docroot are only found here and handed back,
  // for the caller to remove (RemoveFiles) while the service already answers: with many of them
  // that takes long, and a scan's new file is never among them.
  [[nodiscard]] std::vector<std::filesystem::path> PrepareAtStart() const;

 private:
  std::filesystem::path docroot_;
  std::filesystem::path escl_;
};

// Every image and bitmap (finished or still being written) in docroot's tmp and temp.
std::vector<std::filesystem::path> FindLeftoverImages(const std::filesystem::path& docroot);
void RemoveFiles(const std::vector<std::filesystem::path>& files);
// Removes them: RemoveFiles(FindLeftoverImages(docroot)).
void RemoveLeftoverImages(const std::filesystem::path& docroot);

}  // namespace quillet
