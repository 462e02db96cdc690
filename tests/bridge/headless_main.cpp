// The main of the test programs that set the desktop program up over
// HeadlessShell. Set-up starts the program's dispatch worker, which never
// stops, and pool jobs may still be running when the last test is done; so,
// like the program itself, these programs end with _Exit once the tests have
// reported, rather than run static destructors and libraries' exit clean-up
// (OpenSSL's tables, the log sinks) under those threads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // The leak check that exit would run; it ends the program if it finds one.
  __lsan_do_leak_check();
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
