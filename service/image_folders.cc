/*
 * Builds the paths scanned images are written to and clears what an earlier run left in them.
 * PrepareAtStart has to run before a scan stores its image, as it empties the eSCL folders
 * outright; docroot's leftovers it only lists, and RemoveFiles can delete that list later. Errors
 * from creating and removing files are discarded, so one such failure does not stop the steps
 * after it.
 */
#include "service/image_folders.h"

#include <system_error>
#include <utility>

#include "common/names.h"
#include "service/http_routing.h"

namespace quillet {

namespace {

constexpr std::string_view kEsclFolderName = "escl";
// Start-up preparation and the leftover search both loop over this list, so a kind absent from it
// would have its folders neither created nor cleared.
constexpr TransferKind kKinds[] = {TransferKind::kFile, TransferKind::kNative};

}  // namespace

ImageFolders::ImageFolders(std::filesystem::path program_folder)
    : docroot_(program_folder / std::string(kDocrootFolderName)),
      escl_(program_folder / std::string(kEsclFolderName)) {}

std::string_view ImageFolders::SubfolderName(TransferKind kind) {
  return kind == TransferKind::kFile ? "tmp" : "temp";
}

std::filesystem::path ImageFolders::For(ScanOrigin origin, TransferKind kind) const {
  const std::filesystem::path& base = origin == ScanOrigin::kEscl ? escl_ : docroot_;
  return base / std::string(SubfolderName(kind));
}

std::vector<std::filesystem::path> ImageFolders::PrepareAtStart() const {
  std::error_code ignored;
  for (TransferKind kind : kKinds) {
    std::filesystem::create_directories(For(ScanOrigin::kPage, kind), ignored);
  }
  std::vector<std::filesystem::path> leftovers = FindLeftoverImages(docroot_);
  // The eSCL jobs' folders are the service's alone: emptied whole, since no job outlives the
  // process.
  for (TransferKind kind : kKinds) {
    std::filesystem::remove_all(For(ScanOrigin::kEscl, kind), ignored);
    std::filesystem::create_directories(For(ScanOrigin::kEscl, kind), ignored);
  }
  // Loose files directly in escl go too; the subfolders just created are not regular files and
  // stay.
  for (const auto& entry : std::filesystem::directory_iterator(escl_, ignored)) {
    if (entry.is_regular_file(ignored)) std::filesystem::remove(entry.path(), ignored);
  }
  // Replaces the whole mode: the owner has full access, group and others none.
  std::filesystem::permissions(escl_, std::filesystem::perms::owner_all, ignored);
  return leftovers;
}

std::vector<std::filesystem::path> FindLeftoverImages(const std::filesystem::path& docroot) {
  std::vector<std::filesystem::path> found;
  for (TransferKind kind : kKinds) {
    std::error_code ec;
    const std::filesystem::path folder = docroot / std::string(ImageFolders::SubfolderName(kind));
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (!(name.ends_with(".jpg") || name.ends_with(".bmp") || name.ends_with(kUnservedSuffix))) {
        continue;
      }
      std::error_code ignored;
      // A link counts even if its target is gone, and removing it later deletes the link, not the
      // target. A directory named like an image is skipped.
      if (entry.is_regular_file(ignored) || entry.is_symlink(ignored)) {
        found.push_back(entry.path());
      }
    }
  }
  return found;
}

void RemoveFiles(const std::vector<std::filesystem::path>& files) {
  for (const std::filesystem::path& file : files) {
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
}

void RemoveLeftoverImages(const std::filesystem::path& docroot) {
  RemoveFiles(FindLeftoverImages(docroot));
}

}  // namespace quillet
