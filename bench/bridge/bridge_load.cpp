// Load on the browser-extension bridge over loopback: 200 concurrent health checks, then 20
// concurrent 10 MB tab uploads (each answered by a stand-in page at once), then a round of
// malformed forms. Prints the outcome counts and the process's RSS before, at peak and after.

#include <httplib.h>
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/http_server.h"
#include "tests/support/recording_app_handle.h"

namespace {

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

template <typename F>
int run_parallel(int count, F f) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&, i] { ok += f(i) ? 1 : 0; });
  for (auto& t : threads) t.join();
  return ok.load();
}

}  // namespace

int main() {
  namespace bridge = tomeweave::services::http_server;
  auto app = std::make_shared<tests::support::RecordingAppHandle>();
  app->answer("tabs_received", "tabs_ui_ready");
  app->keep_payloads(false);
  bridge::AppState state;
  state.app = app;
  bridge::HttpServer server(state, {0, std::chrono::milliseconds(10000)});
  if (!server.bind()) return 1;
  std::thread serving([&] { (void)server.serve(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int port = server.port();
  const long rss_start = status_kb("VmRSS:");

  int health_ok = run_parallel(200, [&](int) {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/health");
    return res && res->status == 200;
  });

  const std::string image(10 * 1024 * 1024, '\x42');
  const std::string tabs =
      R"([{"title":"T","url":"https://a.example/","content":"<p>x</p>","images":[)"
      R"({"id":"i","url":"https://a.example/i","alt":"","width":1,"height":1}]}])";
  auto upload_round = [&] {
    return run_parallel(20, [&](int) {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(120, 0);
      c.set_write_timeout(120, 0);
      auto res = c.Post("/api/tabs", httplib::MultipartFormDataItems{
                                         {"ebook_title", "Load", "", ""},
                                         {"tabs", tabs, "", ""},
                                         {"image_mapping", R"({"i":"image_i"})", "", ""},
                                         {"image_i", image, "i.bin", "application/octet-stream"}});
      return res && res->status == 200;
    });
  };
  int uploads_ok = upload_round();
  malloc_trim(0);
  const long rss_after_first = status_kb("VmRSS:");
  // A second round shows whether what stays resident after the first is kept for reuse or lost.
  int uploads_ok_again = upload_round();

  int malformed_400 = run_parallel(20, [&](int i) {
    httplib::Client c("127.0.0.1", port);
    std::string body = "--B\r\nContent-Disposition: form-data; name=\"tabs\"\r\n\r\n" +
                       std::string(static_cast<std::size_t>(1000 * (i + 1)), 'x');
    auto res = c.Post("/api/tabs", body, "multipart/form-data; boundary=B");
    return !res || res->status == 400;
  });
  auto still_up = httplib::Client("127.0.0.1", port).Get("/health");

  const long rss_peak = status_kb("VmHWM:");
  malloc_trim(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_end = status_kb("VmRSS:");
  std::printf("health: %d/200 ok\nuploads (10 MB): %d/20 ok, again %d/20 ok\n", health_ok,
              uploads_ok, uploads_ok_again);
  std::printf("malformed: %d/20 refused\n", malformed_400);
  std::printf("RSS after the first upload round %ld kB\n", rss_after_first);
  std::printf("server up afterwards: %s\n", still_up && still_up->status == 200 ? "yes" : "no");
  std::printf("RSS start %ld kB, peak %ld kB, end %ld kB\n", rss_start, rss_peak, rss_end);
  server.stop();
  serving.join();
  return health_ok == 200 && uploads_ok == 20 && uploads_ok_again == 20 ? 0 : 1;
}
