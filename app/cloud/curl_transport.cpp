// The libcurl client behind `HttpTransport`. One share handle keeps the DNS
// cache and TLS sessions for the whole process. Connections live in easy
// handles: a send takes an idle handle (or makes one), so it reuses the
// connections that handle kept open, and gives it back when done. libcurl
// does not support one connection cache shared by concurrent threads, so
// the share handle never holds it. TLS verification stays at libcurl's
// default (on); only a test build may add a CA file, from its build
// settings. The body is kept up to one byte past the cap; the transfer
// stops there.
#include <curl/curl.h>

#include <array>
#include <mutex>
#include <vector>

#include "cloud/server_requests.hpp"
#include "shopdesk/build_settings.hpp"

namespace zarn::cloud {

namespace {

// `init` must succeed before the first `send`. The share handle keeps `this` for its lock
// callbacks, so the object must stay at one address and can't be copied.
class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() = default;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  // The easy handles go first, because libcurl refuses to free a share handle that is still
  // attached to one. The mutexes are members and outlive this body, so the lock callbacks still
  // work during the cleanup. No send may be running.
  ~CurlTransport() override {
    for (CURL* idle : idle_) curl_easy_cleanup(idle);
    if (share_) curl_share_cleanup(share_);
  }

  bool init() {
    share_ = curl_share_init();
    if (!share_) return false;
    // The lock callbacks and their user data are set before any data is shared. If a step fails,
    // the destructor still frees `share_`.
    return curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
           curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  }

  // An error means no usable reply head arrived. Once it has, a broken or oversized body is
  // returned as a response with a flag set, so callers must look at the flags as well as the
  // status.
  shell::Result<HttpResponse, TransportError> send(const HttpRequest& request) override {
    // The lease returns the handle on every way out, including the early errors below.
    Lease easy(*this);
    if (!easy) return std::unexpected(TransportError{TransportFailure::BuildFailed, "curl_easy_init"});
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, &curl_slist_free_all);
    for (const auto& h : request.headers) {
      // libcurl reads "Name:" without a value as an order to leave that header out; "Name;" is its
      // form for sending the header empty.
      const auto line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      // Append copies the line and returns the head of the list, or null with the old list
      // untouched. Ownership is therefore released only after success; resetting without the
      // release would free the list just extended.
      auto* next = curl_slist_append(list.get(), line.c_str());
      if (!next) return std::unexpected(TransportError{TransportFailure::BuildFailed, "header"});
      (void)list.release();
      list.reset(next);
    }
    // No Accept, Expect or form content type of libcurl's own.
    for (const char* blank : {"Accept:", "Expect:", "Content-Type:"}) {
      bool given = false;
      for (const auto& h : request.headers) given = given || (h.name + ":") == blank;
      // A header the request sets itself must not be blanked.
      if (given) continue;
      auto* next = curl_slist_append(list.get(), blank);
      if (!next) return std::unexpected(TransportError{TransportFailure::BuildFailed, "header"});
      (void)list.release();
      list.reset(next);
    }

