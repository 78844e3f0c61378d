#pragma once
// Files that a rerun depends on (the failures file, the record of a run that stopped early):
// written through to the disk before the call returns, so that a power cut right after leaves
// them as the program last said they were, and never opened through a symbolic link, so that
// one planted in the log folder cannot send them elsewhere.

#include <filesystem>
#include <string>

namespace mirava::durable {

// Writes `bytes` to a temporary name beside `path`, syncs it, renames it over `path` and syncs
// the folder: `path` holds either its old content or all of the new.
void write_whole(const std::filesystem::path& path, const std::string& bytes);
// Appends `line` and a line break, synced; a file it creates is made known to its folder too.
void append_line(const std::filesystem::path& path, const std::string& line);
// Removes `path` (nothing when it is absent), then syncs the folder.
void remove(const std::filesystem::path& path);

}  // namespace mirava::durable
