# Runs at install time (cmake --install, or the install target). Writes the
# helper's desktop entry from VESK_ENTRY_TEMPLATE with the helper's absolute
# path and installs it into VESK_ENTRY_DIR. Both directories are taken
# relative to CMAKE_INSTALL_PREFIX unless absolute; DESTDIR only stages the
# file (file(INSTALL) adds it).
cmake_path(ABSOLUTE_PATH VESK_HELPER_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE helper_dir)
cmake_path(ABSOLUTE_PATH VESK_ENTRY_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE entry_dir)
# The path is one quoted argument of Exec (", `, $ and \ escaped inside the
# quotes), and the key file escapes each \ once more. GLib refuses an entry
# whose Exec program it cannot find, and it finds none whose path holds a %,
# escaped or not: such a prefix cannot serve.
set(path "${helper_dir}/VeskNotifications")
if(path MATCHES "%")
  message(FATAL_ERROR "The notification helper's desktop entry cannot name a path with a %: ${path}")
endif()
# A key file value ends at the line break: Exec would be cut in two, and GLib
# refuses the entry.
if(path MATCHES "[\n\r]")
  message(FATAL_ERROR
          "The notification helper's desktop entry cannot name a path with a line break: ${path}")
endif()
string(REPLACE "\\" "\\\\" path "${path}")
string(REPLACE "\"" "\\\"" path "${path}")
string(REPLACE "`" "\\`" path "${path}")
string(REPLACE "$" "\\$" path "${path}")
string(REPLACE "\\" "\\\\" path "${path}")
set(VESK_NOTIFICATIONS_EXEC "\"${path}\"")

# One staging file per destination, so two installs from this build tree at
# once (different prefixes) cannot install each other's file.
string(SHA1 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${VESK_ENTRY_STAGING}/${destination}/io.vesk.VeskNotifications.desktop")
configure_file("${VESK_ENTRY_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL "${staged}" DESTINATION "${entry_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
