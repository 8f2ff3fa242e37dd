#include "agentic/worker/workstream_report.hpp"

#include <nlohmann/json.hpp>

#include "agentic/record_value.hpp"
#include "json/pretty.hpp"

namespace kelvane::agentic {

std::string ChangedFile::serialize() const { return json::write_record(*this); }
nlohmann::json ChangedFile::to_value() const { return record_to_value(*this); }

std::string DiffStat::serialize() const { return json::write_record(*this); }
nlohmann::json DiffStat::to_value() const { return record_to_value(*this); }

std::string DebugPacket::serialize() const { return json::write_record(*this); }
nlohmann::json DebugPacket::to_value() const { return record_to_value(*this); }
std::string DebugPacket::pretty() const { return json::pretty_from_compact(serialize()); }

std::string WorkstreamReport::serialize() const { return json::write_record(*this); }
nlohmann::json WorkstreamReport::to_value() const { return record_to_value(*this); }
WorkstreamReport WorkstreamReport::deserialize(const nlohmann::json& value) {
  return record_from_value<WorkstreamReport>(value);
}

}  // namespace kelvane::agentic
