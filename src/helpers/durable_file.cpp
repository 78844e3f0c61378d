/*
 * Makes the durable writes on POSIX systems with raw descriptors: data is written in full and
 * synced with fsync, and the folder holding the file is synced after a file is created, renamed or
 * removed, so its entry survives too. On Windows the same calls use plain streams and a rename
 * without syncing. Every failure becomes a local-file Failure through fail.
 */
#include "helpers/durable_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "errors.hpp"
#include "utils/paths.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace mirava::durable {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& doing, const fs::path& path, int error) {
  throw Failure("Could not " + doing + " " + path_utf8(path) +
                    (error != 0 ? ": " + std::string(std::strerror(error)) : std::string()),
                FailureKind::local_file);
}

#if !defined(_WIN32)
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closing through this reports close's own result, where a late write error can appear; the
  // descriptor is dropped either way so the destructor does not close it twice.
  int release_and_close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

void write_all(int fd, const std::string& bytes, const fs::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so the loop resumes after the bytes taken, and a
    // write cut short by a signal is retried.
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      fail("write", path, errno);
    }
    done += static_cast<std::size_t>(wrote);
  }
}

void sync_folder(const fs::path& folder) {
  const Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Some file systems cannot sync a folder; the rename is then as safe as they make it.
  if (fd.get() >= 0)
    (void)::fsync(fd.get());
}

void sync_and_close(Fd& fd, const fs::path& path) {
  // EINVAL, given by files that cannot be synced, is let pass.
  if (::fsync(fd.get()) != 0 && errno != EINVAL)
    fail("write", path, errno);
  if (fd.release_and_close() != 0)
    fail("write", path, errno);
}
#endif

}  // namespace

void write_whole(const fs::path& path, const std::string& bytes) {
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".part");
#if defined(_WIN32)
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out)
      fail("write", path, 0);
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec)
    fail("write", path, 0);
#else
  std::error_code ignored;
  fs::remove(temporary, ignored);  // a left-over temporary file, or a link planted there
  // O_EXCL with O_NOFOLLOW makes the open fail rather than reuse a file or follow a link that
  // appeared after the removal above; mode 0600 lets only the owner read it.
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0)
    fail("write", path, errno);
  try {
    write_all(fd.get(), bytes, path);
    sync_and_close(fd, path);
  } catch (...) {
    fs::remove(temporary, ignored);
    throw;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // errno is kept before the clean-up, which may change it.
    const int error = errno;
    fs::remove(temporary, ignored);
    fail("write", path, error);
  }
  sync_folder(path.parent_path());
#endif
}

void append_line(const fs::path& path, const std::string& line) {
#if defined(_WIN32)
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << line << '\n';
  out.close();
  if (!out)
    fail("write to", path, 0);
#else
  std::error_code ec;
  // Checked before the open creates the file, so the folder is synced only for a file made by this
  // call.
  const bool existed = fs::exists(fs::symlink_status(path, ec));
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0)
    fail("write to", path, errno);
  write_all(fd.get(), line + '\n', path);
  sync_and_close(fd, path);
  if (!existed)
    sync_folder(path.parent_path());
#endif
}

void remove(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec)
    fail("delete", path, ec.value());
#if !defined(_WIN32)
  sync_folder(path.parent_path());
#endif
}

}  // namespace mirava::durable
