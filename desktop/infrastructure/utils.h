#pragma once
// Small helpers shared by the conversion commands.

#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "infrastructure/settings.h"
#include "platform/shell/revealer.h"

namespace tomeweave {

// Reveals a finished book when the user asked for it. Failures (no revealer among them) are
// logged as warnings and never reach the caller.
void maybe_reveal_file(const infrastructure::settings::UserSettings& settings,
                       const std::filesystem::path& file, platform::shell::Revealer* revealer);

}  // namespace tomeweave
