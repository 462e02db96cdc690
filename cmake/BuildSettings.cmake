# Values shared by both programs and their tests. Release defaults are the
# product's own; any build (tests included) may override them with -D.
set(ZARN_V1_EXTENSION_ID "kbmjfcfgcimpcegijchkjfmlcifmgmlm" CACHE STRING "Extension id served by the v1 local task queue")
set(ZARN_DISPATCH_LOGIN_EXTENSION_ID "fnjhoacgbdkpmelihcfnbagdkojmeplb" CACHE STRING "Dispatcher extension id allowed to claim browser log-in tickets")
set(ZARN_DISPATCH_EXTENSION_ID "pfdnaoefbhlhoknelnfobjdgmamhmkhc" CACHE STRING "Dispatcher extension id without log-in claims")
set(ZARN_GREETING_EXTENSION_ID "ahkfcfjlnmmddmcbinlbmpoaeoakohbe" CACHE STRING "Dispatcher extension id that is greeted first")
set(ZARN_OFFICIAL_EXTENSION_ID "iceogpkeeloncnjgchkbnhdeibagbbam" CACHE STRING "Official (registered) extension id")
set(ZARN_SELLER_LOGIN_URL "https://seller.kuajingmaihuo.com/settle/seller-login" CACHE STRING "Seller log-in page the log-in claim is bound to")
# Service addresses: origins (scheme://host[:port], no path) the code appends
# its paths to. Plain http is accepted only for a 127.0.0.1 origin.
set(ZARN_SERVICE_ORIGIN "https://api.valtmoren.example" CACHE STRING "Origin of the production user and multistore services")
set(ZARN_HELP_ORIGIN "https://help.zarn.invalid" CACHE STRING "Help-centre service origin")
set(ZARN_UPDATE_FEED_URL "https://update.zarn.invalid/shopdesk/latest.json" CACHE STRING "Update feed URL")
set(ZARN_DOWNLOAD_ORIGIN "https://download.zarn.invalid" CACHE STRING "Plug-in download origin")
set(ZARN_TOOLBOX_SITE_ORIGIN "https://toolbox.zarn.invalid" CACHE STRING "Toolbox site origin")
set(ZARN_TEST_SERVICE_ORIGIN "https://test-api.valtmoren.example" CACHE STRING "Origin of the test environment's multistore host")
set(ZARN_SELLER_CENTRE_URL "https://seller.kuajingmaihuo.com/" CACHE STRING "Seller-centre home page")
# Outside pages the toolbox windows open: full addresses, not service origins.
set(ZARN_ONLINE_SUPPORT_URL "https://support.zarn.invalid/chat/index.html?channel=toolbox" CACHE STRING "Online customer-service page")
set(ZARN_SEMI_SELLER_URL "https://agentseller.temu.com/" CACHE STRING "Seller site of semi-managed Temu shops")
set(ZARN_SHEIN_SELLER_URL "https://sso.geiwohuo.com/#/home" CACHE STRING "Sign-on page of the SHEIN seller platform")
set(ZARN_UPDATE_PUBKEY "" CACHE STRING "Update signature public key")
set(ZARN_TEST_CA_FILE "" CACHE FILEPATH "Extra CA bundle for TLS (test builds only)")
# Test builds only: lets the test programs point the service origin at a
# fake cloud on a port chosen at run time. Never on in a release.
option(ZARN_TEST_SEAMS "Build the run-time test seams (service origin, wall clock)" OFF)
if(ZARN_TEST_SEAMS)
  set(ZARN_TEST_SEAMS_VALUE true)
else()
  set(ZARN_TEST_SEAMS_VALUE false)
  set(ZARN_TEST_CA_FILE "")
endif()
foreach(var ZARN_SERVICE_ORIGIN ZARN_HELP_ORIGIN ZARN_DOWNLOAD_ORIGIN ZARN_TOOLBOX_SITE_ORIGIN ZARN_TEST_SERVICE_ORIGIN)
  if(NOT "${${var}}" MATCHES "^(https://[^/]+|http://127\\.0\\.0\\.1(:[0-9]+)?)$")
    message(FATAL_ERROR "${var} must be an https origin or http://127.0.0.1[:port]")
  endif()
endforeach()

if(WIN32)
  set(_step_over_default "cmd.exe;zarn-temu-native-host.exe")
else()
  set(_step_over_default "zarn-temu-native-host;sh;bash;dash")
endif()
set(ZARN_HOST_STEP_OVER_NAMES "${_step_over_default}" CACHE STRING "Process names the host steps over when it looks for its browser")

foreach(var ZARN_V1_EXTENSION_ID ZARN_DISPATCH_LOGIN_EXTENSION_ID ZARN_DISPATCH_EXTENSION_ID
            ZARN_GREETING_EXTENSION_ID ZARN_OFFICIAL_EXTENSION_ID)
  if(NOT "${${var}}" MATCHES "^[a-p]+$")
    message(FATAL_ERROR "${var} must be 32 letters a-p")
  endif()
  string(LENGTH "${${var}}" _len)
  if(NOT _len EQUAL 32)
    message(FATAL_ERROR "${var} must be 32 letters a-p")
  endif()
endforeach()

set(_names "")
foreach(n IN LISTS ZARN_HOST_STEP_OVER_NAMES)
  string(APPEND _names "\"${n}\", ")
endforeach()
set(ZARN_HOST_STEP_OVER_NAMES_INIT "${_names}")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in
               ${CMAKE_BINARY_DIR}/generated/shopdesk/build_settings.hpp @ONLY)
add_library(shopdesk_build_settings INTERFACE)
target_include_directories(shopdesk_build_settings INTERFACE ${CMAKE_BINARY_DIR}/generated)
