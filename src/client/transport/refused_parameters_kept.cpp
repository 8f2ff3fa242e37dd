// Keeping the changes made for refused parameters: per base URL and model,
// for the process and in a small file that later processes read.

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "client/transport/refused_parameters.hpp"
#include "fs/atomic_file.hpp"
#include "fs/output_file.hpp"
#include "fs/read_file.hpp"
#include "json/nlohmann_bridge.hpp"
#include "log/log.hpp"

namespace kelvane::client {

namespace {

// Two stores hold the same flags: a mutex-guarded map that answers each lookup, and a JSON file
// merged into that map the first time its path is seen. A lookup copies the flags out; a refusal
// sets one flag in the caller's copy and in the map, and only the call that turns the map's flag
// on goes on to log and rewrite the file. Two switches tie each parameter to its JSON name and its
// flag, and reading, merging and writing loop over them.
constexpr std::string_view kRefusalLogTarget = "kelvane::client";
// More services than anyone uses; past it the oldest entries go.
constexpr std::size_t kMaxKeptServices = 256;

using ServiceKey = std::pair<std::string, std::string>;

// One mutex covers both containers, because reading a file marks its path and fills the map as a
// single step.
struct KeptAdjustments {
  std::mutex mutex;
  std::map<ServiceKey, protocol::RequestAdjustments, std::less<>> by_service;
  // The files this process has read.
  std::set<std::filesystem::path> read_files;
};

KeptAdjustments& kept_adjustments() {
  static KeptAdjustments instance;
  return instance;
}

// These names are the file's format, both written and compared on reading: changing one makes
// entries already on disk lose that flag.
std::string_view refused_parameter_key(RefusedParameter p) {
  switch (p) {
    case RefusedParameter::Metadata:
      return "metadata";
    case RefusedParameter::MaxTokens:
      return "max_tokens";
    case RefusedParameter::Temperature:
      return "temperature";
    case RefusedParameter::ParallelToolCalls:
      return "parallel_tool_calls";
  }
  return "";
}

// A new enumerator must be added here as well as in both switches, or reading, merging and writing
// pass over it. The order is also that of the names in "refused".
constexpr std::array<RefusedParameter, 4> kEveryRefusedParameter = {
    RefusedParameter::Metadata, RefusedParameter::MaxTokens, RefusedParameter::Temperature,
    RefusedParameter::ParallelToolCalls};

// The flag of `a` that stands for the change made for `p` (const when `a` is).
template <class Adjustments>
auto& adjustment_flag(Adjustments& a, RefusedParameter p) {
  // Temperature leaves the switch for the last return, so that every path yields a real reference.
  switch (p) {
    case RefusedParameter::Metadata:
      return a.omit_metadata;
    case RefusedParameter::MaxTokens:
      return a.max_completion_tokens;
    case RefusedParameter::ParallelToolCalls:
      return a.omit_parallel_tool_calls;
    case RefusedParameter::Temperature:
      break;
  }
  return a.omit_temperature;
}

using KeptFile = std::vector<std::pair<ServiceKey, protocol::RequestAdjustments>>;

// What `file` holds, in its order; a missing, unreadable or malformed file
// (or entry) holds nothing.
KeptFile read_kept_file(const std::filesystem::path& file) {
  KeptFile entries;
  std::optional<std::string> text;
  try {
    text = fs::read_file_if_exists(file);
  } catch (const Error& e) {
    KLOG_DEBUG(kRefusalLogTarget, "ignoring unreadable {}: {}", file.string(), e.full_text());
    return entries;
  }
  // No file yet is an ordinary state, so unlike the other failures it is not logged.
  if (!text) return entries;
  const std::optional<json::Data> parsed = json::parse_data_if_valid(*text);
  const nlohmann::json* services = parsed ? json::find_member(**parsed, "services") : nullptr;
  if (services == nullptr || !json::is_array(*services)) {
    KLOG_DEBUG(kRefusalLogTarget, "ignoring malformed {}", file.string());
    return entries;
  }
  for (const nlohmann::json* service : json::elements_of(*services)) {
    const std::string* url = json::string_member(*service, "base_url");
    const std::string* model = json::string_member(*service, "model");
    const nlohmann::json* refused = json::find_member(*service, "refused");
    // A bad entry is skipped alone; the others still count.
    if (url == nullptr || model == nullptr || refused == nullptr || !json::is_array(*refused)) continue;
    protocol::RequestAdjustments adjustments;
    for (const nlohmann::json* name : json::elements_of(*refused)) {
      // An unknown name matches nothing and is dropped: ["metadata","other"] sets only
      // `omit_metadata`, and the next rewrite leaves "other" out.
      for (RefusedParameter p : kEveryRefusedParameter) {
        const std::string* text_name = json::string_of(*name);
        if (text_name != nullptr && *text_name == refused_parameter_key(p))
          adjustment_flag(adjustments, p) = true;
      }
    }
    entries.emplace_back(ServiceKey(*url, *model), adjustments);
  }
  return entries;
}

// Flags are only switched on, so merging a file cannot undo a refusal this process has already
// met.
void merge_into(protocol::RequestAdjustments& into, const protocol::RequestAdjustments& from) {
  for (RefusedParameter p : kEveryRefusedParameter) {
    if (adjustment_flag(from, p)) adjustment_flag(into, p) = true;
  }
}

// Called with the kept state locked.
void read_file_once(KeptAdjustments& k, const std::filesystem::path& file) {
  // The path is marked before the read, so a missing or malformed file is not tried again on each
  // request.
  if (file.empty() || !k.read_files.insert(file).second) return;
  for (const auto& [key, adjustments] : read_kept_file(file)) merge_into(k.by_service[key], adjustments);
}

// Adds `parameter` for `key` to the file: what it holds now (another
// process may have written it meanwhile), with the one change, replaced
// whole.
void keep_in_file(const std::filesystem::path& file, const ServiceKey& key, RefusedParameter parameter) {
  KeptFile entries = read_kept_file(file);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
  if (it == entries.end()) {
    entries.emplace_back(key, protocol::RequestAdjustments{});
    // Appending may move the vector's storage, so the iterator is taken afresh.
    it = entries.end() - 1;
  }
  adjustment_flag(it->second, parameter) = true;
  // New services are appended, so the front is oldest: 257 entries lose the first one. The flag is
  // set beforehand because erasing invalidates `it`.
  if (entries.size() > kMaxKeptServices)
    entries.erase(entries.begin(),
                  entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kMaxKeptServices));

