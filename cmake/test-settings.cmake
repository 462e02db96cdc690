# Initial cache for test builds (cmake -C cmake/test-settings.cmake): the
# extension ids whose private keys the tests hold (tests/peers/extension/keys),
# so a real Chromium can present them. Regenerate or check the lines with
# node tests/peers/extension/ids.mjs [--check].
set(ZARN_V1_EXTENSION_ID "gakjpmnpdfjgmpdbkipeebibpiepdhbc" CACHE STRING "")
set(ZARN_DISPATCH_LOGIN_EXTENSION_ID "jngldaecnejmhbfamlehennhkfigckhm" CACHE STRING "")
set(ZARN_DISPATCH_EXTENSION_ID "ogphdmgnggdeckonimobaifencdkabgb" CACHE STRING "")
set(ZARN_GREETING_EXTENSION_ID "bhopldcenjdgeggldlahdkdikfamjgln" CACHE STRING "")
set(ZARN_OFFICIAL_EXTENSION_ID "hamdedilbhhjfnemjaflamokicgpicic" CACHE STRING "")
# Test builds and CI treat every warning as an error.
set(SHOPDESK_WERROR ON CACHE BOOL "")
# Run-time seams the cloud tests use: the fake cloud's origin
# (SHOPDESK_TEST_SERVICE_ORIGIN), the help centre's notices origin
# (SHOPDESK_TEST_NOTICES_ORIGIN) and a pinned wall clock.
set(ZARN_TEST_SEAMS ON CACHE BOOL "")
# The update channel signs with the test key in tests/peers/update-server/keys
# (base64 of test-update.pub); test packages are capped at 32 MiB, room for
# a whole package of this build (the install road test serves one). Forced, so
# a build folder configured before these lines existed takes them too.
set(ZARN_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNTg0NTlENzRFREVENjRBClJXUksxdDVPMTFtRUJkQy9JbUVpZ3l6YytmcGxLR1pwUEdIcllaeUFpaUtqNGtIM1YzdkxtNjY0Cg==" CACHE STRING "" FORCE)
set(ZARN_UPDATE_PACKAGE_LIMIT 33554432 CACHE STRING "" FORCE)
# mold links the test trees' programs (cmake/Linker.cmake).
set(SHOPDESK_MOLD ON CACHE BOOL "")
# Line tables only: failures, sanitizer reports and back-traces keep their
# files and lines, while the template-heavy test sources build about a third
# faster than with full debug information. A developer who wants variables in
# a debugger configures with -g. -O1, not -O2: GCC's flow warnings
# (uninitialised values, bounds) already run at -O1, and a batch of test
# files compiles about a fifth faster; the release tree is the one built at
# full optimisation.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "")
set(CMAKE_C_FLAGS_DEBUG "-g1" CACHE STRING "")
set(CMAKE_CXX_FLAGS_DEBUG "-g1" CACHE STRING "")
