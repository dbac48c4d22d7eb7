#include "pdf/step_records.h"

#include "platform/log/log.h"

namespace tomeweave::pdf::pdf {

void log_pdf_timeline(Clock::time_point start, std::string_view message) {
  if (!platform::log::enabled(platform::log::Level::Info)) return;
  auto elapsed = Clock::now() - start;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - whole);
  float seconds = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
  platform::log::info(kLogTarget, "PDF timeline +{:.2f}s: {}", seconds, message);
}

}  // namespace tomeweave::pdf::pdf