  json::Array services;
  for (const auto& [service, adjustments] : entries) {
    json::Array refused;
    for (RefusedParameter p : kEveryRefusedParameter) {
      if (adjustment_flag(adjustments, p)) refused.emplace_back(std::string(refused_parameter_key(p)));
    }
    services.emplace_back(json::Object{
        {"base_url", service.first}, {"model", service.second}, {"refused", std::move(refused)}});
  }
  const json::Data kept = json::to_data(json::Object{{"services", std::move(services)}});
  // On failure the map still has the change; only later processes miss it.
  try {
    fs::create_private_directories(file.parent_path());
    fs::atomic_write_bytes(file, json::library_dump(kept) + "\n");
  } catch (const Error& e) {
    KLOG_DEBUG(kRefusalLogTarget, "could not keep the refused parameters in {}: {}", file.string(),
               e.full_text());
  }
}

}  // namespace

std::filesystem::path refused_parameters_file(const std::filesystem::path& state_dir) {
  // Joining an empty path would give a relative name in the working directory.
  if (state_dir.empty()) return {};
  return state_dir / "refused-parameters.json";
}

protocol::RequestAdjustments request_adjustments(std::string_view base_url, std::string_view model,
                                                 const std::filesystem::path& file) {
  KeptAdjustments& k = kept_adjustments();
  // Held across the first file read, so other threads wait for the merged flags instead of finding
  // none.
  std::lock_guard lock(k.mutex);
  read_file_once(k, file);
  const auto it = k.by_service.find(ServiceKey(base_url, model));
  return it == k.by_service.end() ? protocol::RequestAdjustments{} : it->second;
}

bool adjust_for_refusal(protocol::RequestAdjustments& adjustments, RefusedParameter parameter,
                        std::string_view base_url, std::string_view model,
                        const std::filesystem::path& file) {
  bool& flag = adjustment_flag(adjustments, parameter);
  // The caller's own copy decides, not the map: another thread may have kept this change after the
  // copy was taken, and this request must still be sent again with it.
  if (flag) return false;
  flag = true;
  const ServiceKey key(base_url, model);
  bool first = false;
  {
    KeptAdjustments& k = kept_adjustments();
    std::lock_guard lock(k.mutex);
    // Merged first, so that a change already in the file is not logged and written as new.
    read_file_once(k, file);
    bool& kept_flag = adjustment_flag(k.by_service[key], parameter);
    first = !kept_flag;
    kept_flag = true;
  }
  if (!first) return true;
  KLOG_EVENT(log::Level::Info, "kelvane::client",
             parameter == RefusedParameter::MaxTokens
                 ? "the service refused a chat request parameter; sending it as max_completion_tokens"
                 : "the service refused a chat request parameter; sending requests without it",
             {"parameter", refused_parameter_key(parameter)}, {"url", base_url}, {"model", model});
  // The lock is released by now, so lookups do not wait for this write.
  if (!file.empty()) keep_in_file(file, key, parameter);
  return true;
}

void forget_refused_parameters() {
  KeptAdjustments& k = kept_adjustments();
  std::lock_guard lock(k.mutex);
  k.by_service.clear();
  // Cleared along with the map, so the next call reads its file again; the file itself stays.
  k.read_files.clear();
}

}  // namespace kelvane::client
