#pragma once
// File bodies: an attachment streamed from disk into a multipart post, and a download streamed
// to a temporary name and given its final name only once whole. No file is ever held in memory.

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace mirava::http {

// The file being downloaded. Bytes go to a temporary name beginning with "." beside the final
// name, which is only given to the file once the whole body is on disk.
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

// A multipart file part, read from disk as the body is sent. A fault found while sending is
// written to `error`, which the caller reports once libcurl has given up the transfer.
class FileSource {
 public:
  FileSource(const std::filesystem::path& path, std::string& error);
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() { std::fclose(file_); }

  curl_off_t size() const { return size_; }

  // Each attempt builds its body anew, and libcurl reads a new part from where the file
  // stands: back to the first byte.
  void rewind();

  // libcurl's read and seek callbacks; `self` is the FileSource.
  static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* self);
  static int seek(void* self, curl_off_t offset, int origin);

 private:
  std::size_t read(char* buffer, std::size_t wanted);

  std::filesystem::path path_;
  std::string& error_;
  std::FILE* file_ = nullptr;
  curl_off_t size_ = 0;
  curl_off_t position_ = 0;
};

}  // namespace mirava::http
