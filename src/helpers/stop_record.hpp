#pragma once
// The record, beside the failures file, of a run that stopped before it had handled every
// submission of its work. The failures file alone cannot say what such a run never reached (the
// pages it never read); the record tells the next retry of the last failures not to trust it,
// and to copy every submission the destination lacks instead.

#include <filesystem>
#include <optional>
#include <string>

namespace mirava::stop_record {

std::filesystem::path location();

// What the run that left the record was doing ("a full transfer"...); empty text when the
// record cannot be read, which still means that run stopped early. Nothing when there is no
// record.
std::optional<std::string> read();

// Written as posting begins and removed once the work is done, so that a run that is killed
// outright, or whose machine loses power, is known to have stopped early too. Written whole:
// a temporary file beside it is renamed over it.
void write(const std::string& work);
void clear();

}  // namespace mirava::stop_record
