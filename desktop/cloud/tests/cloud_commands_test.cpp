#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cloud/auth.h"
#include "platform/crypto/crypto.h"
#include "tests/fakes/fake_cloud.h"

using namespace std::chrono_literals;
using tests::fakes::FakeCloud;
using tests::fakes::JournalEntry;
using tests::fakes::Reply;
using tomeweave::auth::AuthManager;
using tomeweave::services::worker_client::RssSubscription;
using tomeweave::services::worker_client::WorkerClient;
namespace auth = tomeweave::auth;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDevice = "0123456789abcdef0123456789abcdef";

AuthManager manager_for(const std::string& base_url, std::optional<std::string> device,
                        std::chrono::milliseconds timeout = 5s) {
  auto client = platform::http::ClientBuilder().timeout(timeout).use_system_proxy(false).build();
  return AuthManager(WorkerClient(base_url, std::move(device), std::move(*client)));
}

template <typename T>
std::string error_of(const auth::CommandOutcome<T>& r) {
  return r ? std::string("<success>") : r.error();
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tw_cloud_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path file(const std::string& name, const std::string& contents) {
    fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }
  fs::path root_;
};

// Every command's request, byte for byte, with and without a device id.
TEST(CloudRequests, EachCommandSendsItsExactRequest) {
  struct Case {
    const char* command;
    std::function<void(const AuthManager&)> call;
    const char* method;
    const char* target;
    bool json_body;
    std::string body_with_device;     // "" for a GET
    std::string body_without_device;  // "TOKEN" stands for the request's own token
  } cases[] = {
      {"request_magic_link", [](auto& a) { (void)auth::request_magic_link(a, "me@example.org"); },
       "POST", "/api/auth/magic-link/request", true,
       R"({"email":"me@example.org","token":"TOKEN"})",
       R"({"email":"me@example.org","token":"TOKEN"})"},
      {"check_magic_link_status", [](auto& a) { (void)auth::check_magic_link_status(a, "a b&c"); },
       "GET", "/api/auth/magic-link/status?token=a+b%26c", false, "", ""},
      {"get_kindle_settings (device)", [](auto& a) { (void)auth::get_kindle_settings(a); }, "GET",
       "/api/kindle/settings?device_id=0123456789abcdef0123456789abcdef", false, "", ""},
      {"set_kindle_email", [](auto& a) { (void)auth::set_kindle_email(a, " me@kindle.com "); },
       "POST", "/api/kindle/configure", true,
       R"({"device_id":"0123456789abcdef0123456789abcdef","kindle_email":" me@kindle.com "})",
       R"({"device_id":null,"kindle_email":" me@kindle.com "})"},
      {"list_rss_subscriptions", [](auto& a) { (void)auth::list_rss_subscriptions(a); }, "GET",
       "/api/rss/subscriptions?device_id=0123456789abcdef0123456789abcdef", false, "", ""},
      {"add_rss_subscription (no title)",
       [](auto& a) {
         (void)auth::add_rss_subscription(a, "https://feed.example/rss", std::nullopt, "weekly", 3,
                                          false);
       },
       "POST", "/api/rss/subscriptions", true,
       R"({"device_id":"0123456789abcdef0123456789abcdef","frequency":"weekly","schedule_day":3,"send_to_kindle":false,"title":null,"url":"https://feed.example/rss"})",
       R"({"device_id":null,"frequency":"weekly","schedule_day":3,"send_to_kindle":false,"title":null,"url":"https://feed.example/rss"})"},
      {"add_rss_subscription (title)",
       [](auto& a) {
         (void)auth::add_rss_subscription(a, "u", std::string("Tëst \"q\""), "daily", -1, true);
       },
       "POST", "/api/rss/subscriptions", true,
       R"({"device_id":"0123456789abcdef0123456789abcdef","frequency":"daily","schedule_day":-1,"send_to_kindle":true,"title":"Tëst \"q\"","url":"u"})",
       R"({"device_id":null,"frequency":"daily","schedule_day":-1,"send_to_kindle":true,"title":"Tëst \"q\"","url":"u"})"},
      {"update_rss_subscription",
       [](auto& a) { (void)auth::update_rss_subscription(a, -5, "monthly", 28, false); }, "PATCH",
       "/api/rss/subscriptions/-5", true,
       R"({"device_id":"0123456789abcdef0123456789abcdef","frequency":"monthly","schedule_day":28,"send_to_kindle":false})",
       R"({"device_id":null,"frequency":"monthly","schedule_day":28,"send_to_kindle":false})"},
      {"remove_rss_subscription",
       [](auto& a) { (void)auth::remove_rss_subscription(a, 9223372036854775807); }, "DELETE",
       "/api/rss/subscriptions/9223372036854775807", true,
       R"({"device_id":"0123456789abcdef0123456789abcdef"})", R"({"device_id":null})"},
  };
  for (bool with_device : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + (with_device ? " with device id" : " without"));
      FakeCloud cloud;
      const auto manager = manager_for(
          cloud.base_url(), with_device ? std::optional<std::string>(kDevice) : std::nullopt);
      c.call(manager);
      auto journal = cloud.site().journal();
      ASSERT_EQ(journal.size(), 1u);
      const JournalEntry& r = journal[0];
      EXPECT_EQ(r.method, c.method);
      std::string target = c.target;
      if (!with_device) {
        const auto at = target.find(std::string("device_id=") + kDevice);
        if (at != std::string::npos) target.erase(at + 10, 32);
      }
      EXPECT_EQ(r.target, target);
      EXPECT_EQ(r.header("X-Device-ID"), with_device ? kDevice : "");
      EXPECT_EQ(r.header("Content-Type"), c.json_body ? "application/json" : "");
      std::string body = with_device ? c.body_with_device : c.body_without_device;
      if (auto at = body.find("TOKEN"); at != std::string::npos) {
        ASSERT_EQ(cloud.issued_tokens().size(), 1u) << r.body;
        body.replace(at, 5, cloud.issued_tokens()[0]);
      }
      EXPECT_EQ(r.body, body);
    }
  }
}

