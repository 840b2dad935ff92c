# Sets OUT to every folder of the build: the source root and, below it, each folder
# add_subdirectory added, for the functions that look at every target once all are defined.
function(vesk_build_folders out)
  set(found "")
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    list(APPEND found ${folder})
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
