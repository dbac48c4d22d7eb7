// A small program around the shell for tests that need a process of their own (WebDriver
// sessions) and for measuring start-up: it shows the fixture pages in the main window.
//   tw_shell_demo [--automation] [--report-startup] [--embedded]
// --embedded shows the front end embedded in the program instead of the fixture pages.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/shell/shell.h"

platform::shell::AssetTable tw_test_pages();

namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  platform::shell::Options options;
  options.assets = tw_test_pages();
  bool report = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    if (std::strcmp(argv[i], "--report-startup") == 0) report = true;
    if (std::strcmp(argv[i], "--embedded") == 0)
      options.assets = platform::shell::embedded_assets();
    options.argv.emplace_back(argv[i]);
  }
  auto shell = platform::shell::Shell::create(std::move(options));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 101;
  }
  platform::shell::Shell& s = **shell;
  const auto elapsed = [started] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count());
  };
  if (report) std::printf("shell ready after %lld ms\n", elapsed());
  s.set_setup_hook([report, elapsed](platform::shell::Shell&) {
    if (report) std::printf("main window opened after %lld ms\n", elapsed());
  });
  s.set_command_handler([&s, started, report](const std::string&, const std::string& command,
                                              const platform::json::Value&,
                                              const platform::shell::Reply& reply) {
    if (command == "first_paint" && report) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
      std::printf("first paint after %lld ms\n", static_cast<long long>(ms));
      std::fflush(stdout);
      s.post_to_main_after(std::chrono::seconds(3), [&s] {
        // The web process's memory counts too: the sum is what the user pays.
        std::printf("shell process RSS %ld KiB\n", rss_kib());
        std::fflush(stdout);
        s.exit(0);
      });
    }
    reply(platform::json::Value());
  });
  return s.run();
}
