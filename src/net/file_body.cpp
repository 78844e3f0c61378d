#include "net/file_body.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <system_error>

#include "errors.hpp"
#include "utils/paths.hpp"

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace mirava::http {

namespace fs = std::filesystem;

namespace {

// The one guarded spot for the platform calls of file bodies.
std::FILE* open_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
  std::wstring wide_mode(mode, mode + std::strlen(mode));
  return _wfopen(path.c_str(), wide_mode.c_str());
#else
  if (mode[0] == 'r') {
    // A file sent from the attachment cache is never read through a link, even one planted
    // after the cache was looked over.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return nullptr;
    std::FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
      const int error = errno;
      ::close(fd);
      errno = error;
    }
    return file;
  }
  return std::fopen(path.c_str(), mode);
#endif
}

bool flush_to_disk(std::FILE* file) {
  if (std::fflush(file) != 0)
    return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

std::string system_error_text(int error) {
  return std::generic_category().message(error);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Download

namespace {
constexpr std::size_t kTemporaryDigits = 32;
constexpr std::string_view kTemporarySuffix = ".part";
}  // namespace

bool is_download_temporary_name(std::string_view name) {
  if (name.size() != 1 + kTemporaryDigits + kTemporarySuffix.size() || name.front() != '.' ||
      !name.ends_with(kTemporarySuffix))
    return false;
  for (const char c : name.substr(1, kTemporaryDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

Download::Download(fs::path final_path) : final_path_(std::move(final_path)) {
  if (!final_path_.has_filename())
    throw Failure("Cannot download to " + path_utf8(final_path_) + ": it names no file",
                  FailureKind::local_file);
  // Short and of one length whatever the final name: an attachment name may take every byte a
  // file name allows, and a temporary name built from it would then be refused by the file
  // system at every run.
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device random;
  std::string name = ".";
  for (int i = 0; i < 4; ++i) {
    const auto word = static_cast<std::uint32_t>(random());
    for (int shift = 28; shift >= 0; shift -= 4)
      name += kHex[(word >> shift) & 0xF];
  }
  name += kTemporarySuffix;
  temp_path_ = final_path_.parent_path() / utf8_path(name);
}

bool Download::write(const char* data, std::size_t size, std::string& error) {
  if (file_ == nullptr && !open(error))
    return false;
  if (std::fwrite(data, 1, size, file_) != size) {
    error = "Cannot write " + path_utf8(final_path_) + ": " + system_error_text(errno);
    return false;
  }
  return true;
}

void Download::discard() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
  std::error_code ignored;
  fs::remove(temp_path_, ignored);
}

void Download::commit() {
  std::string error;
  if (file_ == nullptr && !open(error))
    throw Failure(error, FailureKind::local_file);  // an empty body
  const bool flushed = flush_to_disk(file_);
  const int flush_error = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) {
    discard();
    throw Failure("Cannot write " + path_utf8(final_path_) + ": " +
                      system_error_text(flushed ? errno : flush_error),
                  FailureKind::local_file);
  }
  std::error_code renamed;
  fs::rename(temp_path_, final_path_, renamed);
  if (renamed) {
    discard();
    throw Failure("Cannot write " + path_utf8(final_path_) + ": " + renamed.message(),
                  FailureKind::local_file);
  }
}

bool Download::open(std::string& error) {
  // Created anew ("x"): whatever already holds the name, a planted link among them, is never
  // written through.
  file_ = open_file(temp_path_, "wbx");
  if (file_ == nullptr) {
    error = "Cannot write " + path_utf8(final_path_) + ": " + system_error_text(errno);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// FileSource

FileSource::FileSource(const fs::path& path, std::string& error) : path_(path), error_(error) {
  std::error_code sized;
  const auto size = fs::file_size(path, sized);
  if (sized)
    throw Failure("Cannot read " + path_utf8(path) + ": " + sized.message(),
                  FailureKind::local_file);
  size_ = size;
  // A file that cannot be opened fails the request before any of it is sent.
  std::FILE* file = open_file(path, "rb");
  if (file == nullptr)
    throw Failure("Cannot read " + path_utf8(path) + ": " + system_error_text(errno),
                  FailureKind::local_file);
  std::fclose(file);
}

void FileSource::rewind() {
  close();
  position_ = 0;
}

std::optional<std::size_t> FileSource::read(char* buffer, std::size_t wanted) {
  const std::uint64_t left = size_ - position_;
  if (left == 0) {
    close();
    return 0;
  }
  if (file_ == nullptr) {
    const std::uint64_t resume = position_;
    if (!open() || (resume > 0 && !seek(resume)))
      return std::nullopt;
  }
  const std::size_t n =
      std::fread(buffer, 1, static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left)), file_);
  position_ += n;
  if (n == 0) {
    // The size announced in the body no longer holds: the file shrank or broke.
    fail(std::ferror(file_) != 0 ? system_error_text(errno)
                                 : std::string("the file changed while it was sent"));
    return std::nullopt;
  }
  if (position_ == size_)
    close();
  return n;
}

bool FileSource::seek(std::uint64_t offset) {
  if (offset > size_)
    return false;
  if (offset == 0) {
    rewind();
    return true;
  }
  if (file_ == nullptr) {
    if (!open())
      return false;
  } else {
    std::rewind(file_);
  }
  // Read forward rather than std::fseek, whose offset is a long: 32 bits on Windows.
  position_ = 0;
  char buffer[16 * 1024];
  while (position_ < offset) {
    const auto step =
        static_cast<std::size_t>(std::min<std::uint64_t>(offset - position_, sizeof buffer));
    if (std::fread(buffer, 1, step, file_) != step) {
      fail(std::ferror(file_) != 0 ? system_error_text(errno)
                                   : std::string("the file changed while it was sent"));
      return false;
    }
    position_ += step;
  }
  return true;
}

bool FileSource::open() {
  file_ = open_file(path_, "rb");
  if (file_ == nullptr)
    return fail(system_error_text(errno));
  return true;
}

void FileSource::close() {
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

bool FileSource::fail(const std::string& why) {
  error_ = "Cannot read " + path_utf8(path_) + ": " + why;
  return false;
}

}  // namespace mirava::http
