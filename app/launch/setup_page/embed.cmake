# Compiles the extension setup page's template and its two pictures into the
# program as byte arrays (configure time; a change of a file reconfigures).
set(_setup_dir ${CMAKE_CURRENT_LIST_DIR})
set(_setup_out ${CMAKE_CURRENT_BINARY_DIR}/setup_page_assets.cpp)
set(_setup_body "// Generated from app/launch/setup_page by embed.cmake.\n#include \"launch/extension_setup_page.hpp\"\n\nnamespace zarn::app::setup_page_assets {\n")
foreach(pair "template_bytes=extension-setup.html" "extensions_step=extensions-step.webp" "install_step=install-step.webp")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 _name)
  list(GET pair 1 _file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_setup_dir}/${_file})
  file(READ ${_setup_dir}/${_file} _hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _setup_body "static constexpr unsigned char ${_name}_data[] = {${_bytes}};\n"
                            "const std::span<const unsigned char> ${_name}{${_name}_data};\n")
endforeach()
string(APPEND _setup_body "}  // namespace zarn::app::setup_page_assets\n")
file(CONFIGURE OUTPUT ${_setup_out} CONTENT "${_setup_body}")
