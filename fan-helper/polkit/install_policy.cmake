# Runs at install time (cmake --install, or the install target). Writes the
# action from VESK_POLICY_TEMPLATE with the helper's absolute path and installs
# it into VESK_POLICY_DIR. Both directories are taken relative to
# CMAKE_INSTALL_PREFIX unless absolute; DESTDIR only stages the files and is in
# neither the exec path nor the install destination given here (file(INSTALL)
# adds it).
cmake_path(ABSOLUTE_PATH VESK_HELPER_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE helper_dir)
cmake_path(ABSOLUTE_PATH VESK_POLICY_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE policy_dir)
set(path "${helper_dir}/vesk-fan-helper")
# The path is XML character data, and a prefix may hold any character.
string(REPLACE "&" "&amp;" path "${path}")
string(REPLACE "<" "&lt;" path "${path}")
string(REPLACE ">" "&gt;" path "${path}")
set(VESK_FAN_HELPER_PATH "${path}")

# One staging file per destination, so two installs from this build tree at
# once (different prefixes) cannot install each other's file.
string(SHA1 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(staged "${VESK_POLICY_STAGING}/${destination}/io.vesk.fan-helper.policy")
configure_file("${VESK_POLICY_TEMPLATE}" "${staged}" @ONLY)
file(INSTALL "${staged}" DESTINATION "${policy_dir}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
