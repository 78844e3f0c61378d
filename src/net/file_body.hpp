#pragma once
// File bodies: an attachment streamed from disk into a multipart post, and a download streamed
// to a temporary name and given its final name only once whole. No file is ever held in memory.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirava::http {

// The file being downloaded. Bytes go to a temporary name beginning with "." beside the final
// name, which is only given to the file once the whole body is on disk.
// Whether `name` is one of the temporary names a download writes to before it is complete
// ("." followed by 32 hexadecimal digits and ".part"): the only names of the attachment cache
// that are never posted.
bool is_download_temporary_name(std::string_view name);

class Download {
 public:
  explicit Download(std::filesystem::path final_path);
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() { discard(); }

  // False with `error` set when the bytes cannot be written.
  bool write(const char* data, std::size_t size, std::string& error);
  // Drops whatever was written, so that a restarted transfer begins on an empty file.
  void discard();
  // Flushes the file to disk and gives it its final name; throws Failure when it cannot.
  void commit();

  // "." followed by 32 random hexadecimal digits and ".part", beside the final name.
  const std::filesystem::path& temp_path() const { return temp_path_; }
  static constexpr std::size_t TEMP_NAME_LENGTH = 1 + 32 + 5;

 private:
  bool open(std::string& error);

  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  std::FILE* file_ = nullptr;
};

// A multipart file part, read from disk as the body is sent. The file is opened at the first
// read of its part and closed once its last byte is read (or the part is begun again), so a
// submission of thousands of files holds one of them open at a time. A fault found while
// sending is written to `error`, which the caller reports once the transfer has been given up.
class FileSource {
 public:
  // Checks that `path` is a file this program can open and read, then closes it again; throws
  // Failure when it is not.
  FileSource(const std::filesystem::path& path, std::string& error);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() { close(); }

  std::uint64_t size() const { return size_; }

  // Each attempt builds its body anew, and its part begins at the first byte.
  void rewind();
  // Up to `wanted` bytes of the part, 0 at its end; nullopt after a fault, with `error` set.
  std::optional<std::size_t> read(char* buffer, std::size_t wanted);
  // Goes to `offset` (at most size()); false after a fault.
  bool seek(std::uint64_t offset);

 private:
  bool open();
  void close();
  bool fail(const std::string& why);

  std::filesystem::path path_;
  std::string& error_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace mirava::http
