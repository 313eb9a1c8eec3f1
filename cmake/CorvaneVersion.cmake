# The one project version, embedded in every binary we build.
#
# corvane_embed_version(TARGET) adds a small generated source that places the project version in an
# ELF section ".corvane_version" of the target's program or library; plib::CVersionInfo::Load reads
# it back from the file. corvane_program calls it for every program; call it for a shared library.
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/version_marker.c.in ${CORVANE_VERSION_MARKER_SOURCE} @ONLY)

function(corvane_embed_version target)
  target_sources(${target} PRIVATE ${CORVANE_VERSION_MARKER_SOURCE})
endfunction()
