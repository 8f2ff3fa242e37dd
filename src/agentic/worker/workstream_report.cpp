/*
 * Gives the outcome records their text and value forms by handing each one to the shared record
 * functions, which work from the field lists in the header. A new field therefore belongs in
 * `json_fields` and needs no change here.
 */
#include "agentic/worker/workstream_report.hpp"

#include "agentic/record_value.hpp"
#include "json/pretty.hpp"

namespace kelvane::agentic {

std::string ChangedFile::serialize() const { return json::write_record(*this); }
json::Data ChangedFile::to_value() const { return record_to_value(*this); }

std::string DiffStat::serialize() const { return json::write_record(*this); }
json::Data DiffStat::to_value() const { return record_to_value(*this); }

std::string DebugPacket::serialize() const { return json::write_record(*this); }
json::Data DebugPacket::to_value() const { return record_to_value(*this); }
// Reformats the compact text and not the data value, which keeps the keys in field order.
std::string DebugPacket::pretty() const { return json::pretty_from_compact(serialize()); }

std::string WorkstreamReport::serialize() const { return json::write_record(*this); }
json::Data WorkstreamReport::to_value() const { return record_to_value(*this); }
WorkstreamReport WorkstreamReport::deserialize(const nlohmann::json& value) {
  return record_from_value<WorkstreamReport>(value);
}

}  // namespace kelvane::agentic