TEST(CloudResults, SignInTokensAreFreshAndStatusWordsPassUnchanged) {
  FakeCloud cloud;
  const auto manager = manager_for(cloud.base_url(), kDevice);
  auto first = auth::request_magic_link(manager, "me@example.org");
  auto second = auth::request_magic_link(manager, "me@example.org");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*first, *second);
  for (const auto& token : {*first, *second}) {
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  EXPECT_EQ(cloud.issued_tokens(), (std::vector<std::string>{*first, *second}));

  EXPECT_EQ(*auth::check_magic_link_status(manager, *first), "pending");
  for (const char* word : {"used", "expired", "Used ", "something-new"}) {
    cloud.set_link_status(*first, word);
    EXPECT_EQ(*auth::check_magic_link_status(manager, *first), word);
  }
  EXPECT_EQ(*auth::check_magic_link_status(manager, ""), "not_found");
  // The service sees the token decoded from its query, whatever characters it holds.
  cloud.set_link_status("a b&c=d+e/ü", "used");
  EXPECT_EQ(*auth::check_magic_link_status(manager, "a b&c=d+e/ü"), "used");
}

TEST(CloudResults, KindleAddressIsKeptByTheServiceAndReadBack) {
  FakeCloud cloud;
  for (const std::optional<std::string>& device :
       {std::optional<std::string>(kDevice), std::optional<std::string>()}) {
    const auto manager = manager_for(cloud.base_url(), device);
    auto none = auth::get_kindle_settings(manager);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());
    ASSERT_TRUE(auth::set_kindle_email(manager, "me@kindle.com"));
    EXPECT_EQ(**auth::get_kindle_settings(manager), "me@kindle.com");
    EXPECT_EQ(cloud.kindle_email(device.value_or("")), "me@kindle.com");
  }
  // A payload without the key, or with null, means no address.
  const auto manager = manager_for(cloud.base_url(), kDevice);
  for (const char* data : {"{}", R"({"kindle_email":null,"other":1})"}) {
    cloud.site().serve("/api/kindle/settings", Reply::with(200, FakeCloud::ok(data)));
    auto got = auth::get_kindle_settings(manager);
    ASSERT_TRUE(got) << got.error();
    EXPECT_FALSE(got->has_value()) << data;
  }
}

