#include <cstdio>
#include <exception>

#include "startup.h"

int main(int argc, char** argv) {
  // A failure that escapes start-up or the shell ends the process with status 101.
  std::set_terminate([] {
    std::fputs("tomeweave: unrecoverable failure\n", stderr);
    std::_Exit(101);
  });
  return tomeweave::main(argc, argv);
}
