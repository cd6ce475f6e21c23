# Included by `cmake --install` (top-level CMakeLists.txt), before anything
# else is installed: renders the helper's system unit with the helper's
# installed path in ExecStart=, straight into the destination. Takes
# VT_HELPER_UNIT_TEMPLATE (the template) and VT_INSTALL_MANIFEST (the build
# tree's install_manifest.txt).
#
# The path stands inside a double-quoted ExecStart= word, where systemd reads
# "%" specifiers ("%h" would become root's home) and backslash escapes, and
# ends the word at a quote: "%" is written "%%", and a prefix with a double
# quote, a backslash or a control character is refused before anything is
# installed, as `vellumtide setup` refuses such a HOME for the user unit.
set(vt_prefix "${CMAKE_INSTALL_PREFIX}")
set(vt_refused FALSE)
foreach(code RANGE 1 31)
  string(ASCII ${code} vt_char)
  string(FIND "${vt_prefix}" "${vt_char}" vt_at)
  if(vt_at GREATER -1)
    set(vt_refused TRUE)
  endif()
endforeach()
string(ASCII 127 vt_char)
foreach(vt_c "${vt_char}" "\"" "\\")
  string(FIND "${vt_prefix}" "${vt_c}" vt_at)
  if(vt_at GREATER -1)
    set(vt_refused TRUE)
  endif()
endforeach()
if(vt_refused)
  message(FATAL_ERROR
    "the install prefix holds a control character, a double quote or a backslash, which the "
    "helper's system unit cannot hold: ${vt_prefix}")
endif()

set(vt_unit_path "${vt_prefix}/distribution/vellumtide-helper.service")
file(READ "${VT_HELPER_UNIT_TEMPLATE}" vt_unit)
string(REPLACE "%" "%%" vt_exec "${vt_prefix}/sbin/vellumtide-helper")
string(REPLACE "__VELLUMTIDE_HELPER_PATH__" "${vt_exec}" vt_unit "${vt_unit}")
message(STATUS "Installing: $ENV{DESTDIR}${vt_unit_path}")
file(WRITE "$ENV{DESTDIR}${vt_unit_path}" "${vt_unit}")
file(CHMOD "$ENV{DESTDIR}${vt_unit_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vt_unit_path}")
# CMake writes the manifest at the end; one left by another user's install
# (sudo) would refuse to be rewritten, so it goes first.
file(REMOVE "${VT_INSTALL_MANIFEST}")
