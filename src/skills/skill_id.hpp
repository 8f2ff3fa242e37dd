#pragma once
// The one rule that turns a skill id given by a user or the model into the
// name of its directory under "skills".

#include <string>
#include <string_view>

namespace kelvane::skills {

/// Trims white space, drops leading "/", lower-cases ASCII letters, keeps
/// ASCII digits, "-" and "_", turns every other character into one "-" and
/// trims "-" from both ends. Throws "skill id cannot be empty" when nothing
/// is left before mapping, "skill id cannot be empty after sanitization"
/// when nothing is left after it.
std::string sanitize_skill_id(std::string_view id);

}  // namespace kelvane::skills
