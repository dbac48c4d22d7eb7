#pragma once
// The application's command table: every IPC command whose body exists, with how it runs, how
// its arguments decode and which states it takes.

#include "router.h"

namespace tomeweave {

void register_commands(Router& router);

}  // namespace tomeweave
