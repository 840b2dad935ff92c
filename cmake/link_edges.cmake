include(${CMAKE_CURRENT_LIST_DIR}/build_folders.cmake)

# Writes every target's link libraries as its CMakeLists.txt gave them (LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES, unflattened), for cmake/check_layers.py: the file API of this CMake
# answers only with the build order, which joins a cycle among static libraries into a chain and
# names edges nobody wrote. One target a line: NAME <tab> SOURCE_DIR <tab> LINKS <tab> INTERFACE
# LINKS <tab> KIND. Imported targets (an INTERFACE IMPORTED bundle's link interface is linked by
# whoever links it) are written with the folder that made them, KIND "imported"; an ALIAS named
# in a link is written as NAME <tab> <tab> ALIASED TARGET <tab> <tab> "alias".
function(vesk_write_link_edges)
  set(out ${CMAKE_BINARY_DIR}/.rule_checks/link_edges.tsv)
  set(text "")
  set(named "")
  vesk_build_folders(folders)
  foreach(folder ${folders})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(imported DIRECTORY ${folder} PROPERTY IMPORTED_TARGETS)
    foreach(target ${targets} ${imported})
      set(kind "")
      set(links "")
      set(interface "")
      if(target IN_LIST imported)
        set(kind imported)
        # An imported target is seen only in the folder that made it and below (unless GLOBAL):
        # elsewhere check_layers.py reads its link interface from the line that set it.
        if(TARGET ${target})
          get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
        endif()
      else()
        get_target_property(links ${target} LINK_LIBRARIES)
        get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
      endif()
      if(NOT links)
        set(links "")
      endif()
      if(NOT interface)
        set(interface "")
      endif()
      list(APPEND named ${links} ${interface})
      string(APPEND text "${target}\t${folder}\t${links}\t${interface}\t${kind}\n")
    endforeach()
  endforeach()
  # An alias is another name of its target: whoever links it links the target.
  # (Names are taken out of generator expressions as check_layers.py takes them.)
  string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" words "${named}")
  list(REMOVE_DUPLICATES words)
  foreach(word ${words})
    if(TARGET ${word})
      get_target_property(aliased ${word} ALIASED_TARGET)
      if(aliased)
        string(APPEND text "${word}\t\t${aliased}\t\talias\n")
      endif()
    endif()
  endforeach()
  file(WRITE ${out}.new "${text}")
  file(COPY_FILE ${out}.new ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.new)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vesk_write_link_edges)
