#pragma once
// The application's command table, installed into the router at start-up.

#include <vector>

#include "app/router.h"

namespace tomeweave::commands {

// Every row of the table.
std::vector<CommandSpec> command_table();

void register_commands(Router& router);

}  // namespace tomeweave::commands