TEST(CloudResults, SubscriptionsAreListedAddedUpdatedAndRemoved) {
  FakeCloud cloud;
  const auto manager = manager_for(cloud.base_url(), kDevice);
  EXPECT_TRUE(auth::list_rss_subscriptions(manager)->empty());
  auto added = auth::add_rss_subscription(manager, "https://feed.example/rss", std::nullopt,
                                          "weekly", 2, true);
  ASSERT_TRUE(added) << added.error();
  // Written back with exactly the record's eight keys, in order; the service's extra key goes.
  EXPECT_EQ(
      platform::json::to_json(*added),
      R"({"id":1,"url":"https://feed.example/rss","title":null,"frequency":"weekly","schedule_day":2,"send_to_kindle":1,"next_run_at":"2026-12-16T08:00:00Z","last_run_at":null})");
  ASSERT_TRUE(auth::add_rss_subscription(manager, "https://b.example/", std::string("B"), "daily",
                                         0, false));
  ASSERT_TRUE(auth::update_rss_subscription(manager, 1, "daily", 5, false));
  auto listed = auth::list_rss_subscriptions(manager);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].frequency, "daily");
  EXPECT_EQ((*listed)[0].schedule_day, 5);
  EXPECT_EQ((*listed)[0].send_to_kindle, 0);
  EXPECT_EQ((*listed)[1].title, "B");
  ASSERT_TRUE(auth::remove_rss_subscription(manager, 1));
  EXPECT_EQ(auth::list_rss_subscriptions(manager)->size(), 1u);
  EXPECT_EQ(error_of(auth::remove_rss_subscription(manager, 1)),
            "API Error: subscription_not_found");
}

