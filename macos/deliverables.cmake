# What the Mac build enforces on the programs it ships: they load only the
# system's libraries. Third-party libraries are linked statically or used
# header-only (the macos preset takes them from vcpkg, built as static
# archives for macOS 11; see docs/macos.md).
#
# It is enforced twice:
# - after each link, by vesk_macos_check_after_link(TARGET), which runs
#   linked_libraries.cmake on the program: it refuses any library `otool -L`
#   lists outside /usr/lib and /System/Library, in any slice, the
#   authoritative answer, since it reads what the linker really recorded; and
#   a program missing a slice of the build's architectures, one not for the
#   deployment target, or an unsigned arm64 slice. CMake attaches a step to a
#   target only in the directory that made it, so each program's own
#   CMakeLists.txt calls it;
# - at configure time, by vesk_macos_system_libraries_only(TARGET...), called
#   at the end of the top CMakeLists.txt once every link is declared: it
#   refuses a program whose link closure holds a third-party dynamic library
#   (an imported shared library, or a .dylib or .tbd file outside /usr/lib,
#   /System/Library and the SDK), with the library's name and path, the
#   early, readable answer. It follows imported targets by name, so it sees
#   only those visible in the top directory: the third-party libraries are
#   found there, not in the folders that use them.

set(VESK_MACOS_DIR ${CMAKE_CURRENT_LIST_DIR})

# Libraries named only by name (-lm, or m) that the system provides, all in
# libSystem or beside it in /usr/lib. Any other bare name is refused: the
# linker would take a dylib of that name from whichever folder it searches.
set(VESK_MACOS_SYSTEM_LIBRARY_NAMES c m dl pthread System c++ objc)

