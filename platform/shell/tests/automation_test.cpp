// The shell driven through WebKitWebDriver, the way the end-to-end tests drive the program.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "platform/json/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::json::Value;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class Driver {
 public:
  explicit Driver(int port) {
    const std::string port_arg = "--port=" + std::to_string(port);
    char* args[] = {const_cast<char*>("WebKitWebDriver"), const_cast<char*>(port_arg.c_str()),
                    nullptr};
    if (::posix_spawn(&pid_, "/usr/bin/WebKitWebDriver", nullptr, nullptr, args, environ) != 0)
      pid_ = -1;
  }
  ~Driver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

Value value_of(const httplib::Result& r) {
  if (!r) return Value();
  auto parsed = platform::json::parse(r->body);
  if (!parsed) return Value();
  const Value* v = parsed->find("value");
  return v != nullptr ? *v : Value();
}

TEST(Automation, WebDriverSessionDrivesTheMainWindow) {
  if (!fs::exists("/usr/bin/WebKitWebDriver")) GTEST_SKIP() << "WebKitWebDriver is not installed";
  const fs::path home = fs::temp_directory_path() / ("tw-automation-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  const int port = free_port();
  Driver driver(port);
  ASSERT_TRUE(driver.started());
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = static_cast<bool>(client.Get("/status"));
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ready);

  const std::string capabilities = platform::json::write(Value(platform::json::Object{
      {"capabilities",
       platform::json::Object{
           {"alwaysMatch",
            platform::json::Object{
                {"webkitgtk:browserOptions",
                 platform::json::Object{{"binary", TW_SHELL_DEMO},
                                        {"args", platform::json::Array{"--automation"}}}}}}}}}));
  auto created = client.Post("/session", capabilities, "application/json");
  ASSERT_TRUE(created);
  const Value session = value_of(created);
  ASSERT_TRUE(session.find("sessionId") != nullptr) << created->body;
  const std::string base = "/session/" + session.find("sessionId")->get_string();

  // The page may still be loading when the session starts.
  std::string title;
  for (int i = 0; i < 100 && title != "Fixture"; ++i) {
    const Value t = value_of(client.Get(base + "/title"));
    title = t.is_string() ? t.get_string() : "";
    if (title != "Fixture") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(title, "Fixture");
  auto label = client.Post(base + "/execute/sync",
                           R"({"script":"return window.__TOMEWEAVE__.window.label","args":[]})",
                           "application/json");
  EXPECT_EQ(value_of(label), Value("main"));
  auto url = value_of(client.Get(base + "/url"));
  EXPECT_EQ(url, Value("tomeweave://localhost/index.html"));
  EXPECT_TRUE(client.Delete(base));
  fs::remove_all(home);
}

}  // namespace
