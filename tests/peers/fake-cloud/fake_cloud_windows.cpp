// The fake cloud of the Windows tests: each FakeCloud is one fake of the
// factory (fake_cloud.hpp), a Linux program the test run starts beside
// Wine, asked over loopback through the same WinHTTP client the program
// under test uses. The factory's port is in the file
// SHOPDESK_FAKE_CLOUD_FACTORY names.
#include <fstream>
#include <stdexcept>

#include "fake_cloud.hpp"
#include "platform/http_client.hpp"

namespace fake_cloud {

namespace {

std::string read_factory_origin() {
  std::ifstream in(SHOPDESK_FAKE_CLOUD_FACTORY);
  int port = 0;
  if (!(in >> port) || port <= 0)
    throw std::runtime_error("fake cloud: no factory port in " SHOPDESK_FAKE_CLOUD_FACTORY);
  return "http://127.0.0.1:" + std::to_string(port);
}

// Read once a process: the factory lives for the whole test run.
const std::string& factory_origin() {
  static const std::string origin = read_factory_origin();
  return origin;
}

// One call of the factory; anything but 200 ends the test with what it was.
std::string ask(std::string_view path, const nlohmann::json& body) {
  platform::http::Request request;
  request.method = "POST";
  request.url = factory_origin() + std::string(path);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  // A delete waits for the fake's own slow replies to end.
  request.total_timeout = std::chrono::seconds(60);
  std::string answer;
  auto head = platform::http::exchange(request, {}, [&](std::span<const std::uint8_t> piece) {
    answer.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  });
  if (!head) throw std::runtime_error("fake cloud: " + std::string(path) + ": " + head.error().detail);
  if (head->status != 200)
    throw std::runtime_error("fake cloud: " + std::string(path) + " answered " + std::to_string(head->status));
  return answer;
}

}  // namespace

struct FakeCloud::Impl {
  int port = 0;
  nlohmann::json named() const { return {{"port", port}}; }
};

FakeCloud::FakeCloud() : impl_(std::make_unique<Impl>()) {
  impl_->port = nlohmann::json::parse(ask("/new", nlohmann::json::object())).at("port").get<int>();
}

FakeCloud::~FakeCloud() {
  try {
    ask("/delete", impl_->named());
  } catch (const std::exception&) {
    // The factory is gone: so is the fake.
  }
}

std::uint16_t FakeCloud::port() const { return static_cast<std::uint16_t>(impl_->port); }

void FakeCloud::script(std::string method, std::string path, std::vector<Reply> replies) {
  auto body = impl_->named();
  body["method"] = std::move(method);
  body["path"] = std::move(path);
  body["replies"] = nlohmann::json::array();
  for (const auto& r : replies) body["replies"].push_back(reply_to_json(r));
  ask("/script", body);
}

void FakeCloud::reset() { ask("/reset", impl_->named()); }

std::vector<Request> FakeCloud::journal() const {
  std::vector<Request> out;
  for (const auto& r : nlohmann::json::parse(ask("/journal", impl_->named()))) out.push_back(request_from_json(r));
  return out;
}

void FakeCloud::close_each_connection() {
  // The factory's fakes all do.
}

void FakeCloud::enable_control_api() {
  throw std::logic_error("fake cloud: the factory's fakes have no control API of their own");
}

}  // namespace fake_cloud
