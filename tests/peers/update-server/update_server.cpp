// The update server on cpp-httplib, and the signing and archive helpers.
// Signatures come from the real minisign tool so the program's reader is
// checked against the format as that tool writes it.
#include "update_server.hpp"

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

namespace update_server {

// Packs three bytes into a 24-bit number and cuts it into four 6-bit table indexes. A tail of one
// or two bytes is filled with zero bits and padded with '='. For "f" (0x66) the number is
// 0x660000, the indexes are 25 and 32, and the result is "Zg==".
std::string base64(std::string_view in) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Adding to i, rather than subtracting from size(), keeps inputs of fewer than three bytes from
  // wrapping the unsigned size.
  for (; i + 2 < in.size(); i += 3) {
    // Without the casts, a byte of 0x80 or more could be negative where char is signed and would
    // set all the higher bits of n.
    const auto n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                   static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(table[(n >> shift) & 63]);
  }
  if (i + 1 == in.size()) {
    const auto n = static_cast<unsigned char>(in[i]) << 16;
    out += {table[(n >> 18) & 63], table[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const auto n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {table[(n >> 18) & 63], table[(n >> 12) & 63], table[(n >> 6) & 63], '='};
  }
  return out;
}

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The digits of a tar number field whose width includes its terminator, so the result has width -
// 1 characters: octal(0644, 8) is "0000644". The value must fit in them, because the padding
// length is an unsigned subtraction.
std::string octal(unsigned long long value, std::size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value);
  return std::string(width - 1 - digits.size(), '0') + digits;
}

}  // namespace

// Shared by the test's thread and the server's threads: the mutex guards the feed and package
// settings, while the counters are atomic and read without it. The port is set before the
// listening thread starts and does not change afterwards.
struct UpdateServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  int feed_status = 204;
  std::string feed_body;
  int package_status = 200;
  std::string package;
  bool with_length = true;
  std::size_t piece = 64 * 1024;
  std::atomic<int> feed_requests{0};
  std::chrono::milliseconds feed_delay{0};
  std::atomic<int> package_requests{0};
};