// The same failures for every command: the service's texts, each behind the command's own
// prefix (none for Kindle and RSS).
TEST(CloudFailures, EveryCommandNamesTheFailureAsTheServiceGaveIt) {
  struct Command {
    const char* name;
    const char* path;
    const char* prefix;
    // "" when the command answers nothing; else the payload record the reader names.
    const char* record;
    std::function<std::string(const AuthManager&)> call;
  } commands[] = {
      {"request_magic_link", "/api/auth/magic-link/request", "Failed to request magic link: ",
       "struct AckData", [](auto& a) { return error_of(auth::request_magic_link(a, "m")); }},
      {"check_magic_link_status", "/api/auth/magic-link/status",
       "Failed to check magic link status: ", "struct StatusData",
       [](auto& a) { return error_of(auth::check_magic_link_status(a, "t")); }},
      {"get_kindle_settings", "/api/kindle/settings", "", "struct KindleSettingsData",
       [](auto& a) { return error_of(auth::get_kindle_settings(a)); }},
      {"set_kindle_email", "/api/kindle/configure", "", "",
       [](auto& a) { return error_of(auth::set_kindle_email(a, "k")); }},
      {"list_rss_subscriptions", "/api/rss/subscriptions", "", "a sequence",
       [](auto& a) { return error_of(auth::list_rss_subscriptions(a)); }},
      {"add_rss_subscription", "/api/rss/subscriptions", "", "struct RssSubscription",
       [](auto& a) {
         return error_of(auth::add_rss_subscription(a, "u", std::nullopt, "f", 1, false));
       }},
      {"update_rss_subscription", "/api/rss/subscriptions/7", "", "",
       [](auto& a) { return error_of(auth::update_rss_subscription(a, 7, "f", 1, true)); }},
      {"remove_rss_subscription", "/api/rss/subscriptions/7", "", "",
       [](auto& a) { return error_of(auth::remove_rss_subscription(a, 7)); }},
  };
  struct Situation {
    const char* what;
    Reply reply;
    // The expected text after the prefix; "=<start>" compares only the beginning.
    std::function<std::string(const Command&)> expected;
  } situations[] = {
      {"2xx without data", Reply::with(200, R"({"success":true})", "application/json"),
       [](const Command& c) {
         // A confirmed success is one even without a payload for commands that answer nothing.
         return *c.record ? std::string("API Error: No data in response") : "<success>";
       }},
      {"2xx with data null", Reply::with(200, R"({"success":true,"data":null})"),
       [](const Command& c) {
         return *c.record ? std::string("API Error: No data in response") : "<success>";
       }},
      {"data of the wrong type", Reply::with(200, R"({"success":true,"data":"x"})"),
       [](const Command& c) {
         if (!*c.record) return std::string("<success>");
         return std::string(
                    "Parse Error: JSON parse error: invalid type: string \"x\", expected ") +
                c.record + " at line 1 column 26";
       }},
      {"404 with text", Reply::with(404, "no such route", "text/plain"),
       [](const Command&) { return std::string("API Error: HTTP 404 Not Found: no such route"); }},
      {"502 with an HTML page", Reply::with(502, "<html><h1>Bad gateway</h1></html>"),
       [](const Command&) {
         return std::string("API Error: HTTP 502 Bad Gateway: <html><h1>Bad gateway</h1></html>");
       }},
      {"an error envelope",
       Reply::with(409, R"({"success":false,"error":"kindle_not_configured"})"),
       [](const Command&) { return std::string("API Error: kindle_not_configured"); }},
      {"an error envelope without error", Reply::with(599, R"({"success":false})"),
       [](const Command&) { return std::string("API Error: HTTP 599 <unknown status code>"); }},
      {"2xx with success false", Reply::with(200, R"({"success":false,"message":"m"})"),
       [](const Command&) { return std::string("API Error: Unknown error"); }},
      {"a reply that is not JSON", Reply::with(200, "<html>hi</html>"),
       [](const Command&) { return std::string("=Parse Error: JSON parse error: "); }},
  };
  for (const auto& c : commands) {
    FakeCloud cloud;
    for (const auto& s : situations) {
      SCOPED_TRACE(std::string(c.name) + ": " + s.what);
      cloud.site().serve(c.path, s.reply);
      const std::string got = c.call(manager_for(cloud.base_url(), kDevice));
      const std::string expected = s.expected(c);
      if (expected == "<success>") {
        EXPECT_EQ(got, expected);
      } else if (expected[0] == '=') {
        EXPECT_EQ(got.rfind(c.prefix + expected.substr(1), 0), 0u) << got;
      } else {
        EXPECT_EQ(got, c.prefix + expected);
      }
    }
    SCOPED_TRACE(std::string(c.name) + ": an unreachable host");
    // Port 9 on loopback: nothing listens there.
    const std::string got = c.call(manager_for("http://127.0.0.1:9", kDevice, 2s));
    EXPECT_EQ(got.rfind(std::string(c.prefix) + "Network Error: ", 0), 0u) << got;
  }
}

