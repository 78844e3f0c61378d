#include "run_migrate.hpp"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "errors.hpp"
#include "helpers/config.hpp"
#include "helpers/copies_record.hpp"
#include "helpers/durable_file.hpp"
#include "helpers/file_lock.hpp"
#include "helpers/records.hpp"
#include "net/url.hpp"
#include "transfer/check.hpp"
#include "utils/paths.hpp"

namespace mirava::run {

namespace fs = std::filesystem;

namespace {

// A side of the configuration file as a run derives its endpoint set (the addresses checked the
// same way), with no project: the file's `asset_uid` members are not used.
struct Side {
  json set;
  std::string portal_url() const { return endpoint(set, "portal_url"); }
  http::Fields headers() const { return headers_of(set); }
  std::string asset_url(const std::string& uid) const {
    return endpoint(set, "assets_url") + "/" + uid;
  }
};

struct Sides {
  Side src;
  Side dest;
};

Sides read_sides(const std::string& config_file) {
  std::ifstream in(utf8_path(config_file), std::ios::binary);
  if (!in)
    throw Failure("Could not read config file " + config_file, FailureKind::configuration);
  std::ostringstream text;
  text << in.rdbuf();
  const json file = json::parse(text.str(), nullptr, false);
  if (file.is_discarded())
    throw Failure("Config file " + config_file + " is not valid JSON", FailureKind::configuration);
  const auto side = [&](const char* loc) {
    json members =
        required_object(file, loc, "config file " + config_file, FailureKind::configuration);
    members["asset_uid"] = "";
    try {
      return Side{Config::_append_additional_config_data(members)};
    } catch (const Failure& e) {
      throw Failure(std::string(e.what()) + " (`" + loc + "` of config file " + config_file + ")",
                    e.kind());
    }
  };
  return {side("src"), side("dest")};
}

// A project UID is used in addresses and as a folder name.
bool plain_uid(const std::string& uid) {
  return !uid.empty() && is_safe_asset_uid(uid);
}

// Every record of a paged project list, following `next`.
std::vector<json> project_list(const Side& side, const http::Limits& limits) {
  std::vector<json> projects;
  std::string address = endpoint(side.set, "assets_url") + "/";
  PageChain chain("the project list at " + http::redact_userinfo(address));
  bool first = true;
  while (!address.empty()) {
    http::Request request;
    request.url = address;
    request.headers = side.headers();
    if (first)
      request.params = {{"format", "json"}, {"limit", "100"}};
    first = false;
    request.repeatable = true;
    chain.visit(request.url, request.params);
    json page = parse_json(http::checked(request, limits));
    for (const json& record : page_results(page, http::redact_userinfo(address)))
      projects.push_back(record);
    const auto next = page.find("next");
    address = next != page.end() && next->is_string() ? next->get<std::string>() : std::string();
  }
  return projects;
}

// The project record, or the status that refused it.
struct ProjectRead {
  std::optional<json> record;
  long status = 0;
};

ProjectRead read_project(const Side& side, const std::string& uid, const http::Limits& limits) {
  http::Request request;
  request.url = side.asset_url(uid);
  request.headers = side.headers();
  request.params = {{"format", "json"}};
  request.repeatable = true;
  const http::Response response = http::send(request, limits);
  if (response.status == 200)
    return {parse_json(response), 200};
  if (response.status == 404 || response.status == 401 || response.status == 403)
    return {std::nullopt, response.status};
  throw Failure(http::status_failure_text(response.status, response.reason,
                                          http::redact_userinfo(request.url)),
                http::status_failure_kind(response.status));
}

bool has_deployment(const json& project) {
  const auto found = project.find("has_deployment");
  return found != project.end() && found->is_boolean() && found->get<bool>();
}

std::string text_of(const json& record, const char* key) {
  const auto found = record.find(key);
  return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The UIDs of a plan file: one a line, "#" comments and blank lines ignored.
std::vector<std::string> plan_file(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in)
    throw Failure("Could not read the migration plan " + path, FailureKind::configuration);
  std::vector<std::string> uids;
  for (std::string line; std::getline(in, line);) {
    if (const auto hash = line.find('#'); hash != std::string::npos)
      line.erase(hash);
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos)
      continue;
    const auto last = line.find_last_not_of(" \t\r");
    uids.push_back(line.substr(first, last - first + 1));
  }
  return uids;
}

// A copy being made: written before the destination project is created and removed once the
// record of copies holds it, so that a run that dies in between (after the server made the
// project, before its answer was used) finds the project again by its name and its creation
// time, not earlier than this file's.
struct Creating {
  std::string name;
  std::string when;
};

fs::path creating_path(const fs::path& project_folder) {
  return project_folder / "creating.json";
}

std::optional<Creating> read_creating(const fs::path& project_folder) {
  std::ifstream in(creating_path(project_folder), std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const json record = json::parse(text.str(), nullptr, false);
  if (!record.is_object())
    return std::nullopt;
  return Creating{text_of(record, "name"), text_of(record, "when")};
}

// How far the server's clock may be behind ours when a project it made is matched with the note
// written before its creation.
constexpr long long kClockSkew = 600;

// Seconds since 1970 of a UTC time written "2024-05-14T08:03:51…" (fractions and zone ignored).
std::optional<long long> seconds_of(const std::string& text) {
  std::tm t{};
  std::istringstream in(text.substr(0, 19));
  in >> std::get_time(&t, "%Y-%m-%dT%H:%M:%S");
  if (in.fail())
    return std::nullopt;
#ifdef _WIN32
  return static_cast<long long>(_mkgmtime(&t));
#else
  return static_cast<long long>(timegm(&t));
#endif
}

// Chains the front end's observer and notes the UID of a project the run creates.
class CreationWatch : public RunObserver {
 public:
  CreationWatch(RunObserver* next, std::function<void(const RunEvent&)> on_created)
      : next_(next), on_created_(std::move(on_created)) {}
  void on_event(const RunEvent& event) override {
    if (event.kind == RunEvent::Kind::project_created)
      on_created_(event);
    if (next_ != nullptr)
      next_->on_event(event);
  }

 private:
  RunObserver* next_;
  std::function<void(const RunEvent&)> on_created_;
};

class Migrator {
 public:
  Migrator(const RunOptions& options, bool dry_run)
      : options_(options),
        dry_run_(dry_run),
        cancel_(options.cancel ? options.cancel : std::make_shared<CancelToken>()),
        limits_(run_limits(options.limits, 1, cancel_)),
        sides_(read_sides(options.config_file ? *options.config_file
                                              : path_utf8(Config::DEFAULT_CONFIG_LOCATION()))),
        root_(Config::BASE_DIR()),
        log_(Config::LOG_LOCATION()),
        record_(copies_record::location()) {}

  std::vector<std::string> plan_uids(const std::string& plan) {
    if (plan != "all")
      return plan_file(plan);
    std::vector<std::string> uids;
    for (const json& project : project_list(sides_.src, limits_)) {
      const std::string uid = text_of(project, "uid");
      if (!uid.empty())
        uids.push_back(uid);
    }
    return uids;
  }

  MigrationRow project(const std::string& uid, std::size_t number, std::size_t count);

  const fs::path& root() const { return root_; }
  const fs::path& log() const { return log_; }

 private:
  // A run of one project with its own program folder (its failures list, the record of a run
  // that stopped early, its check report).
  RunOptions project_run(const std::string& src_uid, const std::string& dest_uid) const {
    RunOptions o = options_;
    o.validate = false;
    o.cancel = cancel_;
    o.src_asset_uid.reset();
    o.config_overlay = {{"src", {{"asset_uid", src_uid}}}, {"dest", {{"asset_uid", dest_uid}}}};
    return o;
  }
  void run_in_folder(const std::string& src_uid, const RunOptions& o) const {
    Config::set_base_dir(project_folder(src_uid));
    struct Restore {
      const fs::path& root;
      ~Restore() { Config::set_base_dir(root); }
    } restore{root_};
    std::string hint;  // a migration is continued by the same command, not by this hint
    main(o, hint);
  }
  fs::path project_folder(const std::string& src_uid) const { return log_ / "migrate" / src_uid; }

  // Records the copy of `src_uid` at `dest_uid`; an entry of it keeps the time it was made.
  void remember(const std::string& src_uid, const std::string& dest_uid, const std::string& name,
                bool complete) const {
    copies_record::Copy copy{
        sides_.src.portal_url(),   src_uid, sides_.dest.portal_url(), dest_uid, name,
        copies_record::now_text(), complete};
    if (const auto earlier =
            copies_record::find(copy.src_server, src_uid, copy.dest_server, record_);
        earlier && earlier->dest_uid == dest_uid)
      copy.when = earlier->when;
    copies_record::remember(copy, record_);
  }

  // The check of a copy, as a value; the report's JSON goes to the project's folder.
  check::Report check(const std::string& src_uid, const std::string& dest_uid) const {
    RunOptions o = project_run(src_uid, dest_uid);
    o.check = true;
    o.analysis_data = true;
    check::Report report;
    o.check_report = &report;
    try {
      run_in_folder(src_uid, o);
    } catch (const CopyLacks&) {
    }
    return report;
  }

  // Brings a copy up to date: a sync with the validation statuses and the analysis data, then
  // the retry of the project's own failures. `finish_asset`: the copy lacks versions or form
  // media (its run stopped after its creation), which the sync's run adds first.
  void complete(const std::string& src_uid, const std::string& dest_uid, bool finish_asset) const {
    RunOptions sync = project_run(src_uid, dest_uid);
    sync.sync = sync.validation_statuses = sync.analysis_data = true;
    sync.finish_asset = finish_asset;
    try {
      run_in_folder(src_uid, sync);
    } catch (const EarlyExit&) {
      // Every submission is there whole; the statuses and analysis data may still differ, and
      // sync mode ends before it copies them then.
      for (const bool statuses : {true, false}) {
        RunOptions alone = project_run(src_uid, dest_uid);
        alone.validation_statuses = statuses;
        alone.analysis_data = !statuses;
        try {
          run_in_folder(src_uid, alone);
        } catch (const EarlyExit&) {
        }
      }
    }
    std::error_code ec;
    const fs::path failures = project_folder(src_uid) / Config::LOG_DIR / Config::FAILURES_FILE;
    if (fs::file_size(failures, ec) > 0 && !ec) {
      RunOptions retry = project_run(src_uid, dest_uid);
      retry.last_failed = true;
      try {
        run_in_folder(src_uid, retry);
      } catch (const EarlyExit&) {
      }
    }
  }

  // The destination project a run that died while creating it made, found by its name and a
  // creation time not earlier than the note's; empty when there is none. Several are named.
  std::string find_created(const Creating& creating) const {
    const auto noted = seconds_of(creating.when);
    if (!noted)
      return {};
    std::vector<json> made;
    for (const json& project : project_list(sides_.dest, limits_)) {
      const auto created = seconds_of(text_of(project, "date_created"));
      if (text_of(project, "name") == creating.name && created && *created >= *noted - kClockSkew)
        made.push_back(project);
    }
    if (made.empty())
      return {};
    std::sort(made.begin(), made.end(), [](const json& a, const json& b) {
      return text_of(a, "date_created") < text_of(b, "date_created");
    });
    const std::string uid = text_of(made.back(), "uid");
    if (made.size() > 1) {
      std::string others;
      for (std::size_t i = 0; i + 1 < made.size(); ++i)
        others += (i ? ", " : "") + text_of(made[i], "uid");
      std::cout << "⚠️ " << made.size() << " projects named \"" << creating.name
                << "\" were made on the destination since " << creating.when
                << ": completing the newest (" << uid << "); the others (" << others
                << ") are copies of earlier attempts that no record holds" << std::endl;
    } else {
      std::cout << "🔎 Found the copy a stopped run had created: " << uid << std::endl;
    }
    return uid;
  }

  MigrationRow attempt(MigrationRow& row, bool& announced, std::size_t number, std::size_t count);

  const RunOptions& options_;
  bool dry_run_;
  std::shared_ptr<CancelToken> cancel_;
  http::Limits limits_;
  Sides sides_;
  fs::path root_;
  fs::path log_;
  fs::path record_;
};

// The copy lacks its deployment, a deployed version or a form media file.
bool lacks_project_parts(const check::Report& report) {
  return std::any_of(
      report.differences.begin(), report.differences.end(), [](const check::Difference& d) {
        return d.kind == check::Kind::not_deployed || d.kind == check::Kind::versions_missing ||
               d.kind == check::Kind::media_missing;
      });
}

void fill_counts(MigrationRow& row, const check::Report& report) {
  const check::Counts& c = report.counts;
  row.submissions_total = c.submissions_src;
  row.submissions_copied = c.submissions_src - c.submissions_missing;
  row.files_total = c.files_src;
  row.files_copied = c.files_src - c.files_missing - c.files_of_missing_submissions;
  const std::string summary = check::summary(report);
  const auto last = summary.find_last_of('\n', summary.size() - 2);
  row.check = summary.substr(last == std::string::npos ? 0 : last + 1);
  while (!row.check.empty() && row.check.back() == '\n')
    row.check.pop_back();
  row.state = report.holds_everything() ? "complete" : "incomplete";
}

MigrationRow Migrator::project(const std::string& uid, std::size_t number, std::size_t count) {
  cancel_->throw_if_cancelled();
  MigrationRow row;
  row.src_uid = uid;
  bool announced = false;
  try {
    return attempt(row, announced, number, count);
  } catch (const Failure& failure) {
    // A read that fails before the copy (the project, the destination's list) ends this project
    // alone, as a failed copy does.
    if (!announced)
      std::cout << "📦 " << number << "/" << count << " " << uid << std::endl;
    row.state = "failed";
    row.reason = failure.what();
    std::cout << "❌ " << row.reason << std::endl;
    return row;
  }
}

MigrationRow Migrator::attempt(MigrationRow& row, bool& announced, std::size_t number,
                               std::size_t count) {
  const std::string uid = row.src_uid;
  const auto skipped = [&](const std::string& why) {
    row.state = "skipped";
    row.reason = why;
    std::cout << "⏭️ Skipped: " << why << std::endl;
    return row;
  };
  if (!plain_uid(uid)) {
    std::cout << "📦 " << number << "/" << count << " " << uid << std::endl;
    announced = true;
    return skipped("not a project UID");
  }
  const ProjectRead source = read_project(sides_.src, uid, limits_);
  row.name = source.record ? text_of(*source.record, "name") : std::string();
  std::cout << "📦 " << number << "/" << count << " " << (row.name.empty() ? uid : row.name) << " ("
            << uid << ")" << std::endl;
  announced = true;
  if (!source.record)
    return skipped("the source token may not read it (HTTP " + std::to_string(source.status) + ")");
  if (!has_deployment(*source.record))
    return skipped("not deployed");

  const fs::path folder = project_folder(uid);
  std::string dest_uid;
  if (const auto copy =
          copies_record::find(sides_.src.portal_url(), uid, sides_.dest.portal_url(), record_)) {
    const ProjectRead there = read_project(sides_.dest, copy->dest_uid, limits_);
    if (there.record) {
      dest_uid = copy->dest_uid;
    } else if (there.status == 404) {
      std::cout << "🗑️ The copy " << copy->dest_uid
                << " is no longer on the destination: it is forgotten" << std::endl;
      if (!dry_run_)
        copies_record::forget(sides_.dest.portal_url(), copy->dest_uid, record_);
    } else {
      row.dest_uid = copy->dest_uid;
      row.state = "failed";
      row.reason = "the destination token may not read the copy " + copy->dest_uid + " (HTTP " +
                   std::to_string(there.status) + ")";
      std::cout << "❌ " << row.reason << std::endl;
      return row;
    }
  }
  if (dest_uid.empty()) {
    if (const auto creating = read_creating(folder))
      dest_uid = find_created(*creating);
    if (!dest_uid.empty() && !dry_run_) {
      remember(uid, dest_uid, row.name, false);
      durable::remove(creating_path(folder));
    }
  }
  row.dest_uid = dest_uid;

  if (dry_run_) {
    row.state = dest_uid.empty() ? "new copy" : "completion of " + dest_uid;
    std::cout << "📝 Would make " << (dest_uid.empty() ? "a new copy" : "the copy complete")
              << std::endl;
    return row;
  }

  try {
    if (dest_uid.empty()) {
      fs::create_directories(folder);
      durable::write_whole(
          creating_path(folder),
          json{{"name", row.name}, {"when", copies_record::now_text()}}.dump(2) + "\n");
      CreationWatch watch(options_.observer, [&](const RunEvent& event) {
        dest_uid = event.uuid;
        try {
          remember(uid, dest_uid, row.name, false);
          durable::remove(creating_path(folder));
        } catch (const std::exception& e) {
          // The note of the creation stays: the next run finds the copy by its name.
          std::cerr << e.what() << std::endl;
        }
      });
      RunOptions copy = project_run(uid, uid);
      copy.asset = true;
      copy.observer = &watch;
      try {
        run_in_folder(uid, copy);
      } catch (...) {
        row.dest_uid = dest_uid;
        // A run that failed before the creation leaves nothing to find.
        if (dest_uid.empty())
          durable::remove(creating_path(folder));
        throw;
      }
      row.dest_uid = dest_uid;
    }
    // A copy that holds everything is checked, not touched; one that lacks something (a copy
    // just made lacks the validation statuses and analysis data) is completed and checked again.
    check::Report report = check(uid, dest_uid);
    if (!report.holds_everything()) {
      complete(uid, dest_uid, lacks_project_parts(report));
      report = check(uid, dest_uid);
    }
    fill_counts(row, report);
    remember(uid, dest_uid, row.name, report.holds_everything());
  } catch (const Interrupted&) {
    throw;
  } catch (const Failure& failure) {
    row.state = "failed";
    row.reason = failure.what();
    std::cout << "❌ " << row.reason << std::endl;
  }
  return row;
}

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos)
    return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string of(long long done, long long total) {
  return std::to_string(done) + "/" + std::to_string(total);
}

std::vector<std::vector<std::string>> table_cells(const Migration& migration) {
  std::vector<std::vector<std::string>> rows = {
      {"project", "source UID", "destination UID", "submissions", "files", "check", "state"}};
  for (const MigrationRow& r : migration.rows) {
    const bool counted = r.state == "complete" || r.state == "incomplete";
    rows.push_back({r.name, r.src_uid, r.dest_uid,
                    counted ? of(r.submissions_copied, r.submissions_total) : "",
                    counted ? of(r.files_copied, r.files_total) : "", r.check,
                    r.reason.empty() ? r.state : r.state + ": " + r.reason});
  }
  return rows;
}

void write_reports(Migration& migration, const fs::path& log) {
  std::string csv;
  for (const auto& cells : table_cells(migration)) {
    for (std::size_t i = 0; i < cells.size(); ++i)
      csv += (i ? "," : "") + csv_field(cells[i]);
    csv += "\r\n";
  }
  json list = json::array();
  for (const MigrationRow& r : migration.rows) {
    list.push_back({{"project", r.name},
                    {"src_uid", r.src_uid},
                    {"dest_uid", r.dest_uid},
                    {"submissions_copied", r.submissions_copied},
                    {"submissions_total", r.submissions_total},
                    {"files_copied", r.files_copied},
                    {"files_total", r.files_total},
                    {"check", r.check},
                    {"state", r.state},
                    {"reason", r.reason}});
  }
  migration.csv_path = log / "migration.csv";
  migration.json_path = log / "migration.json";
  durable::write_whole(migration.csv_path, csv);
  durable::write_whole(
      migration.json_path,
      json{{"every_project_complete", migration.every_project_complete()}, {"projects", list}}.dump(
          2) +
          "\n");
}

}  // namespace

