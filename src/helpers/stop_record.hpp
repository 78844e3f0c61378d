#pragma once
// The record, beside the failures file, of a run that stopped before it had handled every
// submission of its work. The failures file alone cannot say what such a run never reached (the
// pages it never read); the record tells the next retry of the last failures not to trust it,
// and to copy every submission the destination lacks instead.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mirava::stop_record {

std::filesystem::path location();

struct Record {
  // What the run was doing ("full transfer"...); empty when the record cannot be read, which
  // still means that run stopped early.
  std::string work;
  // It gave its copies new identifiers: what it copied cannot be found by identifier.
  bool regenerate = false;
  // Whether it had begun to post. A run that took over the failures file writes the record
  // before it clears the file, so a run killed before its first post is known by its list.
  bool began = true;
  // The failures list that run took over from the one before it; never confirmed handled.
  std::vector<std::string> taken_over;
};

// Nothing when there is no record.
std::optional<Record> read();

// Written before the failures file is cleared (`began` false) and again as posting begins, and
// removed once the work is done, so that a run that is killed outright, or whose machine loses
// power, is known to have stopped early too and its list is not lost. Written whole and synced:
// a temporary file beside it is renamed over it.
void write(const Record& record);
void clear();

}  // namespace mirava::stop_record
