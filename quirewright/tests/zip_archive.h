#pragma once
// Owners of libzip's handles for the tests that read books back.

#include <zip.h>

#include "platform/handle/handle.h"

namespace quirewright::zip_archive {

// An archive opened for reading; dropping it closes it.
using Archive = platform::handle::Owned<zip_t, &zip_discard>;
using File = platform::handle::Owned<zip_file_t, &zip_fclose>;

}  // namespace quirewright::zip_archive
