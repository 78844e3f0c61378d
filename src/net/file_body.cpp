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

Download::Download(fs::path final_path) : final_path_(std::move(final_path)) {
  if (!final_path_.has_filename())
    throw Failure("Cannot download to " + path_utf8(final_path_) + ": it names no file");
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
  name += ".part";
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
    throw Failure(error);  // an empty body
  const bool flushed = flush_to_disk(file_);
  const int flush_error = errno;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) {
    discard();
    throw Failure("Cannot write " + path_utf8(final_path_) + ": " +
                  system_error_text(flushed ? errno : flush_error));
  }
  std::error_code renamed;
  fs::rename(temp_path_, final_path_, renamed);
  if (renamed) {
    discard();
    throw Failure("Cannot write " + path_utf8(final_path_) + ": " + renamed.message());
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
    throw Failure("Cannot read " + path_utf8(path) + ": " + sized.message());
  size_ = static_cast<curl_off_t>(size);
  file_ = open_file(path, "rb");
  if (file_ == nullptr)
    throw Failure("Cannot read " + path_utf8(path) + ": " + system_error_text(errno));
}

void FileSource::rewind() {
  std::rewind(file_);
  position_ = 0;
}

std::size_t FileSource::read(char* buffer, std::size_t size, std::size_t count, void* self) {
  return static_cast<FileSource*>(self)->read(buffer, size * count);
}

int FileSource::seek(void* self, curl_off_t offset, int origin) {
  auto& source = *static_cast<FileSource*>(self);
  if (origin != SEEK_SET || offset < 0 || offset > source.size_)
    return CURL_SEEKFUNC_CANTSEEK;
  std::rewind(source.file_);
  source.position_ = 0;
  char buffer[16 * 1024];
  while (source.position_ < offset) {
    const auto step =
        static_cast<std::size_t>(std::min<curl_off_t>(offset - source.position_, sizeof buffer));
    if (std::fread(buffer, 1, step, source.file_) != step)
      return CURL_SEEKFUNC_FAIL;
    source.position_ += static_cast<curl_off_t>(step);
  }
  return CURL_SEEKFUNC_OK;
}

std::size_t FileSource::read(char* buffer, std::size_t wanted) {
  const auto left = static_cast<std::size_t>(size_ - position_);
  const std::size_t n = std::fread(buffer, 1, std::min(wanted, left), file_);
  position_ += static_cast<curl_off_t>(n);
  if (n == 0 && left > 0) {
    // The size announced in the body no longer holds: the file shrank or broke.
    error_ = "Cannot read " + path_utf8(path_) + ": " +
             (std::ferror(file_) != 0 ? system_error_text(errno)
                                      : std::string("the file changed while it was sent"));
    return CURL_READFUNC_ABORT;
  }
  return n;
}

}  // namespace mirava::http
