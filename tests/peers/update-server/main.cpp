// update-server: the local update server as a program for the page tests.
// Prints {"port":N} when it listens; the feed says "no update" until a line
// "offer" arrives on standard input, then offers 0.2.0 (notes "修复") with a
// signed package sent in pieces of 512 bytes; ends when its
// standard input closes.
#include <iostream>
#include <string>

#include "update_server.hpp"

int main() {
  update_server::UpdateServer server;
  const std::string package =
      update_server::tar({{.name = "zarn-shopdesk", .content = std::string(1024, 'x'), .mode = 0755}});
  server.set_package(package, true, 200, 512);
  server.set_feed(204, "");
  std::cout << R"({"port":)" << server.origin().substr(server.origin().rfind(':') + 1) << "}" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "offer")
      server.set_feed(200, update_server::feed("0.2.0", "修复", std::nullopt, server.package_url(),
                                               update_server::sign(package, "version:0.2.0")));
    std::cout << "ok" << std::endl;
  }
  return 0;
}
