#include "tests/fakes/fake_site.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <thread>

namespace tests::fakes {

std::string JournalEntry::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    const bool same = key.size() == name.size() &&
                      std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) ==
                               std::tolower(static_cast<unsigned char>(b));
                      });
    if (same) return value;
  }
  return {};
}

FakeSite::FakeSite() {
  // Enough workers for a page's images and several pages at once.
  server_.new_task_queue = [] { return new httplib::ThreadPool(48); };
  server_.set_keep_alive_max_count(1000);
  // Every path and method goes through one dispatcher; the route is a catch-all so that the
  // library reads request bodies before it hands the request over.
  auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_.Get(".*", all);
  server_.Post(".*", all);
  server_.Put(".*", all);
  server_.Patch(".*", all);
  server_.Delete(".*", all);
  server_.Options(".*", all);
  port_ = server_.bind_to_any_port("127.0.0.1");
  // The socket already listens after the bind, so early connections just queue.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeSite::~FakeSite() {
  // A stop before the listening loop has begun is lost and the loop would never end.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeSite::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeSite::script(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(replies);
  served_[path] = 0;
}

void FakeSite::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

void FakeSite::handle_prefix(const std::string& prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  prefix_handlers_[prefix] = std::move(handler);
}

std::vector<JournalEntry> FakeSite::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

std::vector<JournalEntry> FakeSite::requests_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<JournalEntry> out;
  for (const auto& entry : journal_) {
    if (entry.path == path) out.push_back(entry);
  }
  return out;
}

void FakeSite::clear_journal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

void FakeSite::dispatch(const httplib::Request& req, httplib::Response& res) {
  Reply reply;
  Handler handler;
  bool scripted = false;
  {
    std::lock_guard lock(mutex_);
    JournalEntry entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    entry.body = req.body;
    entry.at = std::chrono::steady_clock::now();
    for (const auto& [key, value] : req.headers) entry.headers.emplace(key, value);
    journal_.push_back(std::move(entry));
    if (auto it = scripts_.find(req.path); it != scripts_.end() && !it->second.empty()) {
      std::size_t& n = served_[req.path];
      reply = it->second[std::min(n, it->second.size() - 1)];
      ++n;
      scripted = true;
    } else if (auto h = handlers_.find(req.path); h != handlers_.end()) {
      handler = h->second;
    } else {
      for (const auto& [prefix, candidate] : prefix_handlers_) {
        if (req.path.rfind(prefix, 0) == 0) handler = candidate;
      }
    }
  }
  if (!scripted) {
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
      res.set_content("not found", "text/plain");
    }
    return;
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  for (const auto& [key, value] : reply.headers) res.set_header(key, value);
  if (reply.break_mid_body) {
    auto body = std::make_shared<std::string>(reply.body);
    res.set_content_provider(body->size(), reply.content_type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drop the connection
                               sink.write(body->data(), body->size() / 2);
                               return true;
                             });
  } else {
    res.set_content(reply.body, reply.content_type);
  }
}

}  // namespace tests::fakes
