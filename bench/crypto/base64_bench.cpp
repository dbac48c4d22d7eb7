// Strict Base64 decoding of image-sized texts (a 4 MB photograph as a tab sends it): bytes of
// text per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "platform/crypto/crypto.h"

namespace {

std::string encoded_photo(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& b : bytes) {
    state = state * 1103515245u + 12345u;
    b = static_cast<char>(state >> 24);
  }
  return platform::crypto::base64_encode(std::string_view(bytes));
}

void BM_DecodeBase64(benchmark::State& state) {
  const std::string text = encoded_photo(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto decoded = platform::crypto::base64_decode(text);
    if (!decoded) {
      state.SkipWithError(decoded.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_DecodeBase64)
    ->Arg(4 * 1024 * 1024 + 1)
    ->Arg(64 * 1024 + 2)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