TEST(CloudFailures, RepliesThatBreakTheRecordsRulesFailWhole) {
  FakeCloud cloud;
  const auto manager = manager_for(cloud.base_url(), kDevice);
  const std::string good =
      R"({"id":1,"url":"u","frequency":"daily","schedule_day":1,"send_to_kindle":0})";
  struct Case {
    const char* what;
    const char* path;
    std::string data;
    std::string error_start;
    std::function<std::string()> call;
  } cases[] = {
      {"a status payload without status", "/api/auth/magic-link/status", R"({"state":"used"})",
       "Failed to check magic link status: Parse Error: JSON parse error: missing field `status`",
       [&] { return error_of(auth::check_magic_link_status(manager, "t")); }},
      {"a status of null", "/api/auth/magic-link/status", R"({"status":null})",
       "Failed to check magic link status: Parse Error: JSON parse error: invalid type: null",
       [&] { return error_of(auth::check_magic_link_status(manager, "t")); }},
      {"an address of the wrong type", "/api/kindle/settings", R"({"kindle_email":5})",
       "Parse Error: JSON parse error: invalid type: integer `5`",
       [&] { return error_of(auth::get_kindle_settings(manager)); }},
      {"a list element without frequency", "/api/rss/subscriptions",
       "[" + good + R"(,{"id":2,"url":"u","schedule_day":1,"send_to_kindle":0}])",
       "Parse Error: JSON parse error: missing field `frequency`",
       [&] { return error_of(auth::list_rss_subscriptions(manager)); }},
      {"send_to_kindle as a boolean", "/api/rss/subscriptions",
       R"([{"id":1,"url":"u","frequency":"d","schedule_day":1,"send_to_kindle":true}])",
       "Parse Error: JSON parse error: invalid type: boolean `true`, expected i32",
       [&] { return error_of(auth::list_rss_subscriptions(manager)); }},
      {"a schedule day beyond 32 bits", "/api/rss/subscriptions",
       R"([{"id":1,"url":"u","frequency":"d","schedule_day":2147483648,"send_to_kindle":0}])",
       "Parse Error: JSON parse error: invalid value: integer `2147483648`, expected i32",
       [&] { return error_of(auth::list_rss_subscriptions(manager)); }},
      {"an id given twice", "/api/rss/subscriptions",
       R"([{"id":1,"id":2,"url":"u","frequency":"d","schedule_day":1,"send_to_kindle":0}])",
       "Parse Error: JSON parse error: duplicate field `id`",
       [&] { return error_of(auth::list_rss_subscriptions(manager)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cloud.site().serve(c.path, Reply::with(200, FakeCloud::ok(c.data)));
    const std::string got = c.call();
    EXPECT_EQ(got.rfind(c.error_start, 0), 0u) << got;
  }
  // An empty list is a list.
  cloud.site().serve("/api/rss/subscriptions", Reply::with(200, FakeCloud::ok("[]")));
  EXPECT_TRUE(auth::list_rss_subscriptions(manager)->empty());
}

// The start of every EPUB container: the first member, "mimetype", stored.
std::string epub_bytes(std::string_view rest, std::uint8_t method = 0) {
  std::string out("PK\x03\x04\x14\0\0\0", 8);
  out += static_cast<char>(method);
  out += std::string(17, '\0');
  out += std::string("\x08\0\0\0", 4);
  out += "mimetypeapplication/epub+zip";
  return out + std::string(rest);
}

TEST_F(Files, ABookIsSentWithItsExactBytesNameAndTitle) {
  FakeCloud cloud;
  cloud.set_kindle_email(kDevice, "reader@kindle.com");
  const auto manager = manager_for(cloud.base_url(), kDevice);
  std::string rest("\0\xff\x80", 3);
  for (int i = 0; i < 1000; ++i) rest += static_cast<char>(i * 7);
  const std::string bytes = epub_bytes(rest);
  fs::create_directories(root_ / "My Books");
  const fs::path book = file("My Books/Long Title (2).epub", bytes);
  const fs::path upper = file("Upper.EPUB", epub_bytes(""));

  ASSERT_EQ(error_of(auth::send_epub_to_kindle(manager, book.string(), "Long Title: «two»")),
            "<success>");
  ASSERT_EQ(error_of(auth::send_epub_to_kindle(manager, book.string() + "/", "again")),
            "Failed to read EPUB file: Not a directory");
  ASSERT_EQ(error_of(auth::send_epub_to_kindle(manager, upper.string(), "")), "<success>");

  const auto sent = cloud.deliveries();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].epub, bytes);
  EXPECT_EQ(sent[0].file_name, "Long Title (2).epub");
  EXPECT_EQ(sent[0].book_title, "Long Title: «two»");
  EXPECT_EQ(sent[0].device_id, kDevice);
  EXPECT_EQ(sent[1].epub, epub_bytes(""));
  EXPECT_EQ(sent[1].file_name, "Upper.EPUB");
  const auto requests = cloud.site().requests_for("/api/kindle/send");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body,
            std::string(R"({"book_title":"","device_id":")") + kDevice + R"(","epub_base64":")" +
                platform::crypto::base64_encode(epub_bytes("")) + R"(","file_name":"Upper.EPUB"})");
  EXPECT_NE(
      requests[0].body.find("\"epub_base64\":\"" + platform::crypto::base64_encode(bytes) + "\""),
      std::string::npos);
}

