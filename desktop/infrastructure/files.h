#pragma once
// The application reads and writes its files through the platform's file module.

#include "platform/files/files.h"

namespace tomeweave::infrastructure {
namespace files = ::platform::files;
}  // namespace tomeweave::infrastructure
