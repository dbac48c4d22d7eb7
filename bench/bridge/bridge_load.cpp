// Load on the browser-extension bridge over loopback: 200 concurrent health checks, then 20
// concurrent 10 MB tab uploads (each answered by a stand-in page at once), the same uploads sent
// chunked, a round of malformed forms, gzip-encoded bodies, chunked bodies past the limit, and
// 80 slow clients that send a byte every two seconds for twelve seconds while the extension's
// requests go on. A prober asks /health every 50 ms throughout. Prints the outcome counts, the
// slowest health answer and the process's RSS before, at peak and after; fails when a health
// check took a second or more.

#include <httplib.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/http_server.h"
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
  threads.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) threads.emplace_back([&, i] { ok += f(i) ? 1 : 0; });
  for (auto& t : threads) t.join();
  return ok.load();
}

int connect_raw(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks /health every 50 ms on a fresh connection and keeps the slowest answer.
class Prober {
 public:
  explicit Prober(int port)
      : thread_([this, port] {
          while (!done_) {
            auto begun = std::chrono::steady_clock::now();
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(5, 0);
            c.set_read_timeout(5, 0);
            auto res = c.Get("/health");
            auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - begun)
                            .count();
            ++probes_;
            if (!res || res->status != 200) ++failed_;
            slowest_ms_ = std::max<long>(slowest_ms_, took);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~Prober() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long slowest_ms() const { return slowest_ms_; }
  int probes() const { return probes_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<long> slowest_ms_{0};
  std::atomic<int> probes_{0};
  std::atomic<int> failed_{0};
  std::thread thread_;
};

}  // namespace

int main() {
  // A refused sender finds its connection closed under it: that is an outcome, not a crash.
  ::signal(SIGPIPE, SIG_IGN);
  namespace bridge = tomeweave::services::http_server;
  auto app = std::make_shared<tests::support::RecordingAppHandle>();
  app->answer("tabs_received", "tabs_ui_ready");
  app->keep_payloads(false);
  bridge::BridgeState state;
  state.app = app;
  bridge::HttpServer server;
  if (!server.start(state, {0, std::chrono::milliseconds(10000)})) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int port = server.port();
  const long rss_start = status_kb("VmRSS:");
  Prober prober(port);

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

  // The same uploads in chunked framing (no Content-Length).
  const std::string boundary = "----load";
  const std::string form =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"ebook_title\"\r\n\r\nLoad\r\n"
      "--" +
      boundary + "\r\nContent-Disposition: form-data; name=\"tabs\"\r\n\r\n" + tabs + "\r\n--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"image_mapping\"\r\n\r\n"
      R"({"i":"image_i"})"
      "\r\n--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"image_i\"; "
      "filename=\"i.bin\"\r\n\r\n" +
      image + "\r\n--" + boundary + "--\r\n";
  int chunked_ok = run_parallel(20, [&](int) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    auto res = c.Post(
        "/api/tabs",
        [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= form.size()) {
            sink.done();
            return true;
          }
          return sink.write(form.data() + offset,
                            std::min<std::size_t>(256 * 1024, form.size() - offset));
        },
        "multipart/form-data; boundary=" + boundary);
    return res && res->status == 200;
  });

  // 600 KB gzip-encoded URL lists: refused by their coding, never inflated.
  int gzip_415 = run_parallel(20, [&](int) {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers headers{{"Content-Encoding", "gzip"}};
    auto res = c.Post("/api/urls", headers, std::string(600 * 1024, '\x1f'), "application/json");
    return res && res->status == 415;
  });

  // Chunked bodies that would reach 300 MB: refused at the tabs limit.
  auto oversized_start = std::chrono::steady_clock::now();
  int oversized_refused = run_parallel(4, [&](int) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    c.set_write_timeout(30, 0);
    const std::string mb(1 << 20, 'x');
    auto res = c.Post(
        "/api/tabs",
        [&](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= 300u * mb.size()) {
            sink.done();
            return true;
          }
          return sink.write(mb.data(), mb.size());
        },
        "multipart/form-data; boundary=B");
    return !res || res->status == 400;
  });
  auto oversized_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - oversized_start)
                          .count();

  // 80 slow clients, half trickling a head and half a body, a byte every two seconds for
  // twelve seconds, while the extension keeps posting URL lists.
  std::vector<int> slow;
  const std::string slow_head =
      "POST /api/urls HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Length: 100000\r\n\r\n";
  for (int i = 0; i < 80; ++i) {
    int fd = connect_raw(port);
    if (fd < 0) continue;
    if (i % 2 == 1) (void)!::send(fd, slow_head.data(), slow_head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> slow_done{false};
  std::thread trickle([&] {
    for (int tick = 0; tick < 6; ++tick) {
      for (int fd : slow) (void)!::send(fd, "P", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    slow_done = true;
  });
  app->answer("urls_received", "urls_ui_ready");
  int extension_ok = 0;
  int extension_sent = 0;
  long extension_slowest_ms = 0;
  while (!slow_done) {
    auto begun = std::chrono::steady_clock::now();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(15, 0);
    auto res = c.Post("/api/urls", R"({"urls":["https://a.example/"],"ebook_title":"t"})",
                      "application/json");
    ++extension_sent;
    if (res && res->status == 200) ++extension_ok;
    extension_slowest_ms =
        std::max<long>(extension_slowest_ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - begun)
                                                 .count());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  trickle.join();
  for (int fd : slow) ::close(fd);

  auto still_up = httplib::Client("127.0.0.1", port).Get("/health");
  prober.stop();

  const long rss_peak = status_kb("VmHWM:");
  malloc_trim(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_end = status_kb("VmRSS:");
  std::printf("health: %d/200 ok\nuploads (10 MB): %d/20 ok, again %d/20 ok\n", health_ok,
              uploads_ok, uploads_ok_again);
  std::printf("uploads chunked (10 MB): %d/20 ok\n", chunked_ok);
  std::printf("malformed: %d/20 refused\n", malformed_400);
  std::printf("gzip-encoded (600 KB): %d/20 refused with 415\n", gzip_415);
  std::printf("chunked past the limit (300 MB each): %d/4 refused in %lld ms\n", oversized_refused,
              static_cast<long long>(oversized_ms));
  std::printf("slow clients: %zu connected; extension requests %d/%d ok, slowest %ld ms\n",
              slow.size(), extension_ok, extension_sent, extension_slowest_ms);
  std::printf("health probes: %d, %d failed, slowest %ld ms\n", prober.probes(), prober.failed(),
              prober.slowest_ms());
  std::printf("RSS after the first upload round %ld kB\n", rss_after_first);
  std::printf("server up afterwards: %s\n", still_up && still_up->status == 200 ? "yes" : "no");
  std::printf("RSS start %ld kB, peak %ld kB, end %ld kB\n", rss_start, rss_peak, rss_end);
  server.stop();

  const bool ok = health_ok == 200 && uploads_ok == 20 && uploads_ok_again == 20 &&
                  chunked_ok == 20 && gzip_415 == 20 && oversized_refused == 4 &&
                  extension_ok == extension_sent && prober.failed() == 0 &&
                  prober.slowest_ms() < 1000;
  return ok ? 0 : 1;
}