TEST_F(Files, OnlyARegularEpubFileWithinTheLimitIsReadAndNothingElseIsSent) {
  FakeCloud cloud;
  cloud.set_kindle_email(kDevice, "reader@kindle.com");
  const auto manager = manager_for(cloud.base_url(), kDevice);
  fs::create_directories(root_ / "folder.epub");
  fs::create_directories(root_ / "plain folder");
  file("notes.txt", "not a book");
  file("book.epub.txt", "not a book");
  const fs::path big = root_ / "big.epub";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, auth::kMaxKindleBookBytes + 1);
  ASSERT_EQ(::mkfifo((root_ / "pipe.epub").c_str(), 0600), 0);
  // Named like books: a link to a private file, a link to a real book, and files that are not
  // EPUB containers.
  const fs::path secret = file("secret.txt", "root:x:0:0:root:/root:/bin/bash\n");
  fs::create_symlink(secret, root_ / "x.epub");
  const fs::path real_book = file("real-book.epub", epub_bytes("rest"));
  fs::create_symlink(real_book, root_ / "linked.epub");
  file("text.epub", "just some text, long enough to hold a ZIP header and more");
  file("empty.epub", "");
  file("deflated.epub", epub_bytes("", 8));
  std::string other_first = epub_bytes("");
  other_first.replace(30, 8, "metadata");
  file("other-first.epub", other_first);
  file("cut.epub", epub_bytes("").substr(0, 45));
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(root_ / "missing.epub").string(), "Failed to read EPUB file: No such file or directory"},
      {(root_ / "folder.epub").string(), "Failed to read EPUB file: Is a directory"},
      {(root_ / "plain folder").string(), "Failed to read EPUB file: not an .epub file"},
      {(root_ / "notes.txt").string(), "Failed to read EPUB file: not an .epub file"},
      {(root_ / "book.epub.txt").string(), "Failed to read EPUB file: not an .epub file"},
      {"", "Failed to read EPUB file: not an .epub file"},
      {".epub", "Failed to read EPUB file: not an .epub file"},
      {big.string(), "Failed to read EPUB file: the file is larger than 50 MiB"},
      {(root_ / "pipe.epub").string(), "Failed to read EPUB file: not a regular file"},
      {(root_ / "x.epub").string(), "Failed to read EPUB file: the path is a symbolic link"},
      {(root_ / "linked.epub").string(), "Failed to read EPUB file: the path is a symbolic link"},
      {(root_ / "text.epub").string(), "Failed to read EPUB file: not an EPUB book"},
      {(root_ / "empty.epub").string(), "Failed to read EPUB file: not an EPUB book"},
      {(root_ / "deflated.epub").string(), "Failed to read EPUB file: not an EPUB book"},
      {(root_ / "other-first.epub").string(), "Failed to read EPUB file: not an EPUB book"},
      {(root_ / "cut.epub").string(), "Failed to read EPUB file: not an EPUB book"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(auth::send_epub_to_kindle(manager, c.path, "t")), c.error) << c.path;
  }
  EXPECT_TRUE(cloud.site().journal().empty());

  // The service's word for a device without an address stands alone in the error.
  cloud.set_kindle_email(kDevice, std::nullopt);
  file("real.epub", epub_bytes(""));
  EXPECT_EQ(error_of(auth::send_epub_to_kindle(manager, (root_ / "real.epub").string(), "t")),
            "API Error: kindle_not_configured");
}

TEST(KindleFileName, IsThePathsLastNamedComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/me/Books/My Book.epub", "My Book.epub"},
      {"relative.epub", "relative.epub"},
      {"a/b/", "b"},
      {"a/b//./", "b"},
      {"a/./b.epub", "b.epub"},
      {"x/..", "book.epub"},
      {"..", "book.epub"},
      {"", "book.epub"},
      {"/", "book.epub"},
      {"./", "book.epub"},
      {"dir/\xff\xfe.epub", "book.epub"},
      {"dir/日本語.epub", "日本語.epub"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(auth::kindle_file_name(path), name) << path;
}

}  // namespace
