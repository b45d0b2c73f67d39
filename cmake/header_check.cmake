# Every header compiles on its own: for each header of a directory that has a
# CMakeLists.txt (and of its subdirectories that have none), a one-line source that
# includes it, compiled into the object library headers.<directory> with the usage
# requirements of everything that directory's targets use. Part of the default build;
# nothing is linked.
#
#   qx_header_check(<directory relative to the source tree> ...)

function(_qx_header_check_dir dir)
  set(src ${CMAKE_SOURCE_DIR}/${dir})
  file(GLOB_RECURSE headers RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${src}/*.h)
  set(sources)
  foreach(h IN LISTS headers)
    if(h MATCHES "/testdata/")
      continue()
    endif()
    # A header belongs to the nearest directory above it that has a CMakeLists.txt.
    get_filename_component(owner ${h} DIRECTORY)
    while(NOT EXISTS ${CMAKE_SOURCE_DIR}/${owner}/CMakeLists.txt)
      get_filename_component(owner ${owner} DIRECTORY)
    endwhile()
    if(NOT owner STREQUAL dir)
      continue()
    endif()
    set(out ${CMAKE_BINARY_DIR}/header_check/${h}.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT "#include \"${h}\"\n" @ONLY)
    list(APPEND sources ${out})
  endforeach()
  if(NOT sources)
    return()
  endif()

  # What the directory's targets use, public and private alike, is what its headers
  # may include.
  get_property(targets DIRECTORY ${src} PROPERTY BUILDSYSTEM_TARGETS)
  set(deps)
  set(defs)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      list(APPEND deps ${t})
    elseif(NOT type STREQUAL "EXECUTABLE")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs)
      list(APPEND deps ${libs})
    endif()
    get_target_property(d ${t} COMPILE_DEFINITIONS)
    if(d)
      list(APPEND defs ${d})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES deps)
  list(REMOVE_DUPLICATES defs)

  string(REPLACE "/" "." name "headers.${dir}")
  add_library(${name} OBJECT ${sources})
  qx_apply_flags(${name})
  target_link_libraries(${name} PRIVATE ${deps})
  target_compile_definitions(${name} PRIVATE ${defs})
endfunction()

function(qx_header_check)
  foreach(dir IN LISTS ARGN)
    _qx_header_check_dir(${dir})
  endforeach()
endfunction()