// Handlers are registered first, then the port is bound, then the thread starts. The handlers hold
// a reference to the Impl, which stays valid because the destructor joins the thread before
// freeing it.
UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {
  auto& impl = *impl_;
  impl.server.Get(std::string(feed_path), [&impl](const httplib::Request&, httplib::Response& res) {
    // Counted before the delay, so a test can see that a request has arrived while its answer is
    // still held back.
    ++impl.feed_requests;
    std::chrono::milliseconds delay;
    {
      // Only the delay is copied under this lock. Sleeping without it leaves the setters usable,
      // and a set_feed made during the wait decides the answer.
      std::lock_guard lock(impl.mutex);
      delay = impl.feed_delay;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard lock(impl.mutex);
    res.status = impl.feed_status;
    if (impl.feed_status != 204) res.set_content(impl.feed_body, "application/json");
  });
  impl.server.Get(std::string(package_path), [&impl](const httplib::Request&, httplib::Response& res) {
    ++impl.package_requests;
    std::lock_guard lock(impl.mutex);
    res.status = impl.package_status;
    // The provider runs after this handler has returned and released the lock, so it owns a copy.
    // A later set_package cannot change a download in progress.
    auto bytes = std::make_shared<std::string>(impl.package);
    const auto piece = impl.piece;
    if (impl.with_length) {
      // The library calls the provider again with an advanced offset until all bytes are out. A
      // package of 2560 bytes with a piece of 512 takes five calls.
      res.set_content_provider(bytes->size(), "application/octet-stream",
                               [bytes, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(bytes->data() + offset, std::min({piece, length}));
                               });
    } else {
      // No total is known here, so the lambda counts what it sent. The counter sits behind a
      // pointer because the lambda's own captures are const.
      res.set_chunked_content_provider("application/octet-stream",
                                       [sent = std::make_shared<std::size_t>(0), piece,
                                        bytes](std::size_t, httplib::DataSink& sink) {
                                         if (*sent >= bytes->size()) {
                                           // done() ends the chunked body; returning false instead
                                           // would abort the connection. An empty package comes
                                           // here on the first call.
                                           sink.done();
                                           return true;
                                         }
                                         const auto n = std::min(piece, bytes->size() - *sent);
                                         const bool ok = sink.write(bytes->data() + *sent, n);
                                         *sent += n;
                                         return ok;
                                       });
    }
  });
  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("update server: no port");
  // listen_after_bind blocks, hence the thread. The loop below holds the constructor until the
  // server runs, so a test can send its first request at once.
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

UpdateServer::~UpdateServer() {
  // stop() makes listen_after_bind return; without it the join would wait forever.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string UpdateServer::origin() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void UpdateServer::set_feed(int status, std::string body) {
  // Status and body change under one lock, so no request is answered with the new status and the
  // old body.
  std::lock_guard lock(impl_->mutex);
  impl_->feed_status = status;
  impl_->feed_body = std::move(body);
}

void UpdateServer::set_feed_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->feed_delay = delay;
}

void UpdateServer::set_package(std::string bytes, bool with_length, int status, std::size_t piece) {
  std::lock_guard lock(impl_->mutex);
  impl_->package = std::move(bytes);
  impl_->with_length = with_length;
  impl_->package_status = status;
  impl_->piece = piece;
}

int UpdateServer::feed_requests() const { return impl_->feed_requests.load(); }
int UpdateServer::package_requests() const { return impl_->package_requests.load(); }

// Writes the bytes to a folder of its own, runs minisign on them and encodes the signature file.
// The mutex lets one signing run at a time in this process; the random folder name keeps separate
// processes apart.
std::string sign(std::string_view bytes, std::string_view trusted_comment, bool legacy) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::random_device random;
  const auto dir = std::filesystem::temp_directory_path() / ("update-sign-" + std::to_string(random()));
  std::filesystem::create_directories(dir);
  const auto message = dir / "package";
  const auto signature = dir / "package.minisig";
  {
    // The inner scope closes the file, so its contents are flushed before minisign opens it.
    std::ofstream out(message, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Single quotes pass the paths and the comment through the shell unchanged, as long as they
  // contain no single quote themselves.
  const std::string command = std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + UPDATE_TEST_SECRET_KEY +
                              "' -m '" + message.string() + "' -x '" + signature.string() + "' -t '" +
                              std::string(trusted_comment) + "' >/dev/null 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  const std::string text = read_text(signature);
  // Runs after the signature is read but before the check below, so a failed signing leaves no
  // folder behind either.
  std::filesystem::remove_all(dir);
  if (status != 0 || text.empty()) throw std::runtime_error("minisign could not sign");
  return base64(text);
}

std::string public_key() { return base64(read_text(UPDATE_TEST_PUBLIC_KEY)); }

std::string read(const std::filesystem::path& path) { return read_text(path); }

std::string feed(std::string_view version, std::optional<std::string> notes, std::optional<std::string> pub_date,
                 std::string_view url, std::string_view signature) {
  // ordered_json keeps the keys in insertion order. Notes or a date not given leave their key out
  // altogether instead of writing null.
  nlohmann::ordered_json body = {{"version", version}};
  if (notes) body["notes"] = *notes;
  if (pub_date) body["pub_date"] = *pub_date;
  body["platforms"] = {{"linux-x86_64", {{"url", url}, {"signature", signature}}}};
  return body.dump();
}

std::string tar(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    std::string header(512, '\0');
    header.replace(0, std::min<std::size_t>(entry.name.size(), 100), entry.name.substr(0, 100));
    // Each replace swaps in as many characters as it removes, so the header stays 512 bytes and
    // the NUL after the digits survives.
    header.replace(100, 7, octal(entry.mode, 8));
    header.replace(108, 7, octal(0, 8));
    header.replace(116, 7, octal(0, 8));
    header.replace(124, 11, octal(entry.content.size(), 12));
    header.replace(136, 11, octal(0, 12));
    header[156] = entry.kind;
    // The explicit length keeps the NUL that belongs to the magic; without it the string would end
    // at "ustar".
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    // The checksum is defined over the header with its own field read as eight spaces, so this
    // must follow all the other fields. The seven digits written afterwards leave the last space
    // as terminator.
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    header.replace(148, 7, octal(sum, 8));
    out += header;
    out += entry.content;
    // Pads the content to a full block. The outer modulo makes the padding 0 for an exact
    // multiple: 100 bytes get 412, 1024 bytes get none.
    out.append((512 - entry.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

}  // namespace update_server
