# The configure-time rule of the update feed address, run with cmake -P:
# no address gives the service origin's feed; a given one keeps its origin
# and must end in the fixed feed path.
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/UpdateFeed.cmake)
set(service "https://api.example.test")
# given | expected address, or "refused"
set(cases
  "|https://api.example.test/desktop-updates/latest.json"
  "https://updates.example.test/desktop-updates/latest.json|https://updates.example.test/desktop-updates/latest.json"
  "http://127.0.0.1:8080/desktop-updates/latest.json|http://127.0.0.1:8080/desktop-updates/latest.json"
  "https://updates.example.test/shopdesk/latest.json|refused"
  "https://updates.example.test/desktop-updates/latest.json?x=1|refused"
  "https://updates.example.test/desktop-updates/latestXjson|refused"
  "https://updates.example.test|refused"
  "http://updates.example.test/desktop-updates/latest.json|refused")
set(failed 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} given)
  math(EXPR rest "${bar} + 1")
  string(SUBSTRING "${case}" ${rest} -1 expected)
  unset(address)
  zarn_update_feed_url(address error "${service}" "${given}")
  if(error)
    set(got "refused")
  else()
    set(got "${address}")
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "feed \"${given}\": got \"${got}\", expected \"${expected}\"")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "update feed rule failed")
endif()
