# Writes generated/qx/build_info.h from the git state at configure time.
# The main module version takes the pseudo-version form
#   v<release>-<UTC commit time yyyymmddhhmmss>-<12-digit commit hash>[+dirty]
# (plain v<release>[+dirty] when the tree has no commit).
find_package(Git QUIET)
set(QX_RELEASE "v${PROJECT_VERSION}")
set(QX_MODULE_VERSION "${QX_RELEASE}")
set(QX_VCS_REVISION "")
set(QX_VCS_TIME "")
set(QX_VCS_MODIFIED "false")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rev
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND rev)
    set(QX_VCS_REVISION "${rev}")
    execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%cd --date=format-local:%Y%m%d%H%M%S HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE when
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(ENV{TZ} UTC)
    execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%cI HEAD
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE when_iso
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(QX_VCS_TIME "${when_iso}")
    string(SUBSTRING "${rev}" 0 12 short)
    set(QX_MODULE_VERSION "${QX_RELEASE}-${when}-${short}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE dirty
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(dirty)
    set(QX_MODULE_VERSION "${QX_MODULE_VERSION}+dirty")
    set(QX_VCS_MODIFIED "true")
  endif()
endif()

# Debian's re2.pc says 0.0.0; the package knows its real version.
set(QX_RE2_VERSION "${RE2_VERSION}")
if(QX_RE2_VERSION STREQUAL "0.0.0" OR QX_RE2_VERSION STREQUAL "")
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" libre2-dev
                  OUTPUT_VARIABLE QX_RE2_PACKAGE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX REPLACE "[+~-].*$" "" QX_RE2_PACKAGE "${QX_RE2_PACKAGE}")
  if(QX_RE2_PACKAGE)
    set(QX_RE2_VERSION "${QX_RE2_PACKAGE}")
  endif()
endif()
set(QX_DEPENDENCIES
  "boost ${Boost_VERSION}"
  "cli11 ${CLI11_VERSION}"
  "openssl ${OPENSSL_VERSION}"
  "curl ${CURL_VERSION_STRING}"
  "protobuf ${Protobuf_VERSION}"
  "sqlite ${SQLite3_VERSION}"
  "libssh ${libssh_VERSION}"
  "spdlog ${spdlog_VERSION}"
  "fmt ${fmt_VERSION}"
  "nlohmann_json ${nlohmann_json_VERSION}"
  "nghttp2 ${NGHTTP2_VERSION}"
  "re2 ${QX_RE2_VERSION}"
  "utf8proc ${UTF8PROC_VERSION}"
  "cmark ${CMARK_VERSION}"
  "gumbo ${GUMBO_VERSION}"
  "libzip ${LIBZIP_VERSION}"
  "zlib ${ZLIB_VERSION_STRING}")
set(QX_DEPS_INIT "")
foreach(d IN LISTS QX_DEPENDENCIES)
  string(APPEND QX_DEPS_INIT "    \"${d}\",\n")
endforeach()
set(QX_SETTINGS_INIT
"    {\"compiler\", \"${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}\"},
    {\"build-type\", \"${CMAKE_BUILD_TYPE}\"},
    {\"system\", \"${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}\"},
    {\"sanitize\", \"${QX_SANITIZE}\"},
    {\"vcs\", \"git\"},
    {\"vcs.revision\", \"${QX_VCS_REVISION}\"},
    {\"vcs.time\", \"${QX_VCS_TIME}\"},
    {\"vcs.modified\", \"${QX_VCS_MODIFIED}\"},
")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in
               ${CMAKE_BINARY_DIR}/generated/qx/build_info.h @ONLY)
