// Feeds arbitrary bytes to the reader of the OCR bridge's answer: it gives the reply's pages or
// one of the bridge call's failures, and a reply it gives reads back the same once written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud/pdf_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bridge = tomeweave::services::pdf_bridge;
  auto answer =
      bridge::read_ocr_answer(200, std::string(reinterpret_cast<const char*>(data), size));
  if (!answer) return 0;
  bridge::BridgeApiEnvelope envelope{true, std::move(*answer), std::nullopt};
  const std::string written = platform::json::to_json(envelope);
  auto again = bridge::read_ocr_answer(200, written);
  if (!again || again->pages != envelope.data->pages) std::abort();
  return 0;
}
