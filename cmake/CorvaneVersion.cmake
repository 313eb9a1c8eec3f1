# The one project version, embedded in every binary we build.
#
# corvane_embed_version(TARGET [VERSION major.minor.build.revision]) adds a small generated source
# that places the project version (or the explicit VERSION, for test fixtures that must carry a
# version of their own) in an ELF section ".corvane_version" of the target's program or library;
# plib::CVersionInfo::Load reads it back from the file. corvane_program calls it for every program;
# call it for a shared library.
set(CORVANE_VERSION_MAJOR ${PROJECT_VERSION_MAJOR})
set(CORVANE_VERSION_MINOR ${PROJECT_VERSION_MINOR})
set(CORVANE_VERSION_BUILD ${PROJECT_VERSION_PATCH})
set(CORVANE_VERSION_REVISION ${PROJECT_VERSION_TWEAK})
foreach(part MAJOR MINOR BUILD REVISION)
  if(NOT CORVANE_VERSION_${part})
    set(CORVANE_VERSION_${part} 0)
  endif()
endforeach()
set(CORVANE_VERSION_TEXT
    "${CORVANE_VERSION_MAJOR}.${CORVANE_VERSION_MINOR}.${CORVANE_VERSION_BUILD}.${CORVANE_VERSION_REVISION}")
set(CORVANE_VERSION_MARKER_SOURCE ${CMAKE_BINARY_DIR}/generated/corvane_version_marker.c
    CACHE INTERNAL "The generated version marker source")
set(CORVANE_VERSION_TEMPLATE ${CMAKE_CURRENT_LIST_DIR}/version_marker.c.in CACHE INTERNAL "The version marker template")
configure_file(${CORVANE_VERSION_TEMPLATE} ${CORVANE_VERSION_MARKER_SOURCE} @ONLY)

function(corvane_embed_version target)
  cmake_parse_arguments(ARG "" "VERSION" "" ${ARGN})
  if(NOT ARG_VERSION)
    target_sources(${target} PRIVATE ${CORVANE_VERSION_MARKER_SOURCE})
    return()
  endif()
  if(NOT ARG_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "corvane_embed_version(${target}): VERSION must have four numeric parts, got '${ARG_VERSION}'")
  endif()
  # The template reads these names; inside the function they shadow the project's version.
  set(CORVANE_VERSION_MAJOR ${CMAKE_MATCH_1})
  set(CORVANE_VERSION_MINOR ${CMAKE_MATCH_2})
  set(CORVANE_VERSION_BUILD ${CMAKE_MATCH_3})
  set(CORVANE_VERSION_REVISION ${CMAKE_MATCH_4})
  set(source ${CMAKE_BINARY_DIR}/generated/corvane_version_marker_${target}.c)
  configure_file(${CORVANE_VERSION_TEMPLATE} ${source} @ONLY)
  target_sources(${target} PRIVATE ${source})
endfunction()
