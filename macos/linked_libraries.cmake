# Fails unless every library a macOS program loads belongs to the system.
#
#   cmake -DPROGRAM=<file> [-DOTOOL=<otool>] -P linked_libraries.cmake
#
# The Mac build runs it after linking each program it ships. A helper runs on
# Macs without any package manager, under the hardened runtime's library
# validation, which refuses any library that is not the system's; and the fan
# helper runs as root, so a library it loaded from a writable prefix would hand
# root to whoever can write there. So every library `otool -L` lists must be a
# file under /usr/lib or /System/Library, named plainly: @rpath,
# @executable_path and @loader_path names, /usr/local, /opt/homebrew and every
# other prefix are refused, and so is a name with "." or ".." in it, which
# could lead out of those folders.
#
# A program that fails the check, or cannot be checked, is removed, so that
# nothing later in the build or an install can ship it.
cmake_minimum_required(VERSION 3.25)

function(refuse)
  file(REMOVE ${PROGRAM})
  list(JOIN ARGN "" text)
  message(FATAL_ERROR "${text}\n(${PROGRAM} removed)")
endfunction()

if(NOT DEFINED PROGRAM)
  message(FATAL_ERROR "linked_libraries.cmake: PROGRAM is not set")
endif()
cmake_path(GET PROGRAM FILENAME program_name)

if(NOT DEFINED OTOOL)
  set(OTOOL otool)
endif()
execute_process(COMMAND ${OTOOL} -L ${PROGRAM}
                OUTPUT_VARIABLE listing ERROR_VARIABLE problem RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  refuse("${program_name}: cannot list its libraries with ${OTOOL} -L (${status}): ${problem}")
endif()

# The listing: a line naming the file (one per architecture of a universal
# file, "<file> (architecture x86_64):"), then one indented line per library,
# "<path> (compatibility version 1.0.0, current version 1.0.0[, weak])".
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(libraries)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^[ \t]+([^ \t].*)$")
    continue()
  endif()
  set(library "${CMAKE_MATCH_1}")
  if(library MATCHES "^(.*[^ ]) \\(compatibility version [^)]*\\)[ \t]*$")
    set(library "${CMAKE_MATCH_1}")
  endif()
  list(APPEND libraries "${library}")
endforeach()

# Every Mac program loads libSystem at least: a listing without any library is
# one this script did not understand, not a clean one.
if(NOT libraries)
  refuse("${program_name}: no library found in its otool -L listing, so its libraries "
         "cannot be checked:\n${listing}")
endif()

set(outside)
foreach(library IN LISTS libraries)
  set(normal "${library}")
  cmake_path(NORMAL_PATH normal)
  if(NOT library STREQUAL normal OR library MATCHES "/\\.\\.?(/|$)"
     OR NOT library MATCHES "^(/usr/lib|/System/Library)/.")
    list(APPEND outside "${library}")
  endif()
endforeach()

if(outside)
  list(REMOVE_DUPLICATES outside)
  list(JOIN outside "\n  " outside)
  refuse(
    "${program_name} loads libraries from outside the system (/usr/lib, /System/Library):\n"
    "  ${outside}\n"
    "A program shipped to Macs may load only the system's libraries: link third-party "
    "libraries statically or header-only (docs/macos.md).")
endif()
