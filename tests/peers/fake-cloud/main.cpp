// The fake cloud as a program: prints {"port":N} once it listens, serves
// the control API (POST /__fake/script, GET /__fake/journal,
// POST /__fake/reset) beside the fake services, and ends when its standard
// input closes. With --factory PORT_FILE it is the factory of fakes
// (fake_cloud.hpp) instead: it writes its port into the file and serves
// until it is ended.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "fake_cloud.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--factory") return fake_cloud::serve_factory(argv[2]);
  fake_cloud::FakeCloud cloud;
  cloud.enable_control_api();
  std::cout << R"({"port":)" << cloud.port() << "}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
