// A file of formulas through the renderer service in the real engine (run it under xvfb-run):
// formulas per second, CPU time per formula, and the peak memory of the renderer window's web
// process. The file is a JSON array of {"latex": ..., "block": bool}, so that the same formulas
// can be given to another renderer (compare.sh does that).
//
//   xvfb-run -a build/ci/bench/formula_renderer/formula_renderer_bench [formulas.json]
//
// Without a file it renders mixed-formulas.json beside this source: 300 formulas of the kinds a
// scientific text holds (inline symbols and expressions, display fractions, sums, integrals,
// matrices, cases).
//
// TW_BENCH_TRACE=<file> writes each formula's hops in the program to the file (TracingHost);
// TW_BENCH_PNGS=<file> writes the pictures, one Base64 PNG a line in input order, so that two
// builds' pictures can be compared.

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"
#include "platform/sync/mutex.h"
#include "renderer/formula_renderer_service.h"
#include "shell_renderer_host.h"

namespace {

namespace frs = tomeweave::services::formula_renderer_service;
using namespace std::chrono_literals;

long status_kb(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

// User and system CPU time of a process, in seconds: unlike the wall clock it does not grow with
// what else the machine runs.
// With `thread`, only that thread of the process: the web process's main thread runs the page,
// which is what a formula waits for.
double cpu_seconds(int pid, bool thread = false) {
  const std::string proc = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  std::ifstream stat(thread ? proc + "/task/" + std::to_string(pid) + "/stat" : proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The web processes among our children.
std::set<int> web_processes() {
  std::set<int> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const std::string self = std::to_string(::getpid());
  while (dirent* e = ::readdir(proc)) {
    const std::string_view name = e->d_name;
    int pid = 0;
    auto [rest, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (error != std::errc() || rest != name.data() + name.size() || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.find("WebKitWebProces") == std::string::npos) continue;
    // After ") S " comes the parent's id.
    if (text.substr(close + 4, self.size() + 1) == self + " ") out.insert(pid);
  }
  ::closedir(proc);
  return out;
}

// The renderer's host with each formula's hops noted as the program sees them: when its request
// was handed to the shell and when the shell took it, when its answer came, how long its picture's
// Base64 is, and when the answer's handling (which sends the next request) was done.
class TracingHost final : public frs::RendererHost {
 public:
  explicit TracingHost(std::shared_ptr<frs::RendererHost> inner) : inner_(std::move(inner)) {}

  static double now_ms() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  Status emit_all(std::string_view event, const platform::json::Value& payload) override {
    return inner_->emit_all(event, payload);
  }
  Status emit_to(std::string_view label, std::string_view event,
                 const platform::json::Value& payload) override {
    const double send = now_ms();
    auto out = inner_->emit_to(label, event, payload);
    const double sent = now_ms();
    if (event == "render-formula") {
      if (const auto* id = payload.find("request_id"); id != nullptr && id->is_string()) {
        platform::sync::MutexLock lock(mutex_);
        auto& marks = records_[id->get_string()];
        marks.emplace_back("send", send);
        marks.emplace_back("sent", sent);
      }
    }
    return out;
  }
  ListenerId listen_from(std::string_view label, std::string_view event, Handler handler) override {
    if (event != "formula-rendered") return inner_->listen_from(label, event, std::move(handler));
    return inner_->listen_from(
        label, event, [this, handler = std::move(handler)](const platform::json::Value& payload) {
          const double arrived = now_ms();
          std::string id;
          double bytes = 0;
          if (const auto* v = payload.find("request_id"); v != nullptr && v->is_string())
            id = v->get_string();
          if (const auto* b = payload.find("base64"); b != nullptr && b->is_string())
            bytes = static_cast<double>(b->get_string().size());
          handler(payload);
          const double handled = now_ms();
          platform::sync::MutexLock lock(mutex_);
          auto& marks = records_[id];
          marks.emplace_back("arrived", arrived);
          marks.emplace_back("bytes", bytes);
          marks.emplace_back("handled", handled);
          order_.push_back(id);
        });
  }
  ListenerId once_from(std::string_view label, std::string_view event, Handler handler) override {
    return inner_->once_from(label, event, std::move(handler));
  }
  ListenerId on_page_gone(
      std::function<void(const std::string& label, bool window_remains)> handler) override {
    return inner_->on_page_gone(std::move(handler));
  }
  void unlisten(ListenerId id) override { inner_->unlisten(id); }
  bool has_window(std::string_view label) override { return inner_->has_window(label); }
  Status create_window(const frs::RendererWindow& w) override { return inner_->create_window(w); }
  std::optional<frs::PixelSize> monitor_size(std::string_view label) override {
    return inner_->monitor_size(label);
  }
  std::optional<frs::PixelSize> outer_size(std::string_view label) override {
    return inner_->outer_size(label);
  }
  bool can_place_windows() override { return inner_->can_place_windows(); }
  Status move_window(std::string_view label, int x, int y) override {
    return inner_->move_window(label, x, y);
  }
  Status close_window(std::string_view label) override { return inner_->close_window(label); }

  // One line per answered formula, in the order the answers came: "send=<ms> sent=<ms> ...", in
  // milliseconds of the wall clock; the first line gives the wall clock less the monotonic one,
  // to set the hops beside a profile taken with `perf record -k mono`.
  void write(const std::string& file) EXCLUDES(mutex_) {
    platform::sync::MutexLock lock(mutex_);
    std::ofstream out(file);
    out << "offset=" << std::fixed
        << now_ms() - std::chrono::duration<double, std::milli>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count()
        << '\n';
    for (const auto& id : order_) {
      for (const auto& [key, t] : records_[id]) out << key << '=' << std::fixed << t << ' ';
      out << '\n';
    }
  }

 private:
  std::shared_ptr<frs::RendererHost> inner_;
  platform::sync::Mutex mutex_;
  std::map<std::string, std::vector<std::pair<std::string_view, double>>> records_
      GUARDED_BY(mutex_);
  std::vector<std::string> order_ GUARDED_BY(mutex_);
};

struct FileFormula {
  std::string latex;
  bool block = false;
};

constexpr auto json_record(platform::json::Tag<FileFormula>) {
  using platform::json::field;
  return platform::json::record<FileFormula>("FileFormula", field("latex", &FileFormula::latex),
                                             field("block", &FileFormula::block));
}

tl::expected<std::vector<frs::Formula>, std::string> read_formulas(const std::string& file) {
  auto text = platform::files::read_file(file);
  if (!text) return tl::unexpected(text.error().message());
  auto list = platform::json::from_json<std::vector<FileFormula>>(*text);
  if (!list) return tl::unexpected(list.error().to_string());
  std::vector<frs::Formula> out;
  for (auto& f : *list) out.push_back({std::move(f.latex), f.block});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : TW_BENCH_FORMULAS;
  auto loaded = read_formulas(file);
  if (!loaded) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), loaded.error().c_str());
    return 2;
  }
  const std::vector<frs::Formula> formulas = std::move(*loaded);
  const int count = static_cast<int>(formulas.size());
  platform::shell::Options options;
  options.assets = platform::shell::embedded_assets();
  auto shell = platform::shell::Shell::create(std::move(options));
  if (!shell) {
    std::fprintf(stderr, "no display: %s\n", shell.error().c_str());
    return 1;
  }
  std::shared_ptr<frs::RendererHost> host = std::make_shared<tomeweave::ShellRendererHost>(**shell);
  const char* trace_file = std::getenv("TW_BENCH_TRACE");
  std::shared_ptr<TracingHost> tracer;
  if (trace_file != nullptr && *trace_file != '\0') {
    tracer = std::make_shared<TracingHost>(host);
    host = tracer;
  }
  int status = 0;
  std::thread driver([&] {
    for (int i = 0; i < 100 && !(*shell)->has_window("main"); ++i)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);
    const std::set<int> before = web_processes();
    frs::FormulaRendererService service(host);
    const auto ready_started = std::chrono::steady_clock::now();
    if (auto ready = service.ensure_renderer_ready(); !ready) {
      std::fprintf(stderr, "renderer not ready: %s\n", ready.error().c_str());
      status = 1;
      (*shell)->exit(1);
      return;
    }
    const double ready_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ready_started).count();
    std::set<int> renderer;
    for (int pid : web_processes())
      if (!before.contains(pid)) renderer.insert(pid);

    long peak_kb = 0;
    std::atomic<bool> running{true};
    std::thread sampler([&] {
      while (running.load()) {
        for (int pid : renderer) peak_kb = std::max(peak_kb, status_kb(pid, "VmHWM:"));
        std::this_thread::sleep_for(100ms);
      }
    });
    double web_cpu = 0;
    double page_cpu = 0;
    for (int pid : renderer) web_cpu -= cpu_seconds(pid);
    for (int pid : renderer) page_cpu -= cpu_seconds(pid, true);
    const double own_cpu = -cpu_seconds(0);
    const auto started = std::chrono::steady_clock::now();
    auto results = service.render_formulas_with_limit(formulas, 1);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (int pid : renderer) peak_kb = std::max(peak_kb, status_kb(pid, "VmHWM:"));
    for (int pid : renderer) web_cpu += cpu_seconds(pid);
    for (int pid : renderer) page_cpu += cpu_seconds(pid, true);
    const double program_cpu = own_cpu + cpu_seconds(0);
    running = false;
    sampler.join();
    int ok = 0;
    for (const auto& r : results) ok += std::holds_alternative<frs::RenderedImage>(r) ? 1 : 0;
    if (const char* dump = std::getenv("TW_BENCH_PNGS"); dump != nullptr && *dump != 0) {
      std::ofstream out(dump);
      for (const auto& r : results)
        if (const auto* image = std::get_if<frs::RenderedImage>(&r)) out << image->base64 << '\n';
    }
    std::printf("formulas: %d, rendered: %d, failed: %d\n", count, ok, count - ok);
    std::printf("window ready in %.2f s\n", ready_s);
    std::printf("batch: %.2f s, %.1f formulas/s\n", seconds, count / seconds);
    std::printf(
        "CPU per formula: renderer web process %.1f ms (its main thread %.2f ms), this process "
        "%.1f ms\n",
        1000 * web_cpu / count, 1000 * page_cpu / count, 1000 * program_cpu / count);
    std::printf("renderer web process (%zu found): peak RSS %ld MiB\n", renderer.size(),
                peak_kb / 1024);
    if (tracer) tracer->write(trace_file);
    status = ok == count ? 0 : 1;
    (*shell)->exit(status);
  });
  const int loop = (*shell)->run();
  driver.join();
  return status != 0 ? status : loop;
}
