# Script (cmake -P): renders the program's one drawing to a square PNG, and
# with CPP_TEMPLATE and CPP also writes that PNG's bytes into a C++ source.
#   -DRSVG=rsvg-convert -DSVG=icon.svg -DSIZE=32 -DPNG=out.png
#   [-DCPP_TEMPLATE=icon.cpp.in -DCPP=icon.cpp]
execute_process(COMMAND ${RSVG} -w ${SIZE} -h ${SIZE} -f png -o ${PNG} ${SVG} RESULT_VARIABLE rendered)
if(NOT rendered EQUAL 0)
  message(FATAL_ERROR "rsvg-convert could not render ${SVG} at ${SIZE} px")
endif()
if(DEFINED CPP)
  file(READ ${PNG} icon_hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," ICON_BYTES "${icon_hex}")
  configure_file(${CPP_TEMPLATE} ${CPP} @ONLY)
endif()
