#pragma once
// Runs one row of the command table on the calling thread, the way the router runs its body, so
// a test sees the command's own answer.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "commands/library.h"
#include "platform/json/json.h"
#include "router.h"

namespace tomeweave::commands::testing {

inline CommandResult call_row(const std::vector<CommandSpec>& table, AppStates& states,
                              std::string_view name, platform::json::Object args = {}) {
  for (const CommandSpec& spec : table) {
    if (spec.name != name) continue;
    const platform::json::Value value(std::move(args));
    Args decoded(spec.name, value, false);
    Context context{states, "main"};
    return spec.body(decoded, context);
  }
  ADD_FAILURE() << "no row for " << name;
  return tl::unexpected(std::string("no row"));
}

// A row of the group that needs no window shell.
inline CommandResult call_row(AppStates& states, std::string_view name,
                              platform::json::Object args = {}) {
  static const std::vector<CommandSpec> table = library_commands();
  return call_row(table, states, name, std::move(args));
}

// A JSON value of an optional, null when absent.
template <typename T>
platform::json::Value optional_value(const std::optional<T>& value) {
  return value ? platform::json::Value(*value) : platform::json::Value();
}

}  // namespace tomeweave::commands::testing
