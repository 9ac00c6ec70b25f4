# Fails unless every slice of a macOS program is one the helpers can ship:
# each loads only the system's libraries, is for macOS at the deployment
# target, and, on Apple silicon, is signed; and no architecture is missing.
#
#   cmake -DPROGRAM=<file> [-DOTOOL=<otool>] [-DARCHITECTURES=x86_64,arm64]
#         [-DDEPLOYMENT_TARGET=11.0] -P linked_libraries.cmake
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
# A universal file is checked slice by slice: a Mac runs only the slice of its
# own architecture, so a clean x86_64 slice says nothing of the arm64 one.
# OTOOL is a Mac's otool (run with -arch all) or LLVM's objdump (a name with
# "objdump" in it, run with --macho --arch all), which list every slice in
# the same shape; LLVM's otool does not, it ignores -arch. ARCHITECTURES (",",
# ";" or space between them) are the slices the program must hold, no more
# and no fewer; DEPLOYMENT_TARGET the minimum macOS each must name. An arm64
# slice must carry a code signature, the linker's ad-hoc one at least: Apple
# silicon runs no unsigned arm64 code.
#
# A program that fails the check, or cannot be checked, is removed, so that
# nothing later in the build or an install can ship it.
cmake_minimum_required(VERSION 3.25)

function(refuse)
  file(REMOVE ${PROGRAM})
  list(JOIN ARGN "" text)
  message(FATAL_ERROR "${text}\n(${PROGRAM} removed)")
endfunction()

# Adds one problem, its arguments joined, to `problems`.
macro(problem)
  string(CONCAT text ${ARGN})
  list(APPEND problems "${text}")
endmacro()

if(NOT DEFINED PROGRAM)
  message(FATAL_ERROR "linked_libraries.cmake: PROGRAM is not set")
endif()
cmake_path(GET PROGRAM FILENAME program_name)

if(NOT DEFINED OTOOL)
  set(OTOOL otool)
endif()
# Unset or empty: the project's deliverables, universal, for macOS 11.
if(NOT ARCHITECTURES)
  set(ARCHITECTURES x86_64 arm64)
endif()
string(REGEX REPLACE "[,; ]+" ";" expected "${ARCHITECTURES}")
list(REMOVE_ITEM expected "")
if(NOT DEPLOYMENT_TARGET)
  set(DEPLOYMENT_TARGET 11.0)
endif()

cmake_path(GET OTOOL FILENAME tool_name)
if(tool_name MATCHES "objdump")
  set(list_libraries ${OTOOL} --macho --dylibs-used --arch all)
  set(list_headers ${OTOOL} --macho --private-headers --arch all)
else()
  set(list_libraries ${OTOOL} -arch all -L)
  set(list_headers ${OTOOL} -arch all -h -l)
endif()

