/*
 * Takes an exclusive, non-blocking lock on a whole file, with LockFileEx on Windows and flock
 * elsewhere, and keeps the open handle or descriptor inside a move-only FileLock; closing it in
 * release is what drops the lock. A lock held elsewhere gives an empty result, any other error a
 * local-file Failure.
 */
#include "helpers/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "errors.hpp"
#include "utils/paths.hpp"

namespace mirava {

// The one place that knows how each system locks a file. The lock belongs to the open file,
// not to its name: the file is never removed, so that every run locks the same one.
std::optional<FileLock> FileLock::try_take(const std::filesystem::path& path) {
  FileLock lock;
#if defined(_WIN32)
  // OPEN_ALWAYS creates a missing file, and the wide sharing lets other runs open it to try the
  // lock themselves.
  HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw Failure("Could not open the lock file " + path_utf8(path) + " (error " +
                      std::to_string(GetLastError()) + ")",
                  FailureKind::local_file);
  }
  OVERLAPPED whole_file{};
  // The range of MAXDWORD by MAXDWORD from offset zero covers the whole file; fail-immediately
  // makes a held lock an error instead of a wait.
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &whole_file)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
      return std::nullopt;
    throw Failure("Could not lock " + path_utf8(path) + " (error " + std::to_string(error) + ")",
                  FailureKind::local_file);
  }
  lock.handle_ = handle;
#else
  // Never through a symbolic link: one planted at the lock's name would have the file created
  // wherever it points.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 && errno == ELOOP) {
    throw Failure("Found a symbolic link at " + path_utf8(path) +
                      ": lock files are never opened through one. Remove it and run again",
                  FailureKind::local_file);
  }
  if (fd < 0) {
    throw Failure("Could not open the lock file " + path_utf8(path) + ": " + std::strerror(errno),
                  FailureKind::local_file);
  }
  int taken = 0;
  do {
    // LOCK_NB makes a held lock fail with EWOULDBLOCK at once; a call cut short by a signal is
    // tried again.
    taken = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      return std::nullopt;
    throw Failure("Could not lock " + path_utf8(path) + ": " + std::strerror(error),
                  FailureKind::local_file);
  }
  lock.fd_ = fd;
#endif
  return lock;
}

// The members start empty from their initializers, so the release inside the assignment closes
// nothing.
FileLock::FileLock(FileLock&& other) noexcept {
  *this = std::move(other);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
#if defined(_WIN32)
    // The other is left empty, so its destructor does not drop the lock now held here.
    handle_ = std::exchange(other.handle_, nullptr);
#else
    fd_ = std::exchange(other.fd_, -1);
#endif
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() noexcept {
#if defined(_WIN32)
  if (handle_) {
    CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
  }
#else
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
#endif
}

}  // namespace mirava