bool Migration::every_project_complete() const {
  return std::all_of(rows.begin(), rows.end(), [](const MigrationRow& r) {
    return r.state == "complete" || r.state == "skipped";
  });
}

std::string migration_table(const Migration& migration) {
  const auto cells = table_cells(migration);
  // Widths in code points, so that names in any script line up as far as a terminal allows.
  const auto width = [](const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](unsigned char c) { return (c & 0xC0) != 0x80; }));
  };
  std::vector<std::size_t> widths(cells.front().size(), 0);
  for (const auto& row : cells)
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], width(row[i]));
  std::string text;
  for (const auto& row : cells) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size())
        line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

Migration migrate(const RunOptions& options, const std::string& plan, bool dry_run) {
  Migrator migrator(options, dry_run);
  // One migration at a time, and no single-project run beside it: both use the record of
  // copies, and the projects' folders are the migration's.
  std::error_code ignored;
  fs::create_directories(migrator.log(), ignored);
  const std::optional<FileLock> lock = FileLock::try_take(migrator.log() / ".lock");
  if (!lock)
    throw Failure("Another run is using the log folder " + path_utf8(migrator.log()) +
                      ": wait until it has ended, then start the migration again",
                  FailureKind::local_file);
  const std::vector<std::string> uids = migrator.plan_uids(plan);
  Migration migration;
  for (std::size_t i = 0; i < uids.size(); ++i)
    migration.rows.push_back(migrator.project(uids[i], i + 1, uids.size()));
  if (!dry_run)
    write_reports(migration, migrator.log());
  return migration;
}

}  // namespace mirava::run
