#pragma once
// What a Start hands to the run, and how the desktop process begins and ends: the run
// options, the configuration text and its owner-only file, the output streams' encoding.

#include <filesystem>
#include <string>

#include "gui/texts.hpp"
#include "run.hpp"

namespace mirava::gui {

// The run options of every run started from the window that makes a new copy.
run::RunOptions window_run_options(const std::string& config_file);

// The runs that complete an earlier copy, named in `config_file` as the destination: a sync
// that also copies validation statuses and analysis data; when the sync finds every submission
// there, the two standalone syncs; then the retry of the submissions that failed.
enum class Completion { sync, validation_statuses, analysis_data, retry };
run::RunOptions completion_run_options(const std::string& config_file, Completion stage);

// The check of the copy named in `config_file`, whose report goes to `report`.
run::RunOptions check_run_options(const std::string& config_file, check::Report* report);

// The text of config.json for one Start: two-space indent, non-ASCII as itself, no final
// line break. `dest_uid` names the copy a run completes or checks; empty for a new copy.
std::string config_json_text(const RegionAddresses& region, const std::string& src_token,
                             const std::string& src_uid, const std::string& dest_token,
                             const std::string& dest_uid = "");

// The text of a base address the user typed, as the configuration takes it: without white
// space around it and without a trailing slash. Empty when it is no address the window
// accepts: https:// (plain http:// only to this machine) with a host.
std::string checked_base_address(const std::string& typed);

// Writes `text` to `path` readable and writable by the owner only, from the first byte on:
// a new file is created with those permissions and then renamed over any existing one.
// Throws std::runtime_error with the reason on failure.
void write_private_file(const std::filesystem::path& path, const std::string& text);

// Switches standard output and standard error to UTF-8 where the platform needs it;
// failures are ignored.
void switch_streams_to_utf8();

// Ends the process once the event loop has returned. A run may still be going on in its
// worker, which shares the process's static objects, so static destructors must not run:
// the standard C streams are flushed and the process ends at once.
[[noreturn]] void end_process(int status);

}  // namespace mirava::gui
