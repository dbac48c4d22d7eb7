// Writes the name of every command the front end may call, the command table's rows and the
// shell's plug-in commands, as one JSON array: the front end's tests refuse any other name, so a
// misspelt command fails there as it would in the program.
//
//   tw_command_names <output.json>

#include <cstdio>
#include <string>

#include "commands/registry.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/shell/shell.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
    return 2;
  }
  platform::json::Array names;
  for (const auto& row : tomeweave::commands::command_table()) names.emplace_back(row.name);
  for (const std::string& name : platform::shell::plugin_command_names()) names.emplace_back(name);
  auto written = platform::files::write_file(
      argv[1], platform::json::write_pretty(platform::json::Value(names)));
  if (!written) {
    std::fprintf(stderr, "%s: %s\n", argv[1], written.error().message().c_str());
    return 1;
  }
  return 0;
}
