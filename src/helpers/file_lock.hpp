#pragma once
// An exclusive lock on a file that the operating system releases when the process ends, however
// it ends: a run that crashes or is killed leaves no stale lock behind.

#include <filesystem>
#include <optional>

namespace mirava {

class FileLock {
 public:
  // Takes the lock on `path`, creating the file when missing. Returns nothing when another
  // process (or another open of the file in this one) holds it; throws Failure when the file
  // cannot be opened at all.
  static std::optional<FileLock> try_take(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock() = default;
  void release() noexcept;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace mirava
