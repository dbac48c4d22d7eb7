#include "pdf/formula_hash.h"

#include "platform/crypto/crypto.h"

namespace tomeweave::pdf::formula_renderer {

std::string hash_formula(std::string_view latex) { return platform::crypto::sha256_hex(latex); }

}  // namespace tomeweave::pdf::formula_renderer
