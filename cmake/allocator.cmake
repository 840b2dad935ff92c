include(${CMAKE_CURRENT_LIST_DIR}/build_folders.cmake)

# Every program the build makes allocates through jemalloc (Debian's, unprefixed: it takes
# the place of malloc and free, and of operator new and delete), each with the one object
# that configures it (src/host/runtime/allocator_settings/). The sanitizer and fuzz builds
# go without: their runtime owns malloc there, and what the code reads of the allocator
# reads as nothing (host/runtime/allocator.hpp).
if(VESK_SANITIZE OR VESK_FUZZ)
  set(VESK_JEMALLOC OFF)
else()
  set(VESK_JEMALLOC ON)
  pkg_check_modules(JEMALLOC QUIET IMPORTED_TARGET jemalloc)
  if(NOT JEMALLOC_FOUND)
    message(FATAL_ERROR "jemalloc was not found through pkg-config (Debian package libjemalloc-dev, which "
                        "./dev installs): every program of this build allocates through it. Only the sanitizer "
                        "build (-DVESK_SANITIZE=ON) goes without.")
  endif()
endif()

# Links the allocator and its settings into every executable defined so far, in every folder:
# called once, after the last one is defined, so a program added later cannot miss it.
function(vesk_link_allocator)
  if(NOT VESK_JEMALLOC)
    return()
  endif()
  vesk_build_folders(folders)
  foreach(folder ${folders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(kind ${target} TYPE)
      if(kind STREQUAL "EXECUTABLE")
        target_link_libraries(${target} PRIVATE vesk_allocator_settings)
      endif()
    endforeach()
  endforeach()
endfunction()
