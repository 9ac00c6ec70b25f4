# The Mac build's third-party libraries: static archives with an x86_64 and an
# arm64 slice, for Intel Macs and Apple silicon, compiled for the helpers'
# oldest macOS so that nothing in them needs a newer system than the helpers
# do. A program shipped to Macs may load only the system's libraries, so
# nothing here is built as a dylib. x64-osx-vesk and arm64-osx-vesk build one
# architecture.
set(VCPKG_TARGET_ARCHITECTURE arm64)
set(VCPKG_CRT_LINKAGE dynamic)
set(VCPKG_LIBRARY_LINKAGE static)
set(VCPKG_CMAKE_SYSTEM_NAME Darwin)
set(VCPKG_OSX_ARCHITECTURES "arm64;x86_64")
set(VCPKG_OSX_DEPLOYMENT_TARGET 11.0)
