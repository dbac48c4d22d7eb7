/*
 * Performs one blocking HTTPS GET with libcurl and collects the body in memory. https_get checks
 * the address, configures the handle and runs the transfer, during which libcurl calls on_body for
 * the arriving data; the two share a Transfer on https_get's stack. A reply with an error status
 * is still a result, with an empty body. Refused addresses, exceeded limits and transport failures
 * come back as error text.
 */
#include "platform/updater/fetch.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>

#include "platform/handle/handle.h"
#include "platform/url/url.h"

namespace platform::updater {
namespace {

// State of a single transfer. handle and request are borrowed and must stay valid until
// curl_easy_perform returns.
struct Transfer {
  CURL* handle = nullptr;
  const FetchRequest* request = nullptr;
  std::string body;
  std::optional<std::string> refusal;  // why the write callback stopped the transfer
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return n;  // dropped: nobody reads an error page here
  // A server need not announce a length, so the bytes actually received are counted against the
  // limit.
  if (t->body.size() + n > t->request->limits.max_bytes) {
    t->refusal = fmt::format("the download exceeds the size limit of {} bytes",
                             t->request->limits.max_bytes);
    // Returning fewer bytes than were offered makes libcurl abort with a write error; https_get
    // then reports refusal in its place.
    return 0;
  }
  t->body.append(data, n);
  if (t->request->on_chunk) {
    // libcurl gives -1 when the length is unknown, and on_chunk then receives an empty total. Its
    // first argument is the size of this piece, not the running sum.
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    t->request->on_chunk(n, total);
  }
  return n;
}

using Easy = platform::handle::Owned<CURL, &curl_easy_cleanup>;
using HeaderList = platform::handle::Owned<curl_slist, &curl_slist_free_all>;

}  // namespace

tl::expected<FetchResult, std::string> https_get(const FetchRequest& request) {
  static std::once_flag once;
  // Global setup has to finish before a handle is made; call_once makes simultaneous first callers
  // wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto parsed = platform::url::Url::parse(request.url);
  if (!parsed)
    return tl::unexpected(fmt::format("invalid URL {}: {}", request.url, parsed.error()));
  if (parsed->scheme() != "https") {
    return tl::unexpected(fmt::format("refused a non-HTTPS address: {}", request.url));
  }

  Easy easy(curl_easy_init());
  if (!easy) return tl::unexpected(std::string("curl_easy_init failed"));
  CURL* h = easy.get();
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  Transfer t{h, &request, {}, {}};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  // Keeps libcurl from using signals for timeouts, which would disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // The option above limits the request itself, this one the redirects followed from it. A
  // redirect to another scheme ends in CURLE_UNSUPPORTED_PROTOCOL, which is translated below.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // 2 requires the certificate to match the host name, which peer verification alone does not
  // check.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.limits.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.total_timeout.count()));
  // Works with the next option: a transfer staying below one byte per second for that long is
  // aborted before the total timeout. LOW_SPEED_TIME counts seconds, while the two timeouts above
  // are in milliseconds.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(request.limits.stall_timeout.count()));
  // Lets libcurl refuse an announced length over the limit before the body is read; on_body covers
  // replies that announce none.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limits.max_bytes));
  if (!request.user_agent.empty())
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_blob ca{};
  if (!request.ca_pem.empty()) {
    ca.data = const_cast<char*>(request.ca_pem.data());
    ca.len = request.ca_pem.size();
    // libcurl takes its own copy, so the blob need not outlive the call that sets it.
    ca.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  HeaderList list;
  for (const auto& [name, value] : request.headers) {
    // A line break would start another header line and a colon would end the name early, so one
    // such pair fails the request before anything is sent.
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return tl::unexpected(fmt::format("invalid header {}", name));
    }
    // On failure the old list is untouched and still owned by list. Otherwise a non-empty list
    // returns its same head, so ownership is released before it is taken again, lest the list be
    // freed while in use.
    curl_slist* next = curl_slist_append(list.get(), fmt::format("{}: {}", name, value).c_str());
    if (next == nullptr) return tl::unexpected(std::string("out of memory"));
    (void)list.release();
    list.reset(next);
  }
  if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());

  const CURLcode rc = curl_easy_perform(h);
  // Comes before the checks of rc, because a stop by on_body shows there only as a general write
  // error.
  if (t.refusal) return tl::unexpected(*t.refusal);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // The address itself was checked above, so only a redirect can have left https.
    return tl::unexpected(
        fmt::format("refused a redirect from {} to a non-HTTPS address", request.url));
  }
  if (rc == CURLE_FILESIZE_EXCEEDED) {
    return tl::unexpected(
        fmt::format("the download exceeds the size limit of {} bytes", request.limits.max_bytes));
  }
  if (rc != CURLE_OK) {
    // errbuf has the more specific text but can stay empty, in which case the general text for the
    // code is used.
    const std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf.data()) : curl_easy_strerror(rc);
    return tl::unexpected(
        fmt::format("error sending request for url ({}): {}", request.url, detail));
  }
  long status = 0;
  // With redirects followed, this is the status of the last reply.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  FetchResult result;
  result.status = static_cast<int>(status);
  if (result.status >= 200 && result.status <= 299) result.body = std::move(t.body);
  return result;
}

}  // namespace platform::updater
