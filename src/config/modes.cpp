/*
 * Supplies the short user-facing texts for some of the modes, each chosen by a plain switch or
 * comparison.
 */
#include "config/modes.hpp"

namespace kelvane::config {

std::string_view help_text(SafetyMode value) {
  switch (value) {
    case SafetyMode::Autonomous:
      return "approve automatically";
    case SafetyMode::Guarded:
      return "ask before sensitive tools";
  }
  // Reached only by a value outside the enumeration. With no default case, compilers can warn
  // about an enumerator that lacks a text.
  return {};
}

std::string_view help_text(ReasoningMode value) {
  switch (value) {
    case ReasoningMode::Standard:
      return "no recursive reasoning";
    case ReasoningMode::RlmAuto:
      return "escalate when justified";
    case ReasoningMode::RlmForce:
      return "always use recursive reasoning";
  }
  return {};
}

std::string_view help_text(BusyInputMode value) {
  switch (value) {
    case BusyInputMode::Queue:
      return "queue prompts while a turn is running";
    case BusyInputMode::Interrupt:
      return "request cancel and run the new prompt next";
  }
  return {};
}

std::string_view diagnostic_name(SafetyMode value) {
  // Everything except Guarded reads as "Autonomous", so a further mode would need its own branch.
  return value == SafetyMode::Guarded ? "Guarded" : "Autonomous";
}

}  // namespace kelvane::config
