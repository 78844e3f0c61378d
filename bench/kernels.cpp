// In-process kernels of a transfer, timed with Google Benchmark: the per-submission rewrite and
// serialisation, the name map of attachment files, file-name sanitising, the cleaning of
// analysis data, and the two list operations of the syncs whose cost grows with the project.
//
// Usage: bench_kernels [Google Benchmark options], e.g. --benchmark_filter=Diff

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "run.hpp"
#include "transfer/analysis.hpp"
#include "transfer/xml.hpp"
#include "utils/joins.hpp"
#include "utils/text.hpp"

namespace {

using mirava::bench::json;

// A page of `count` generated submissions as the server sends it.
std::string page_of(std::size_t count) {
  std::string page = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root><count>" +
                     std::to_string(count) +
                     "</count><next>None</next><previous>None</previous><results>";
  for (std::size_t i = 0; i < count; ++i)
    page += mirava::bench::submission_xml(i);
  page += "</results></root>";
  return page;
}

pugi::xml_node first_submission(pugi::xml_document& doc) {
  return doc.document_element().child("results").first_child();
}

void rewrite(pugi::xml_node submission, const json& edit) {
  const std::string asset_uid = edit["asset_uid"].get<std::string>();
  mirava::xml::update_root_element_tag_and_attrib(
      submission, asset_uid, {{"id", asset_uid}, {"version", edit["version"].get<std::string>()}});
  mirava::xml::update_element_value(submission, "__version__",
                                    edit["__version__"].get<std::string>());
  mirava::xml::update_element_value(submission, "tallybox/uuid",
                                    edit["tallybox_uuid"].get<std::string>());
}

void BM_ParsePage(benchmark::State& state) {
  const std::string page = page_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    pugi::xml_document doc;
    mirava::xml::parse_page(doc, page, "bench");
    benchmark::DoNotOptimize(doc.document_element());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParsePage)->Arg(1)->Arg(5000)->Unit(benchmark::kMicrosecond);

// The rewrite gives the same tree when applied again, so one parsed submission serves every
// iteration.
void BM_RewriteSubmission(benchmark::State& state) {
  const std::string page = page_of(1);
  const json edit = mirava::bench::submission_edit_data();
  pugi::xml_document doc;
  mirava::xml::parse_page(doc, page, "bench");
  for (auto _ : state) {
    rewrite(first_submission(doc), edit);
    benchmark::DoNotOptimize(doc.document_element());
  }
}
BENCHMARK(BM_RewriteSubmission)->Unit(benchmark::kMicrosecond);

void BM_SerializeSubmission(benchmark::State& state) {
  const std::string page = page_of(1);
  pugi::xml_document doc;
  mirava::xml::parse_page(doc, page, "bench");
  rewrite(first_submission(doc), mirava::bench::submission_edit_data());
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = mirava::xml::serialize(first_submission(doc));
    bytes += body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SerializeSubmission)->Unit(benchmark::kMicrosecond);

void BM_NameMap(benchmark::State& state) {
  const std::string page = page_of(1);
  pugi::xml_document doc;
  mirava::xml::parse_page(doc, page, "bench");
  for (auto _ : state) {
    const auto map = mirava::xml::get_xml_value_media_mapping(
        mirava::xml::get_all_values_from_xml(first_submission(doc)));
    benchmark::DoNotOptimize(map.size());
  }
}
BENCHMARK(BM_NameMap)->Unit(benchmark::kMicrosecond);

// What the transfer does to each submission between reading its page and posting it.
void BM_SubmissionPipeline(benchmark::State& state) {
  const std::string page = page_of(1);
  const json edit = mirava::bench::submission_edit_data();
  for (auto _ : state) {
    pugi::xml_document doc;
    mirava::xml::parse_page(doc, page, "bench");
    pugi::xml_node submission = first_submission(doc);
    rewrite(submission, edit);
    const auto map =
        mirava::xml::get_xml_value_media_mapping(mirava::xml::get_all_values_from_xml(submission));
    const std::string body = mirava::xml::serialize(submission);
    benchmark::DoNotOptimize(map.size());
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_SubmissionPipeline)->Unit(benchmark::kMicrosecond);

void BM_GetValidFilename(benchmark::State& state) {
  const std::vector<std::string> values = {
      "house photo 31_42.jpg", "Zoë Ñúñez",         "  Mário Conceição.png ", "Амина Петрова",
      "田中 花子 (1).jpg",     "1709627102541.jpg", "a/b\\c:d*e?f.txt",       "Đà Lạt – 17"};
  // One name per iteration, in turn, so that the time is that of one name.
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mirava::get_valid_filename(values[next]));
    next = next + 1 == values.size() ? 0 : next + 1;
  }
}
BENCHMARK(BM_GetValidFilename)->Unit(benchmark::kNanosecond);

