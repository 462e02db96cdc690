# Values shared by both programs and their tests. Release defaults are the
# product's own; any build (tests included) may override them with -D.
set(ZARN_V1_EXTENSION_ID "kbmjfcfgcimpcegijchkjfmlcifmgmlm" CACHE STRING "Extension id served by the v1 local task queue")
set(ZARN_DISPATCH_LOGIN_EXTENSION_ID "fnjhoacgbdkpmelihcfnbagdkojmeplb" CACHE STRING "Dispatcher extension id allowed to claim browser log-in tickets")
set(ZARN_DISPATCH_EXTENSION_ID "pfdnaoefbhlhoknelnfobjdgmamhmkhc" CACHE STRING "Dispatcher extension id without log-in claims")
set(ZARN_GREETING_EXTENSION_ID "ahkfcfjlnmmddmcbinlbmpoaeoakohbe" CACHE STRING "Dispatcher extension id that is greeted first")
set(ZARN_OFFICIAL_EXTENSION_ID "iceogpkeeloncnjgchkbnhdeibagbbam" CACHE STRING "Official (registered) extension id")
set(ZARN_SELLER_LOGIN_URL "https://seller.kuajingmaihuo.com/settle/seller-login" CACHE STRING "Seller log-in page the log-in claim is bound to")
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
