// A fresh machine for one test: a temporary QUILLET_ROOT and program folder, removed afterwards.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace quillet::testing {

// Makes a uniquely named directory holding both folders and points QUILLET_ROOT at one of them;
// destruction restores the variable and deletes the tree. The environment belongs to the whole
// process, so overlapping instances must be destroyed in reverse order.
class TempRoot {
 public:
  TempRoot() {
    std::string templ = (std::filesystem::temp_directory_path() / "quillet-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
    std::filesystem::create_directories(root());
    std::filesystem::create_directories(program_folder());
    const char* old = std::getenv("QUILLET_ROOT");
    if (old) old_root_ = old;
    // Kept apart from the value so that a variable set to empty is not restored as unset.
    had_root_ = old != nullptr;
    ::setenv("QUILLET_ROOT", root().c_str(), 1);
  }
  ~TempRoot() {
    if (had_root_) {
      ::setenv("QUILLET_ROOT", old_root_.c_str(), 1);
    } else {
      ::unsetenv("QUILLET_ROOT");
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  std::filesystem::path path() const { return path_; }
  std::filesystem::path root() const { return path_ / "root"; }
  std::filesystem::path program_folder() const { return path_ / "program"; }

 private:
  std::filesystem::path path_;
  std::string old_root_;
  bool had_root_ = false;
};

}  // namespace quillet::testing
