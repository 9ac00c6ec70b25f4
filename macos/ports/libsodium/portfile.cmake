# vcpkg's port libsodium (tree 95eb2b61a863 of vcpkg's registry, 1.0.22 port 1)
# with one change: a triplet of more than one Mac architecture builds each on
# its own (below).
# libsodium has a special branching/tagging scheme, where regular version tags can actually be moved
# as new patches are applied to that version. This means that we may get unexpected hash mismatches
# when the upstream tag points to a new commit. To avoid this, we must make sure that we always
# use a '-RELEASE' tag, since those seem to be fixed to a single commit.
# See https://github.com/jedisct1/libsodium/issues/1373#issuecomment-2135172301 for more info.
vcpkg_from_github(
    OUT_SOURCE_PATH SOURCE_PATH
    REPO jedisct1/libsodium
    REF "${VERSION}-RELEASE"
    SHA512 f8e11ad193037b7b885a40b832da331105f4e5943b74c0297fe07e02a313786016c777aebb094ad1fcf16398e54af545c2d55404c28b371eae5922d1e164ba00
    HEAD_REF master
    PATCHES
        001-mingw-i386.patch
)

# The msbuild solution only builds with MSVC; other compilers targeting
# windows (e.g. clang, in cross builds or clang-based triplets) go through
# the make-based path like every other platform.
set(USE_MSBUILD OFF)
if(VCPKG_TARGET_IS_WINDOWS AND NOT VCPKG_TARGET_IS_MINGW)
    vcpkg_cmake_get_vars(cmake_vars_file)
    include("${cmake_vars_file}")
    if(VCPKG_DETECTED_CMAKE_C_COMPILER MATCHES "[/\\\\]cl\\.exe$")
        set(USE_MSBUILD ON)
    endif()
endif()

if(USE_MSBUILD)
    set(lib_linkage "LIB")
    if(VCPKG_LIBRARY_LINKAGE STREQUAL "dynamic")
        set(lib_linkage "DLL")
    endif()

    set(LIBSODIUM_PROJECT_SUBPATH "builds/msvc/vs2022/libsodium/libsodium.vcxproj" CACHE STRING "Triplet variable")

    vcpkg_msbuild_install(
        SOURCE_PATH "${SOURCE_PATH}"
        PROJECT_SUBPATH "${LIBSODIUM_PROJECT_SUBPATH}"
        RELEASE_CONFIGURATION "Release${lib_linkage}"
        DEBUG_CONFIGURATION "Debug${lib_linkage}"
    )

    file(INSTALL "${SOURCE_PATH}/src/libsodium/include/sodium.h" "${SOURCE_PATH}/src/libsodium/include/sodium" DESTINATION "${CURRENT_PACKAGES_DIR}/include")
    file(INSTALL "${CURRENT_BUILDTREES_DIR}/${TARGET_TRIPLET}-rel/src/libsodium/include/sodium/version.h" DESTINATION "${CURRENT_PACKAGES_DIR}/include/sodium")
    file(REMOVE "${CURRENT_PACKAGES_DIR}/include/Makefile.am" "${CURRENT_PACKAGES_DIR}/include/sodium/version.h.in")

    block(SCOPE_FOR VARIABLES)
        set(PACKAGE_NAME "libsodium")
        set(PACKAGE_VERSION "${VERSION}")
        set(prefix [[unused]])
        set(exec_prefix [[${prefix}]])
        set(includedir [[${prefix}/include]])
        set(libdir [[${prefix}/lib]])
        set(PKGCONFIG_LIBS_PRIVATE "")
        configure_file("${SOURCE_PATH}/libsodium.pc.in" "${CURRENT_PACKAGES_DIR}/lib/pkgconfig/libsodium.pc" @ONLY)
        vcpkg_replace_string("${CURRENT_PACKAGES_DIR}/lib/pkgconfig/libsodium.pc" " -lsodium" " -llibsodium")
        if(NOT VCPKG_BUILD_TYPE)
            set(includedir [[${prefix}/../include]])
            configure_file("${SOURCE_PATH}/libsodium.pc.in" "${CURRENT_PACKAGES_DIR}/debug/lib/pkgconfig/libsodium.pc" @ONLY)
            vcpkg_replace_string("${CURRENT_PACKAGES_DIR}/debug/lib/pkgconfig/libsodium.pc" " -lsodium" " -llibsodium")
        endif()
    endblock()