void BM_CleanSupDetails(benchmark::State& state) {
  const json details = mirava::bench::supplemental_details(7);
  for (auto _ : state)
    benchmark::DoNotOptimize(mirava::analysis::clean_sup_details(details));
}
BENCHMARK(BM_CleanSupDetails)->Unit(benchmark::kMicrosecond);

// The lists of a size are built once: building 400,000 records takes longer than joining them.
const mirava::bench::JoinLists& join_lists(std::size_t count) {
  static std::map<std::size_t, mirava::bench::JoinLists> built;
  auto it = built.find(count);
  if (it == built.end())
    it = built.emplace(count, mirava::bench::join_lists(count)).first;
  return it->second;
}

const mirava::bench::SyncLists& sync_lists(std::size_t count) {
  static std::map<std::size_t, mirava::bench::SyncLists> built;
  auto it = built.find(count);
  if (it == built.end())
    it = built.emplace(count, mirava::bench::sync_lists(count)).first;
  return it->second;
}

// Each size is timed after one untimed call, so that every size is measured alike: with the
// allocator's free memory and the process's pages already in place, not on the first touch of
// fresh memory, which the smaller sizes would otherwise escape on their repeated iterations.
template <class Operation>
void time_list_operation(benchmark::State& state, Operation operation) {
  benchmark::DoNotOptimize(operation());
  for (auto _ : state)
    benchmark::DoNotOptimize(operation());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LeftJoin(benchmark::State& state) {
  const auto& lists = join_lists(static_cast<std::size_t>(state.range(0)));
  time_list_operation(state, [&] { return mirava::left_join(lists.src, lists.dest, "_uuid"); });
}
BENCHMARK(BM_LeftJoin)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

void BM_DiffUuids(benchmark::State& state) {
  const auto& lists = sync_lists(static_cast<std::size_t>(state.range(0)));
  time_list_operation(state, [&] { return mirava::run::diff_uuids(lists.src, lists.dest); });
}
BENCHMARK(BM_DiffUuids)->Arg(100'000)->Arg(400'000)->Unit(benchmark::kMillisecond);

// The growth from 100,000 to 400,000 entries, timed side by side: each iteration runs both sizes
// in turn, so that a slow spell of a shared machine falls on both sides of one ratio, and the
// median of the ratios is reported (counters `ratio`, `small_ms`, `large_ms`).
template <class Operation>
void time_growth(benchmark::State& state, Operation small, Operation large) {
  benchmark::DoNotOptimize(small());
  benchmark::DoNotOptimize(large());
  std::vector<double> ratios;
  std::vector<double> small_ms;
  std::vector<double> large_ms;
  const auto timed = [&state](const Operation& operation) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(operation());
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    state.SetIterationTime(ms / 1e3);
    return ms;
  };
  for (auto _ : state) {
    small_ms.push_back(timed(small));
    large_ms.push_back(timed(large));
    ratios.push_back(large_ms.back() / small_ms.back());
  }
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2.0;
  };
  state.counters["ratio"] = median(ratios);
  state.counters["small_ms"] = median(small_ms);
  state.counters["large_ms"] = median(large_ms);
}

void BM_DiffUuidsGrowth(benchmark::State& state) {
  const auto& small = sync_lists(100'000);
  const auto& large = sync_lists(400'000);
  using Run = std::function<std::vector<std::string>()>;
  time_growth<Run>(
      state, [&] { return mirava::run::diff_uuids(small.src, small.dest); },
      [&] { return mirava::run::diff_uuids(large.src, large.dest); });
}
BENCHMARK(BM_DiffUuidsGrowth)->Iterations(25)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LeftJoinGrowth(benchmark::State& state) {
  const auto& small = join_lists(100'000);
  const auto& large = join_lists(400'000);
  using Run = std::function<json()>;
  time_growth<Run>(
      state, [&] { return mirava::left_join(small.src, small.dest, "_uuid"); },
      [&] { return mirava::left_join(large.src, large.dest, "_uuid"); });
}
BENCHMARK(BM_LeftJoinGrowth)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
