// Standard streams on Windows carry frames byte for byte.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using platform_test::Peer;

TEST(StdioWindows, PipesCarryEveryByteUnchanged) {
  // Text mode would turn "\n" into "\r\n" and stop reading at Ctrl-Z.
  std::string frame("\x05\x00\x00\x00{\"a\":\r\n\x1a\x00\xff}", 14);
  frame += std::string(70000, '\n');
  Peer echo(L"echo");
  std::string received;
  std::thread reader([&] { received = echo.read_all(); });
  echo.write(frame);
  echo.close_stdin();
  reader.join();
  EXPECT_EQ(echo.exit_code(), 0u);
  EXPECT_EQ(received.size(), frame.size());
  EXPECT_TRUE(received == frame);
}

}  // namespace