# Sets `out` to TRUE when `path` lies in the system's folders or in the SDK's
# stand-ins for them (the SDK's .tbd stubs name libraries in /usr/lib), named
# plainly, without "." or ".." that could lead out of them.
function(_vesk_macos_system_path path out)
  set(${out} FALSE PARENT_SCOPE)
  set(normal "${path}")
  cmake_path(NORMAL_PATH normal)
  if(NOT normal STREQUAL path OR path MATCHES "/\\.\\.?(/|$)")
    return()
  endif()
  set(roots /usr/lib /System/Library)
  if(CMAKE_OSX_SYSROOT)
    list(APPEND roots ${CMAKE_OSX_SYSROOT}/usr/lib ${CMAKE_OSX_SYSROOT}/System/Library)
  endif()
  foreach(root IN LISTS roots)
    string(FIND "${path}" "${root}/" at)
    if(at EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Sets `out` to TRUE when the file `path` is a dynamic library or a framework
# from outside the system.
function(_vesk_macos_foreign_dynamic path out)
  set(${out} FALSE PARENT_SCOPE)
  if(path MATCHES "\\.(dylib|tbd|so)$|\\.so\\.|\\.framework(/|$)")
    _vesk_macos_system_path(${path} system)
    if(NOT system)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Appends to `found` (in the caller) a description of `item`, a plain entry
# that `owner` links (not a target), when it names a dynamic library from
# outside the system.
macro(_vesk_macos_check_link_item owner item)
  if("${item}" MATCHES "^-framework")
    # Which framework the linker takes is the post-link check's to judge.
  elseif("${item}" MATCHES "::")
    # An imported target made in a folder below this one, out of sight here.
    string(CONCAT text "${item} (linked by ${owner}): a target not visible in the top "
                       "directory (find its package in the top CMakeLists.txt)")
    list(APPEND found "${text}")
  elseif("${item}" MATCHES "^-l(.+)$|^([^-/$][^/]*)$")
    if(NOT "${CMAKE_MATCH_1}${CMAKE_MATCH_2}" IN_LIST VESK_MACOS_SYSTEM_LIBRARY_NAMES)
      list(APPEND found "${item} (linked by ${owner}): a library named without its path")
    endif()
  elseif("${item}" MATCHES "^/")
    _vesk_macos_foreign_dynamic("${item}" foreign)
    if(foreign)
      list(APPEND found "${item} (linked by ${owner})")
    endif()
  endif()
  # Anything else is a linker flag or a generator expression, which the
  # post-link check covers.
endmacro()

# Sets `out` to what `deliverable` would link dynamically from outside the
# system, one entry each, following every target it links, directly or
# through other targets.
function(vesk_macos_foreign_dynamic_libraries deliverable out)
  set(found)
  set(seen)
  set(pending ${deliverable})
  while(pending)
    list(POP_FRONT pending target)
    if(target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()

    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(type MATCHES "^(SHARED|MODULE)_LIBRARY$" AND NOT imported)
      list(APPEND found "${target}: a dynamic library of this project")
    elseif(imported AND type MATCHES "^(SHARED|MODULE|UNKNOWN)_LIBRARY$")
      set(properties IMPORTED_LOCATION)
      get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
      if(configurations)
        foreach(configuration IN LISTS configurations)
          string(TOUPPER ${configuration} configuration)
          list(APPEND properties IMPORTED_LOCATION_${configuration})
        endforeach()
      endif()
      set(locations)
      foreach(property IN LISTS properties)
        get_target_property(location ${target} ${property})
        if(location)
          list(APPEND locations ${location})
        endif()
      endforeach()
      list(REMOVE_DUPLICATES locations)
      if(NOT locations AND NOT type STREQUAL "UNKNOWN_LIBRARY")
        list(APPEND found "${target}: a dynamic library at no known path")
      endif()
      foreach(location IN LISTS locations)
        if(type STREQUAL "UNKNOWN_LIBRARY")
          _vesk_macos_foreign_dynamic(${location} foreign)
        else()
          # An imported shared library is dynamic whatever its file is called.
          _vesk_macos_system_path(${location} system)
          set(foreign TRUE)
          if(system)
            set(foreign FALSE)
          endif()
        endif()
        if(foreign)
          list(APPEND found "${target}: ${location}")
        endif()
      endforeach()
    endif()

    set(links)
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(item IN LISTS links)
      # A static library's private dependencies come wrapped in LINK_ONLY;
      # links made from another directory come between "::@" markers.
      if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(item "${CMAKE_MATCH_1}")
      endif()
      if(item STREQUAL "" OR item MATCHES "^::@")
        continue()
      elseif(TARGET ${item})
        list(APPEND pending ${item})
      else()
        _vesk_macos_check_link_item(${target} "${item}")
      endif()
    endforeach()
  endwhile()
  # A static library of ours lists a link both as its own and as its users'.
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Adds the post-link check to `program`; called in the directory that made it.
function(vesk_macos_check_after_link program)
  get_target_property(directory ${program} SOURCE_DIR)
  if(NOT directory STREQUAL CMAKE_CURRENT_SOURCE_DIR)
    message(FATAL_ERROR "vesk_macos_check_after_link(${program}) is called in "
      "${CMAKE_CURRENT_SOURCE_DIR}, but CMake attaches a step to a target only in the "
      "directory that made it: ${directory}")
  endif()
  # The tool that lists every slice: a Mac's otool, or what the cross
  # toolchain names (LLVM's objdump; LLVM's otool lists one slice only).
  if(VESK_MACOS_CHECK_TOOL)
    set(otool ${VESK_MACOS_CHECK_TOOL})
  elseif(CMAKE_OTOOL)
    set(otool ${CMAKE_OTOOL})
  else()
    set(otool otool)
  endif()
  # The slices every program must hold: those the build is for, or without
  # CMAKE_OSX_ARCHITECTURES the compiler's own, the machine's.
  set(architectures ${CMAKE_OSX_ARCHITECTURES})
  if(NOT architectures)
    set(architectures ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  list(JOIN architectures "," architectures)
  add_custom_command(TARGET ${program} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DOTOOL=${otool}
            -DARCHITECTURES=${architectures}
            -DDEPLOYMENT_TARGET=${CMAKE_OSX_DEPLOYMENT_TARGET}
            -P ${VESK_MACOS_DIR}/linked_libraries.cmake
    COMMENT "Checking that ${program} loads only the system's libraries"
    VERBATIM)
  set_target_properties(${program} PROPERTIES VESK_MACOS_CHECKED_AFTER_LINK TRUE)
endfunction()

# Refuses, with every finding named, a program among ARGN that would link a
# third-party dynamic library or that is not checked after its link.
function(vesk_macos_system_libraries_only)
  set(problems)
  foreach(deliverable IN LISTS ARGN)
    vesk_macos_foreign_dynamic_libraries(${deliverable} found)
    if(found)
      list(JOIN found "\n    " found)
      string(APPEND problems "\n  ${deliverable} would link dynamically:\n    ${found}")
    endif()
    get_target_property(checked ${deliverable} VESK_MACOS_CHECKED_AFTER_LINK)
    if(NOT checked)
      get_target_property(directory ${deliverable} SOURCE_DIR)
      string(APPEND problems "\n  ${deliverable} is not checked after its link: call "
                             "vesk_macos_check_after_link(${deliverable}) in ${directory}")
    endif()
  endforeach()
  if(problems)
    message(FATAL_ERROR
      "Third-party dynamic libraries in programs shipped to Macs:${problems}\n"
      "A program shipped to Macs may load only the system's libraries (/usr/lib, "
      "/System/Library). Configure with the macos preset, which takes static libraries "
      "from vcpkg (docs/macos.md).")
  endif()
endfunction()
