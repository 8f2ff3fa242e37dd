/*
 * Supplies a constant table of session event log entries, one complete JSON object per string, for
 * tests to iterate over. Each entry opens with "kind" and then "at", and "trace", where there is
 * one, closes the object. Because the entries stand for writer output, member order, spacing and
 * the absence of an optional member are part of the data, not just the values. The table holds no
 * state and calls nothing. A test takes an entry as a whole line, and no entry contains a real
 * line break.
 */
#pragma once
// Lines of "events.jsonl" as the writer produces them: at least one per kind,
// with the optional members both present and absent. Shared by the round-trip
// tests and the fuzz corpus check.

#include <string_view>

namespace kelvane::testing {

// Raw literals keep backslashes as JSON escapes: the \n in the first entry is two characters here
// and becomes a line break only when parsed. Some numbers sit at the edge of their field: 255 for
// a u8 depth, 4294967295 for a u32 count, 18446744073709551615 for a u64 size, -2147483648 for an
// i32 exit code. Present zeros such as "recursive_depth":0 differ from an absent member, so keep
// both forms. Fractions of a second appear with three, six and nine digits. "arguments" may be any
// JSON, even a string holding cut-off JSON. The views point at literals, so they never dangle.
inline constexpr std::string_view kWrittenEventLines[] = {
    R"({"kind":"user_message","at":"2024-05-01T10:00:00Z","content":"fix the \"parser\"\n\tplease \\ ü / \u0001"})",
    R"({"kind":"user_message","at":"2024-05-01T10:00:00.250Z","content":"","trace":{"call_tree_id":"tree_0123456789abcdef0123456789abcdef","recursive_depth":0}})",
    R"({"kind":"assistant_message","at":"2024-05-01T10:00:01.000001Z","content":"","tool_calls":[]})",
    R"({"kind":"assistant_message","at":"2024-05-01T10:00:01.000000007Z","content":"Reading it.","tool_calls":[{"id":"call_1","name":"read_file","arguments":{"a":[1,-2,3.5,true,null],"b":{"c":"d"}}},{"id":"call_2","name":"shell","arguments":"{\"cmd\":"}],"protocol_recoveries":[{"kind":"trailing_tool_arguments_trimmed","detail":"trimmed 1 call"},{"kind":"response_envelope_content_extracted"}],"finish_reason":"tool_calls","trace":{"call_tree_id":"t","recursive_call_id":"rcall_1","parent_recursive_call_id":"rcall_0","recursive_depth":2}})",
    R"({"kind":"tool_invocation","at":"2024-05-01T10:00:02Z","call_id":"call_1","name":"read_file","arguments":null})",
    R"({"kind":"tool_invocation","at":"2024-05-01T10:00:02Z","call_id":"call_1","name":"read_file","arguments":{"path":"src/main.cpp"},"trace":{"call_tree_id":"t"}})",
    R"({"kind":"tool_result","at":"2024-05-01T10:00:03Z","call_id":"call_1","name":"read_file","success":true,"content":"int main() {}"})",
    R"({"kind":"tool_result","at":"2024-05-01T10:00:03Z","call_id":"call_1","name":"read_file","success":false,"content":"no such file","trace":{"call_tree_id":"t","recursive_call_id":"r"}})",
    R"({"kind":"tool_output_chunk","at":"2024-05-01T10:00:03Z","call_id":"c","name":"shell","stream":"stdout","content":"line\n"})",
    R"({"kind":"tool_output_chunk","at":"2024-05-01T10:00:03Z","call_id":"c","name":"shell","stream":"stderr","content":"x","trace":{"call_tree_id":"t"}})",
    R"({"kind":"recursive_call_started","at":"2024-05-01T10:00:04Z","recursive_call_id":"rcall_1","recursive_depth":1,"mode":"analysis","query":"find the bug","trace":{"call_tree_id":"t","recursive_call_id":"rcall_1","recursive_depth":1}})",
    R"({"kind":"recursive_call_started","at":"2024-05-01T10:00:04Z","recursive_call_id":"rcall_2","parent_recursive_call_id":"rcall_1","recursive_depth":255,"mode":"execute","query":"q","context_handle_ids":["ctx_1","ctx_2"],"trace":{"call_tree_id":"t"}})",
    R"({"kind":"recursive_call_finished","at":"2024-05-01T10:00:05Z","recursive_call_id":"rcall_1","recursive_depth":1,"success":true,"result_summary":"found it","budget_used":{"total_recursive_calls":1,"remaining_depth":1,"remaining_child_calls_for_parent":5,"remaining_total_calls":19},"trace":{"call_tree_id":"t","recursive_call_id":"rcall_1","recursive_depth":1}})",
    R"({"kind":"recursive_call_finished","at":"2024-05-01T10:00:05Z","recursive_call_id":"rcall_2","parent_recursive_call_id":"rcall_1","recursive_depth":2,"success":false,"result_summary":"","referenced_handle_ids":["ctx_9"],"budget_used":{"total_recursive_calls":4294967295,"remaining_depth":0,"remaining_child_calls_for_parent":255,"remaining_total_calls":0},"trace":{"call_tree_id":"t"}})",
    R"({"kind":"context_handle_created","at":"2024-05-01T10:00:06Z","handle_id":"ctx_1","handle_kind":"file_span","byte_size":18446744073709551615,"trace":{"call_tree_id":"t"}})",
    R"({"kind":"context_handle_created","at":"2024-05-01T10:00:06Z","handle_id":"ctx_2","handle_kind":"not_a_kind","byte_size":0,"parent_handle_ids":["ctx_1"],"parent_recursive_call_id":"rcall_1","trace":{"call_tree_id":"t","recursive_depth":0}})",
    R"({"kind":"model_changed","at":"2024-05-01T10:00:07Z","previous_model":"a","model":"b"})",
    R"({"kind":"model_changed","at":"2024-05-01T10:00:07Z","previous_model":"a","previous_display_name":"A","model":"b","display_name":"B"})",
    R"({"kind":"interaction_mode_changed","at":"2024-05-01T10:00:08Z","previous_mode":"plan","mode":"review"})",
    R"({"kind":"busy_input_mode_changed","at":"2024-05-01T10:00:08Z","previous_mode":"queue","mode":"interrupt"})",
    R"({"kind":"queued_prompt","at":"2024-05-01T10:00:09Z","content":"next"})",
    R"({"kind":"memory_suggested","at":"2024-05-01T10:00:10Z","suggestion_id":"msug_1","target":"memory","content":"uses ninja"})",
    R"({"kind":"memory_suggested","at":"2024-05-01T10:00:10Z","suggestion_id":"msug_1","target":"user","content":"c","reason":"r","trace":{"call_tree_id":"t"}})",
    R"({"kind":"memory_applied","at":"2024-05-01T10:00:11Z","memory_id":"mem_1","target":"memory","content":"uses ninja"})",
    R"({"kind":"memory_rejected","at":"2024-05-01T10:00:12Z","suggestion_id":"msug_1","target":"user"})",
    R"({"kind":"skill_loaded","at":"2024-05-01T10:00:13Z","skill_id":"rust","title":"Rust"})",
    R"({"kind":"skill_loaded","at":"2024-05-01T10:00:13Z","skill_id":"rust","title":"Rust","trace":{"call_tree_id":"t"}})",
    R"({"kind":"skill_suggested","at":"2024-05-01T10:00:14Z","skill_id":"s","title":"T","content":"# T"})",
    R"({"kind":"skill_suggested","at":"2024-05-01T10:00:14Z","skill_id":"s","title":"T","content":"# T","reason":"why","trace":{"call_tree_id":"t"}})",
    R"({"kind":"skill_saved","at":"2024-05-01T10:00:15Z","skill_id":"s","path":"/home/u/.local/share/kelvane/skills/s/SKILL.md"})",
    R"({"kind":"skill_rejected","at":"2024-05-01T10:00:16Z","skill_id":"s"})",
    R"({"kind":"run_lifecycle","at":"2024-05-01T10:00:17Z","run_id":"run_1","status":"completed","summary":"done"})",
    R"({"kind":"turn_summary","at":"2024-05-01T10:00:18Z","status":"ok","detail":"3 tools"})",
    R"({"kind":"turn_summary","at":"2024-05-01T10:00:18Z","status":"ok","detail":"","trace":{"call_tree_id":"t"}})",
    R"({"kind":"approval_resolved","at":"2024-05-01T10:00:19Z","call_id":"c","name":"shell","approved":false,"detail":"denied"})",
    R"({"kind":"approval_resolved","at":"2024-05-01T10:00:19Z","call_id":"c","name":"shell","approved":true,"detail":"","trace":{"call_tree_id":"t"}})",
    R"({"kind":"repo_profile_loaded","at":"2024-05-01T10:00:20Z","repo_root":"/work/repo","repo_id":"af63bd4c8601b7df","workflow_count":3})",
    R"({"kind":"repo_profile_updated","at":"2024-05-01T10:00:20Z","repo_root":"/work/repo","repo_id":"af63bd4c8601b7df","workflow_count":18446744073709551615})",
    R"({"kind":"verification_run","at":"2024-05-01T10:00:21Z","run":{"command":"ctest","working_dir":".","success":true,"duration_ms":0,"stdout_summary":"","stderr_summary":"","at":"2024-05-01T10:00:21.123Z"}})",
    R"({"kind":"verification_run","at":"2024-05-01T10:00:21Z","run":{"command":"ctest","working_dir":"build","category":"typecheck","success":false,"exit_code":-2147483648,"duration_ms":18446744073709551615,"stdout_summary":"1 failed","stderr_summary":"e","at":"2024-05-01T10:00:21.001500Z","source_profile_version":0},"trace":{"call_tree_id":"t"}})",
    R"({"kind":"agentic_artifact_created","at":"2024-05-01T10:00:22Z","artifact_id":"a","artifact_kind":"code_map","title":"Map","summary":"s"})",
    R"({"kind":"agentic_workstream_updated","at":"2024-05-01T10:00:23Z","workstream_id":"w","status":"running","summary":"s"})",
    R"({"kind":"cancellation_requested","at":"2024-05-01T10:00:24Z"})",
    R"({"kind":"cancellation_requested","at":"2024-05-01T10:00:24Z","request_id":"req_1","trace":{"call_tree_id":"t"}})",
    R"({"kind":"cancellation_resolved","at":"2024-05-01T10:00:25Z","success":true,"summary":"cancelled"})",
    R"({"kind":"cancellation_resolved","at":"2024-05-01T10:00:25Z","success":false,"summary":"","request_id":"req_1","trace":{"call_tree_id":"t"}})",
    R"({"kind":"error","at":"2024-05-01T10:00:26Z","message":"stream ended"})",
    R"({"kind":"error","at":"2024-05-01T10:00:26Z","message":"m","trace":{"call_tree_id":"t"}})",
    R"({"kind":"turn_interrupted","at":"2024-05-01T10:00:27Z","interrupted_call_ids":[]})",
    R"({"kind":"turn_interrupted","at":"2024-05-01T10:00:27Z","interrupted_call_ids":["c1","c2"],"trace":{"call_tree_id":"t"}})",
    R"({"kind":"session_closed","at":"1970-01-01T00:00:00Z","reason":"user exit"})",
};

}  // namespace kelvane::testing