# Runs `command` on the program; sets `out` to its listing split into slices:
# a list of "<architecture or empty>|<index of its first line>", and
# `out`_LINES to the listing's lines. A listing names the file on a line of
# its own before each slice, "<file> (architecture arm64):", or "<file>:" for
# a file of one architecture.
function(read_slices out)
  execute_process(COMMAND ${ARGN} ${PROGRAM}
                  OUTPUT_VARIABLE listing ERROR_VARIABLE problem RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    refuse("${program_name}: cannot be checked: ${command} failed (${status}): ${problem}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(slices)
  set(index 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[^ \t].* \\(architecture ([^)]+)\\):$")
      list(APPEND slices "${CMAKE_MATCH_1}|${index}")
    elseif(line MATCHES "^[^ \t].*:$")
      list(APPEND slices "|${index}")
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${slices} PARENT_SCOPE)
  set(${out}_LINES "${lines}" PARENT_SCOPE)
endfunction()

# Sets `out` to the lines of slice `number` of a listing read by read_slices.
function(slice_lines slices lines number out)
  list(LENGTH slices count)
  list(GET slices ${number} slice)
  string(REGEX REPLACE "^.*\\|" "" first "${slice}")
  math(EXPR first "${first} + 1")
  math(EXPR next "${number} + 1")
  if(next LESS count)
    list(GET slices ${next} following)
    string(REGEX REPLACE "^.*\\|" "" last "${following}")
  else()
    list(LENGTH lines last)
  endif()
  set(result)
  if(first LESS last)
    math(EXPR last "${last} - 1")
    foreach(at RANGE ${first} ${last})
      list(GET lines ${at} line)
      list(APPEND result "${line}")
    endforeach()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

read_slices(library_slices ${list_libraries})
read_slices(header_slices ${list_headers})
list(JOIN list_libraries " " list_libraries)
list(JOIN list_headers " " list_headers)
list(LENGTH library_slices library_count)
list(LENGTH header_slices header_count)
if(library_count EQUAL 0)
  list(JOIN library_slices_LINES "\n" listing)
  refuse("${program_name}: cannot be checked: `${list_libraries}` lists no slice of it:\n"
         "${listing}")
endif()
if(NOT library_count EQUAL header_count)
  refuse("${program_name}: cannot be checked: its listings do not show the same slices "
         "(${library_count} in `${list_libraries}`, ${header_count} in `${list_headers}`)")
endif()
# A universal file that the tool lists as one file would pass with one slice
# checked and the others unseen.
if(EXISTS ${PROGRAM})
  file(READ ${PROGRAM} magic LIMIT 4 HEX)
  if(magic MATCHES "^cafebab[ef]$" AND NOT library_slices MATCHES "^[^|]")
    refuse("${program_name}: cannot be checked: it is a universal file, but ${OTOOL} "
           "lists it as one architecture (LLVM's otool ignores -arch: use a Mac's otool or "
           "llvm-objdump; in the build, -DVESK_MACOS_CHECK_TOOL=<llvm-objdump>)")
  endif()
endif()

set(problems)
set(outside)
set(found_architectures)
math(EXPR last_slice "${library_count} - 1")
foreach(number RANGE ${last_slice})
  # The slice's Mach header and load commands.
  list(GET header_slices ${number} slice)
  string(REGEX REPLACE "\\|.*$" "" architecture "${slice}")
  slice_lines("${header_slices}" "${header_slices_LINES}" ${number} header)
  set(cputype)
  set(command)
  set(platform)
  set(minos)
  set(signed FALSE)
  foreach(line IN LISTS header)
    if(line MATCHES "^ *(MH_MAGIC(_64)?|0xfeedfac[ef]) +([^ ]+) ")
      set(cputype "${CMAKE_MATCH_3}")
    elseif(line MATCHES "^ *cmd ([A-Z_0-9]+)$")
      set(command "${CMAKE_MATCH_1}")
      if(command STREQUAL "LC_CODE_SIGNATURE")
        set(signed TRUE)
      endif()
    elseif(command STREQUAL "LC_BUILD_VERSION" AND line MATCHES "^ *platform ([^ ]+)$")
      set(platform "${CMAKE_MATCH_1}")
    elseif(command STREQUAL "LC_BUILD_VERSION" AND line MATCHES "^ *minos ([^ ]+)$")
      set(minos "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT architecture)
    # One architecture, named by the header's CPU type only.
    string(TOLOWER "${cputype}" architecture)
    if(architecture STREQUAL "16777223")
      set(architecture x86_64)
    elseif(architecture STREQUAL "16777228")
      set(architecture arm64)
    endif()
  endif()
  if(NOT architecture)
    list(JOIN header "\n" header)
    refuse("${program_name}: cannot be checked: no architecture found in its Mach header:\n"
           "${header}")
  endif()
  list(GET library_slices ${number} library_slice)
  string(REGEX REPLACE "\\|.*$" "" listed "${library_slice}")
  if(listed AND NOT listed STREQUAL architecture)
    refuse("${program_name}: cannot be checked: its listings show its slices in different "
           "orders (${listed} and ${architecture})")
  endif()
  list(APPEND found_architectures ${architecture})

  if(NOT platform MATCHES "^(1|macos|MACOS)$" OR NOT minos STREQUAL DEPLOYMENT_TARGET)
    if(NOT minos)
      set(minos "none")
    endif()
    if(NOT platform)
      set(platform "none")
    endif()
    problem("${program_name}: its ${architecture} slice is not for macOS "
      "${DEPLOYMENT_TARGET} and later (LC_BUILD_VERSION platform ${platform}, minos ${minos})")
  endif()
  if(architecture MATCHES "^arm64" AND NOT signed)
    problem("${program_name}: its ${architecture} slice carries no code "
      "signature (LC_CODE_SIGNATURE): Apple silicon runs no unsigned arm64 code; link with "
      "ld64 or ld64.lld, which sign it ad hoc")
  endif()

  # The slice's libraries: one indented line each,
  # "<path> (compatibility version 1.0.0, current version 1.0.0[, weak])".
  slice_lines("${library_slices}" "${library_slices_LINES}" ${number} listing)
  set(libraries)
  foreach(line IN LISTS listing)
    if(NOT line MATCHES "^[ \t]+([^ \t].*)$")
      continue()
    endif()
    set(library "${CMAKE_MATCH_1}")
    if(library MATCHES "^(.*[^ ]) \\(compatibility version [^)]*\\)[ \t]*$")
      set(library "${CMAKE_MATCH_1}")
    endif()
    list(APPEND libraries "${library}")
  endforeach()
  # Every Mac program loads libSystem at least: a slice without any library
  # is one this script did not understand, not a clean one.
  if(NOT libraries)
    list(JOIN listing "\n" listing)
    refuse("${program_name}: no library found in its otool -L listing of its ${architecture} "
           "slice, so its libraries cannot be checked:\n${listing}")
  endif()
  foreach(library IN LISTS libraries)
    set(normal "${library}")
    cmake_path(NORMAL_PATH normal)
    if(NOT library STREQUAL normal OR library MATCHES "/\\.\\.?(/|$)"
       OR NOT library MATCHES "^(/usr/lib|/System/Library)/.")
      string(MAKE_C_IDENTIFIER "${library}" key)
      if(NOT library IN_LIST outside)
        list(APPEND outside "${library}")
      endif()
      list(APPEND outside_in_${key} ${architecture})
    endif()
  endforeach()
endforeach()

set(missing ${expected})
list(REMOVE_ITEM missing ${found_architectures})
set(unexpected ${found_architectures})
list(REMOVE_ITEM unexpected ${expected})
list(JOIN expected " and " expected_text)
list(JOIN found_architectures " and " found_text)
if(missing)
  list(JOIN missing " and " missing)
  problem("${program_name} lacks its ${missing} slice: it holds ${found_text}, "
          "the build is for ${expected_text}")
endif()
if(unexpected)
  list(JOIN unexpected " and " unexpected)
  problem("${program_name} holds a slice the build is not for: ${unexpected} (the build is "
          "for ${expected_text})")
endif()

if(outside)
  set(text "${program_name} loads libraries from outside the system (/usr/lib, /System/Library):")
  foreach(library IN LISTS outside)
    string(MAKE_C_IDENTIFIER "${library}" key)
    list(REMOVE_DUPLICATES outside_in_${key})
    list(JOIN outside_in_${key} " and " where)
    string(APPEND text "\n  ${library}\n    (${where})")
  endforeach()
  string(APPEND text "\nA program shipped to Macs may load only the system's libraries: link "
                     "third-party libraries statically or header-only (docs/macos.md).")
  problem("${text}")
endif()

if(problems)
  list(JOIN problems "\n" problems)
  refuse("${problems}")
endif()