    Transfer transfer;
    CURL* h = easy.get();
    // The chain stops at the first refused option, and nothing is sent with a half-configured
    // handle. Redirects are not followed, so a 3xx reply reaches the caller as it is. NOSIGNAL
    // keeps libcurl's timeouts from using signals, which are unsuitable with several threads.
    // CUSTOMREQUEST changes only the method word; how the transfer behaves is chosen below.
    bool ok = curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SHARE, share_) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout.count() * 1000)) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count() * 1000)) ==
                  CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
    if (ok && !shopdesk::build::test_ca_file.empty())
      ok = curl_easy_setopt(h, CURLOPT_CAINFO, std::string(shopdesk::build::test_ca_file).c_str()) == CURLE_OK;
    if (ok && request.method == "GET") ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    // Without NOBODY, libcurl would wait for a body that a HEAD reply does not carry.
    if (ok && request.method == "HEAD") ok = curl_easy_setopt(h, CURLOPT_NOBODY, 1L) == CURLE_OK;
    if (ok && request.body) {
      // The size is given first so that a body with zero bytes is not cut at the first one.
      // POSTFIELDS does not copy, so `request` must stay unchanged until the transfer ends. For a
      // method such as PUT the custom word set above still applies.
      ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size())) ==
               CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data()) == CURLE_OK;
    } else if (ok && request.method == "POST") {
      // A POST without a body needs an explicit empty one; otherwise libcurl would try to read the
      // data from its read callback.
      ok = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDS, "") == CURLE_OK;
    }
    if (!ok) return std::unexpected(TransportError{TransportFailure::BuildFailed, "option"});

    const CURLcode result = curl_easy_perform(h);
    // Stays 0 when no status line was received.
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A write error together with `body_over_limit` is the stop that `write` asked for, not a
    // failure.
    if (result != CURLE_OK && !(transfer.response.body_over_limit && result == CURLE_WRITE_ERROR)) {
      if (status > 0 && transfer.headers_done) {
        // The head arrived; the body broke off.
        transfer.response.body_read_failed = true;
      } else {
        // Only failures before a complete head get here, so a timeout in the middle of a body is
        // reported as `body_read_failed` and not as `Timeout`. Results not listed, such as a
        // failed TLS handshake, stay `RequestFailed`.
        TransportFailure kind = TransportFailure::RequestFailed;
        if (result == CURLE_OPERATION_TIMEDOUT) kind = TransportFailure::Timeout;
        else if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST)
          kind = TransportFailure::ConnectFailed;
        else if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL)
          kind = TransportFailure::BuildFailed;
        return std::unexpected(TransportError{kind, curl_easy_strerror(result)});
      }
    }
    transfer.response.status = status;
    return std::move(transfer.response);
  }

 private:
  // One easy handle for one send, used by this thread alone until it goes
  // back to the idle list with its options cleared (its connections, DNS
  // entries and TLS sessions stay for the next send).
  class Lease {
   public:
    explicit Lease(CurlTransport& owner) : owner_(owner), handle_(owner.take_handle()) {}
    ~Lease() {
      if (handle_) owner_.give_back(handle_);
    }
    // A copy would give the same handle back twice, and two sends could then share it.
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    CURL* get() const noexcept { return handle_; }

   private:
    CurlTransport& owner_;
    CURL* handle_;
  };

  // Takes the handle returned last, whose connections are the likeliest to be still open. The list
  // never blocks a send: when it is empty a new handle is made, outside the lock. Null from
  // libcurl makes `send` report `BuildFailed`.
  CURL* take_handle() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void give_back(CURL* handle) {
    // No pointer into this send's header list, body or transfer survives.
    curl_easy_reset(handle);
    std::lock_guard lock(idle_mutex_);
    // This runs inside the lease's destructor, where an escaping exception would end the program.
    // If the list can't grow, the handle is freed and only its kept connections are lost.
    try {
      idle_.push_back(handle);
    } catch (...) {
      curl_easy_cleanup(handle);
    }
  }

  // The receiving side of one send. libcurl calls both functions on the sending thread during
  // `curl_easy_perform`, so no lock is needed.
  struct Transfer {
    HttpResponse response;
    bool headers_done = false;

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
      auto& t = *static_cast<Transfer*>(self);
      const std::size_t n = size * count;
      // The body never grows past the limit plus one, so this can't wrap below zero. With a limit
      // of 10 and 8 bytes held, room is 3: a chunk of 5 adds 3 and returns 0, which aborts the
      // transfer. A chunk of 3 sets the flag but is accepted whole, and the next chunk aborts.
      const std::size_t room = reply_body_limit + 1 - t.response.body.size();
      t.response.body.append(data, std::min(n, room));
      if (n > room || t.response.body.size() > reply_body_limit) {
        t.response.body_over_limit = true;
        return n > room ? 0 : n;
      }
      return n;
    }
    static std::size_t header(char* data, std::size_t size, std::size_t count, void* self) {
      auto& t = *static_cast<Transfer*>(self);
      const std::string_view line(data, size * count);
      if (line == "\r\n" || line == "\n") {
        t.headers_done = true;
      } else if (line.starts_with("HTTP/")) {
        // A new status line starts another head, for example after an interim 100 reply. Earlier
        // headers are dropped so that only the last head is kept, and `headers_done` falls back
        // until its blank line comes.
        t.response.headers.clear();
        t.headers_done = false;
      } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // Only the first colon splits, so a value may contain more of them. "X-A: 7" with its line
        // end becomes name "X-A" and value "7"; the name keeps the case it was sent in.
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        t.response.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(value)});
      }
      // Any other count would make libcurl abort the transfer, so lines that are ignored are also
      // reported as taken.
      return size * count;
    }
  };

  // The kind of data picks the mutex, so DNS and TLS session access need not wait for each other.
  // Shared access is locked like exclusive access. The remainder keeps the index below 8, so `at`
  // can't throw into libcurl.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlTransport*>(self)->mutexes_.at(static_cast<std::size_t>(data) % lock_count).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->mutexes_.at(static_cast<std::size_t>(data) % lock_count).unlock();
  }

  static constexpr std::size_t lock_count = 8;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, lock_count> mutexes_;
  std::mutex idle_mutex_;
  // Touched only under `idle_mutex_`, except in the destructor.
  std::vector<CURL*> idle_;
};

}  // namespace

Result<std::shared_ptr<HttpTransport>> build_http_client() {
  // The static runs the global setup once, even with racing first calls, and keeps its result:
  // after a failure every later call fails too.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return std::unexpected(std::string(client_build_failed_text));
  auto client = std::make_shared<CurlTransport>();
  // On failure the shared pointer destroys the half-made client, which frees its share handle.
  if (!client->init()) return std::unexpected(std::string(client_build_failed_text));
  return client;
}

}  // namespace zarn::cloud
