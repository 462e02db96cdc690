# The update feed address. Updates lie at one fixed path on the maker's update
# host; without a given address that host is the service origin, so moving
# the service origin moves the feed too. Sets `out` to the address, or
# `error` to why the given one is refused.
set(ZARN_UPDATE_FEED_PATH "/desktop-updates/latest.json")
function(zarn_update_feed_url out error service_origin given)
  set(${error} "" PARENT_SCOPE)
  if(given STREQUAL "")
    set(${out} "${service_origin}${ZARN_UPDATE_FEED_PATH}" PARENT_SCOPE)
    return()
  endif()
  string(REPLACE "." "\\." path_pattern "${ZARN_UPDATE_FEED_PATH}")
  if(NOT given MATCHES "^(https://[^/?#]+|http://127\\.0\\.0\\.1(:[0-9]+)?)${path_pattern}$")
    set(${error} "ZARN_UPDATE_FEED_URL must be an https or http://127.0.0.1[:port] origin followed by ${ZARN_UPDATE_FEED_PATH}" PARENT_SCOPE)
    return()
  endif()
  set(${out} "${given}" PARENT_SCOPE)
endfunction()
