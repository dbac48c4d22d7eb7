#pragma once
// The rows of the cloud-account commands (sign-in links, Kindle delivery, feed subscriptions)
// and of the device's e-mail store. They need no window shell.

#include <vector>

#include "app/router.h"

namespace tomeweave::commands {

std::vector<CommandSpec> account_commands();

}  // namespace tomeweave::commands
