# Each program's and library's Sources/ is cut into one folder per concern. A library target is
# made of one or more of those folders: their .cpp files are its sources and the folders are its
# public include directories, so a header is included by its bare name from any folder of the
# target and of the targets it links, and from nowhere else. The layering (delivery -> record,
# cache and storage -> configuration -> common, never back) is therefore checked by the compiler:
# an include that goes the wrong way names a header that is not on the include path.
#
# Log lines name their source file as "../Sources/<file>", whatever folder it sits in: every
# source folder gets a macro prefix map to "../Sources/". GCC applies the last map that matches,
# so the folders are added after their parents.

# mv_folder_library(<target> <Sources dir> <folder>... [LINKS <target>...])
function(mv_folder_library target sources_dir)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  set(srcs "")
  set(dirs "")
  foreach(folder ${ARG_UNPARSED_ARGUMENTS})
    file(GLOB folder_srcs CONFIGURE_DEPENDS ${sources_dir}/${folder}/*.cpp)
    list(APPEND srcs ${folder_srcs})
    list(APPEND dirs ${sources_dir}/${folder})
  endforeach()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${dirs})
  if(ARG_LINKS)
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  endif()
endfunction()

# The "../Sources/<file>" maps, for every folder below any */Sources of the tree.
function(mv_log_path_maps)
  file(GLOB source_roots LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/*/Sources)
  foreach(root ${source_roots})
    get_filename_component(project_dir ${root} DIRECTORY)
    add_compile_options(-fmacro-prefix-map=${project_dir}/=../)
    file(GLOB_RECURSE entries LIST_DIRECTORIES true ${root}/*)
    set(folders "")
    foreach(entry ${entries})
      if(IS_DIRECTORY ${entry})
        list(APPEND folders ${entry})
      endif()
    endforeach()
    list(SORT folders)  # a parent sorts before its children
    foreach(folder ${folders})
      add_compile_options(-fmacro-prefix-map=${folder}/=../Sources/)
    endforeach()
  endforeach()
endfunction()
