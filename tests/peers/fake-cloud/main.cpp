// The fake cloud as a program: prints {"port":N} once it listens, serves
// the control API (POST /__fake/script, GET /__fake/journal,
// POST /__fake/reset) beside the fake services, and ends when its standard
// input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "fake_cloud.hpp"

int main() {
  fake_cloud::FakeCloud cloud;
  cloud.enable_control_api();
  std::cout << R"({"port":)" << cloud.port() << "}" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
