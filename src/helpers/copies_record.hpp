#pragma once
// The record of the copies this program made: which source project went to which destination
// project, on which servers, when, and whether the copy was last found complete. A front end that
// is asked to copy a project again looks here first, so that it completes the copy it made
// instead of making another project on the user's account.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirava::copies_record {

struct Copy {
  // The source's and the destination's project service addresses, as the configuration names
  // them; compared without a trailing slash and with scheme and host in any case.
  std::string src_server;
  std::string src_uid;
  std::string dest_server;
  std::string dest_uid;
  std::string name;  // the project's name, as the copy was given it
  std::string when;  // when the copy was made: UTC, "2024-05-14T08:03:51Z"
  bool complete = false;
};

// ".log/copies.json" in the program folder.
std::filesystem::path location();

// Every copy of the record at `path`, oldest first; none when there is no file. A file that is
// not a record (not JSON, a link planted in its place) ends with a Failure naming it, rather than
// being taken for an empty record that the next write would replace.
std::vector<Copy> read(const std::filesystem::path& path = location());

// The latest copy of `src_uid` on `src_server` that was made on `dest_server`.
std::optional<Copy> find(const std::string& src_server, const std::string& src_uid,
                         const std::string& dest_server,
                         const std::filesystem::path& path = location());

// Adds `copy`, or replaces the entry of the same destination project; written durably.
void remember(const Copy& copy, const std::filesystem::path& path = location());

// Removes the entry of that destination project, if any; written durably.
void forget(const std::string& dest_server, const std::string& dest_uid,
            const std::filesystem::path& path = location());

// The time now as `when` is written.
std::string now_text();

// An address as the record compares it.
std::string server_key(const std::string& address);

}  // namespace mirava::copies_record
