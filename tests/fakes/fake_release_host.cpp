#include "fake_release_host.h"

#include <fmt/format.h>

#include <memory>
#include <numeric>

namespace tests::fakes {

FakeReleaseHost::FakeReleaseHost(const std::string& cert_file, const std::string& key_file,
                                 int port)
    : server_(cert_file.c_str(), key_file.c_str()) {
  server_.set_keep_alive_max_count(1);
  server_.Get(".*",
              [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); });
  if (!server_.is_valid()) return;
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  if (port_ <= 0) {
    port_ = 0;
    return;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() that comes before the accept loop runs would be lost and the join would hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

FakeReleaseHost::~FakeReleaseHost() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeReleaseHost::url(const std::string& path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

void FakeReleaseHost::script(const std::string& path, std::vector<ReleaseReply> replies) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(replies);
  served_[path] = 0;
}

std::vector<ReleaseRequest> FakeReleaseHost::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void FakeReleaseHost::dispatch(const httplib::Request& req, httplib::Response& res) {
  ReleaseReply reply;
  {
    std::lock_guard lock(mutex_);
    journal_.push_back(
        {req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
    auto it = scripts_.find(req.path);
    if (it == scripts_.end() || it->second.empty()) {
      res.status = 404;
      return;
    }
    std::size_t& n = served_[req.path];
    reply = it->second[std::min(n, it->second.size() - 1)];
    ++n;
  }
  res.status = reply.status;
  if (!reply.location.empty()) res.set_header("Location", reply.location);
  if (reply.chunks.empty()) return;
  auto shared = std::make_shared<ReleaseReply>(std::move(reply));
  const std::size_t total =
      std::accumulate(shared->chunks.begin(), shared->chunks.end(), std::size_t{0},
                      [](std::size_t s, const std::string& c) { return s + c.size(); });
  auto send = [shared](std::size_t index, httplib::DataSink& sink) {
    if (shared->cut_after_chunks && index >= *shared->cut_after_chunks) return false;
    if (index > 0 && shared->chunk_delay.count() > 0)
      std::this_thread::sleep_for(shared->chunk_delay);
    const std::string& chunk = shared->chunks[index];
    return sink.write(chunk.data(), chunk.size());
  };
  if (shared->content_length) {
    auto next = std::make_shared<std::size_t>(0);
    res.set_content_provider(
        total, shared->content_type,
        [shared, send, next](std::size_t, std::size_t, httplib::DataSink& sink) {
          if (*next >= shared->chunks.size()) return true;
          return send((*next)++, sink);
        });
  } else {
    auto next = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider(shared->content_type,
                                     [shared, send, next](std::size_t, httplib::DataSink& sink) {
                                       if (*next >= shared->chunks.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       return send((*next)++, sink);
                                     });
  }
}

}  // namespace tests::fakes
