#include "tests/fakes/fake_pdf_services.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "platform/json/json.h"

namespace tests::fakes {
namespace {

using platform::json::Array;
using platform::json::Object;
using platform::json::Value;

void json_reply(httplib::Response& res, int status, const Value& body) {
  res.status = status;
  res.set_content(platform::json::write(body), "application/json");
}

std::string text_of(const Value* value) {
  return value != nullptr && value->if_string() != nullptr ? value->get_string() : std::string();
}

}  // namespace

std::string StoredPut::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return value;
    }
  }
  return {};
}

FakeObjectStore::FakeObjectStore() {
  server_.Put(".*", [this](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    StoredPut put;
    put.target = req.target;
    put.headers = {req.headers.begin(), req.headers.end()};
    const bool keep = keep_;
    reader([&](const char* data, std::size_t length) {
      put.bytes += length;
      if (keep) put.body.append(data, length);
      return true;
    });
    std::lock_guard lock(mutex_);
    if (failure_) {
      res.status = failure_->first;
      res.set_content(failure_->second, "text/plain");
    } else {
      res.status = 200;
      objects_[req.path] = put.body;
    }
    puts_.push_back(std::move(put));
  });
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(req.path);
    if (it == objects_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/pdf");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeObjectStore::~FakeObjectStore() {
  // A stop before the listening loop has begun is lost and the loop would never end.
  for (int i = 0; i < 5000 && !server_.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeObjectStore::presigned_url(const std::string& key,
                                           const std::string& method) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/bucket/" + key + "?X-Method=" + method +
         "&X-Signature=" + kSignature;
}

void FakeObjectStore::fail_puts(int status, std::string body) {
  std::lock_guard lock(mutex_);
  failure_ = std::make_pair(status, std::move(body));
}

std::vector<StoredPut> FakeObjectStore::puts() const {
  std::lock_guard lock(mutex_);
  return puts_;
}

std::optional<std::string> FakeObjectStore::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = objects_.find("/bucket/" + key);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}

FakePdfServices::FakePdfServices() {
  cloud_.site().handle("/api/r2/presign",
                       [this](const httplib::Request& q, httplib::Response& r) { presign(q, r); });
  cloud_.site().handle("/api/pdf/token",
                       [this](const httplib::Request& q, httplib::Response& r) { token(q, r); });
  // The PDF error log takes every report; tests script other answers.
  cloud_.site().handle("/api/pdf/error-log",
                       [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
  bridge_.handle("/api/ocr",
                 [this](const httplib::Request& q, httplib::Response& r) { ocr(q, r); });
}

std::string FakePdfServices::png_base64() {
  return "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEElEQVR4nGNQaDgARAwQCgAkDgWBfAdHdAAAAABJ"
         "RU5ErkJggg==";
}

void FakePdfServices::script_page(std::uint32_t index, FakeOcrPage page) {
  std::lock_guard lock(mutex_);
  pages_[index] = std::move(page);
}

std::vector<std::string> FakePdfServices::issued_tokens() const {
  std::lock_guard lock(mutex_);
  return tokens_;
}

void FakePdfServices::presign(const httplib::Request& req, httplib::Response& res) {
  auto body = platform::json::parse(req.body);
  if (!body) return json_reply(res, 400, Object{{"success", false}, {"error", "bad body"}});
  const std::string key = text_of(body->find("key"));
  const std::string method = text_of(body->find("method"));
  Object data;
  const std::string download = store_.presigned_url(key, "GET");
  if (method == "PUT") data.insert_or_assign("upload_url", store_.presigned_url(key, "PUT"));
  if (method == "GET" || !omit_download_) data.insert_or_assign("download_url", download);
  {
    std::lock_guard lock(mutex_);
    download_urls_.insert(download);
  }
  json_reply(res, 200, Object{{"success", true}, {"data", std::move(data)}});
}

void FakePdfServices::token(const httplib::Request&, httplib::Response& res) {
  std::string token;
  {
    std::lock_guard lock(mutex_);
    token = "job-token-" + std::to_string(tokens_.size() + 1);
    tokens_.push_back(token);
  }
  json_reply(res, 200,
             Object{{"success", true},
                    {"data", Object{{"token", token},
                                    {"expires_at", 1900000000},
                                    {"issued_at", 1800000000},
                                    {"nonce", "n"},
                                    {"algorithm", "HS256"}}}});
}

void FakePdfServices::ocr(const httplib::Request& req, httplib::Response& res) {
  auto body = platform::json::parse(req.body);
  std::lock_guard lock(mutex_);
  const std::string auth = req.get_header_value("Authorization");
  const bool known_token =
      auth.starts_with("Bearer ") &&
      std::find(tokens_.begin(), tokens_.end(), auth.substr(7)) != tokens_.end();
  if (!known_token) {
    return json_reply(res, 401, Object{{"success", false}, {"error", "invalid job token"}});
  }
  if (!body || !download_urls_.contains(text_of(body->find("resource_url"))) ||
      body->find("pages") == nullptr || body->find("pages")->if_array() == nullptr) {
    return json_reply(res, 400, Object{{"success", false}, {"error", "bad request"}});
  }
  Array pages;
  if (!no_pages_) {
    for (const Value& index : body->find("pages")->get_array()) {
      const auto n = static_cast<std::uint32_t>(index.as_uint64().value_or(0));
      FakeOcrPage page;
      if (auto it = pages_.find(n); it != pages_.end()) {
        page = it->second;
      } else {
        page.markdown = "Running Head\n# Page " + std::to_string(n) + "\nText with $x_" +
                        std::to_string(n) + "$ and\n$$y = " + std::to_string(n) + " \\tag{" +
                        std::to_string(n + 1) + "}$$\n![Figure " + std::to_string(n) +
                        "](img-0.jpeg)\n" + "[^1]: A note.\nRunning Foot";
        page.images.push_back({"img-0.jpeg", png_base64()});
      }
      Array images;
      for (const auto& image : page.images) {
        images.push_back(Object{{"id", image.id},
                                {"top_left_x", 0},
                                {"top_left_y", 0},
                                {"bottom_right_x", 2},
                                {"bottom_right_y", 2},
                                {"image_base64", image.image_base64}});
      }
      pages.push_back(
          Object{{"index", n}, {"markdown", page.markdown}, {"images", std::move(images)}});
    }
  }
  json_reply(res, 200, Object{{"success", true}, {"data", Object{{"pages", std::move(pages)}}}});
}

}  // namespace tests::fakes
