# The release server's tree, as cmake/release-layout.json defines it for CMake and tools/release
# alike. kb_release_layout(PLATFORM OUT_TAG OUT_FEED OUT_CATALOG): for "windows" or "linux", the
# platform's tag and the paths of its update feed and plugin catalogue below the base address.
# kb_release_layout_header(PLATFORM OUT_FILE): writes what the program's code takes of the
# layout (the name of a downloaded installer) into a header.
set(KB_RELEASE_LAYOUT_FILE ${CMAKE_CURRENT_LIST_DIR}/release-layout.json)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KB_RELEASE_LAYOUT_FILE})

function(kb_release_layout platform out_tag out_feed out_catalog)
  file(READ ${KB_RELEASE_LAYOUT_FILE} layout)
  string(JSON tag GET "${layout}" platforms ${platform} tag)
  foreach(part feed pluginCatalog)
    string(JSON path GET "${layout}" ${part})
    string(REPLACE "{platform}" "${tag}" path "${path}")
    set(${part} "${path}")
  endforeach()
  set(${out_tag} "${tag}" PARENT_SCOPE)
  set(${out_feed} "${feed}" PARENT_SCOPE)
  set(${out_catalog} "${pluginCatalog}" PARENT_SCOPE)
endfunction()

function(kb_release_layout_header platform out_file)
  file(READ ${KB_RELEASE_LAYOUT_FILE} layout)
  string(JSON downloaded GET "${layout}" platforms ${platform} downloaded)
  string(FIND "${downloaded}" "{version}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${KB_RELEASE_LAYOUT_FILE}: ${platform}'s downloaded name has no {version}")
  endif()
  string(SUBSTRING "${downloaded}" 0 ${at} KB_DOWNLOADED_PREFIX)
  math(EXPR after "${at} + 9")
  string(SUBSTRING "${downloaded}" ${after} -1 KB_DOWNLOADED_SUFFIX)
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/release_layout.h.in ${out_file} @ONLY)
endfunction()