else()
    if(VCPKG_TARGET_IS_EMSCRIPTEN)
        list(APPEND OPTIONS "--disable-ssp" "--disable-asm")
    endif()
    if(NOT VCPKG_TARGET_IS_MINGW)
        list(APPEND OPTIONS --disable-pie)
    endif()
    if(VCPKG_TARGET_IS_WINDOWS AND NOT VCPKG_TARGET_IS_MINGW)
        if(VCPKG_LIBRARY_LINKAGE STREQUAL "dynamic")
            message(FATAL_ERROR "Shared libsodium is not implemented for non-MSVC compilers on Windows: libtool silently builds an unusable static archive for this target. Build libsodium static, or with MSVC.")
        endif()
        # getpid links via the oldnames.lib compatibility alias, so
        # configure's link check false-passes; no header declares it for
        # the MSVC CRT, breaking compilation. The msbuild-built binaries
        # never define HAVE_GETPID either.
        list(APPEND OPTIONS "ac_cv_func_getpid=no")
        # The library's own objects must not reference its symbols through
        # dllimport; export.h defaults to that when neither SODIUM_STATIC nor
        # SODIUM_DLL_EXPORT is defined, which the make build does not do.
        vcpkg_replace_string("${SOURCE_PATH}/src/libsodium/include/sodium/export.h" "#ifdef SODIUM_STATIC" "#if 1")
    endif()

    list(LENGTH VCPKG_OSX_ARCHITECTURES osx_architecture_count)
    if(VCPKG_TARGET_IS_OSX AND osx_architecture_count GREATER 1)
        # vcpkg's make helpers would configure once for the host
        # "universal-apple-darwin", which libsodium's config.sub refuses, and
        # one configure cannot pick each architecture's assembly anyway. So
        # each architecture is built as its own triplet builds it, assembly
        # included, and lipo joins the archives.
        set(universal_triplet "${TARGET_TRIPLET}")
        set(universal_packages "${CURRENT_PACKAGES_DIR}")
        set(universal_architectures ${VCPKG_OSX_ARCHITECTURES})
        foreach(architecture IN LISTS universal_architectures)
            set(VCPKG_OSX_ARCHITECTURES ${architecture})
            if(architecture STREQUAL "x86_64")
                set(VCPKG_TARGET_ARCHITECTURE x64)
            else()
                set(VCPKG_TARGET_ARCHITECTURE ${architecture})
            endif()
            set(TARGET_TRIPLET "${universal_triplet}-${architecture}")
            set(CURRENT_PACKAGES_DIR "${CURRENT_BUILDTREES_DIR}/packages-${architecture}")
            file(REMOVE_RECURSE "${CURRENT_PACKAGES_DIR}")
            # The compiler's flags (-arch) are read once per port and kept.
            unset(Z_VCPKG_CMAKE_GET_VARS_FILE_C_CXX CACHE)
            vcpkg_make_configure(
                AUTORECONF
                SOURCE_PATH "${SOURCE_PATH}"
                OPTIONS ${OPTIONS}
            )
            vcpkg_make_install()
        endforeach()
        set(TARGET_TRIPLET "${universal_triplet}")
        set(CURRENT_PACKAGES_DIR "${universal_packages}")
        set(VCPKG_OSX_ARCHITECTURES ${universal_architectures})
        list(GET universal_architectures 0 first)
        file(COPY "${CURRENT_BUILDTREES_DIR}/packages-${first}/" DESTINATION "${CURRENT_PACKAGES_DIR}")
        file(GLOB_RECURSE archives RELATIVE "${CURRENT_PACKAGES_DIR}" "${CURRENT_PACKAGES_DIR}/*.a")
        foreach(archive IN LISTS archives)
            set(slices "")
            foreach(architecture IN LISTS universal_architectures)
                list(APPEND slices "${CURRENT_BUILDTREES_DIR}/packages-${architecture}/${archive}")
            endforeach()
            vcpkg_execute_required_process(
                COMMAND lipo -create -output "${CURRENT_PACKAGES_DIR}/${archive}" ${slices}
                WORKING_DIRECTORY "${CURRENT_BUILDTREES_DIR}"
                LOGNAME "lipo-${TARGET_TRIPLET}"
            )
        endforeach()
    else()
        vcpkg_make_configure(
            AUTORECONF
            SOURCE_PATH "${SOURCE_PATH}"
            OPTIONS ${OPTIONS}
        )
        vcpkg_make_install()
    endif()

    file(REMOVE_RECURSE
        "${CURRENT_PACKAGES_DIR}/debug/include"
        "${CURRENT_PACKAGES_DIR}/debug/share"
    )
endif()

vcpkg_fixup_pkgconfig()

if(VCPKG_LIBRARY_LINKAGE STREQUAL "static")
    vcpkg_replace_string("${CURRENT_PACKAGES_DIR}/include/sodium/export.h" "#ifdef SODIUM_STATIC" "#if 1" IGNORE_UNCHANGED)
endif()

# vcpkg legacy
configure_file(
    "${CMAKE_CURRENT_LIST_DIR}/sodiumConfig.cmake.in"
    "${CURRENT_PACKAGES_DIR}/share/unofficial-sodium/unofficial-sodiumConfig.cmake"
    @ONLY
)

vcpkg_install_copyright(FILE_LIST "${SOURCE_PATH}/LICENSE")
