# Shared build rules for the program's modules and their tests.
#
# A module is a folder with one static library of the same name; its sources are every .cpp/.h
# in the folder (so adding a unit needs no edit here). A folder without sources yet defines no
# target, and modules that depend on it simply skip it.

set(VOXTRAIL_WARNINGS -Wall -Wextra -Werror)

# voxtrail_module(<name> [NOQT] [NOWIDGETS] [DEPENDS <targets>...] [PKG <pkg-config modules>...]
#                 [EXCLUDE <sub-folders>...] [UNITS <stems>...] [EXCEPT_UNITS <stems>...])
# NOQT: the library links no Qt and runs no moc (the crash reporter runs inside a crashed process).
# NOWIDGETS: the library reaches no Qt Widgets (the model and the store run without windows).
# EXCLUDE: sub-folders that are libraries of their own and so not part of this one.
# UNITS / EXCEPT_UNITS: only (or all but) the files whose name without extension is listed, for a
# folder that holds two libraries.
function(voxtrail_module name)
  cmake_parse_arguments(M "NOQT;NOWIDGETS" "" "DEPENDS;PKG;EXCLUDE;UNITS;EXCEPT_UNITS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(sub IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${sub}/")
  endforeach()
  if(M_UNITS OR M_EXCEPT_UNITS)
    set(kept "")
    foreach(f IN LISTS srcs)
      get_filename_component(stem ${f} NAME_WE)
      if((M_UNITS AND stem IN_LIST M_UNITS) OR (M_EXCEPT_UNITS AND NOT stem IN_LIST M_EXCEPT_UNITS))
        list(APPEND kept ${f})
      endif()
    endforeach()
    set(srcs ${kept})
  endif()
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/[^/]*\\.c$")
  set(has_cpp FALSE)
  foreach(f IN LISTS srcs)
    if(f MATCHES "\\.cpp$")
      set(has_cpp TRUE)
    endif()
  endforeach()
  if(NOT has_cpp)
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VOXTRAIL_WARNINGS})
  if(M_NOQT)
    set_target_properties(${name} PROPERTIES AUTOMOC OFF)
    target_link_libraries(${name} PUBLIC Threads::Threads)
  else()
    _voxtrail_refresh_autogen(${name} "${srcs}")
    target_link_libraries(${name} PUBLIC Qt6::Core Threads::Threads)
  endif()
  foreach(dep IN LISTS M_DEPENDS)
    if(TARGET ${dep})
      target_link_libraries(${name} PUBLIC ${dep})
    endif()
  endforeach()
  foreach(pkg IN LISTS M_PKG)
    string(MAKE_C_IDENTIFIER "${pkg}" pkgid)
    pkg_check_modules(PKG_${pkgid} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${name} PUBLIC PkgConfig::PKG_${pkgid})
  endforeach()
  if(M_NOQT)
    _voxtrail_check_links_later(${name} "(^Qt[0-9]*::)|(libQt[0-9])" "Qt")
  elseif(M_NOWIDGETS)
    _voxtrail_check_links_later(${name} "(^Qt[0-9]*::(Widgets|PrintSupport)$)|(libQt[0-9](Widgets|PrintSupport))"
                                "Qt Widgets")
  endif()
endfunction()

# A NOQT or NOWIDGETS library must not reach what it forgoes through anything it links, however
# that came in (a DEPENDS on a Qt module, a target_link_libraries elsewhere): checked once every
# folder is read.
function(_voxtrail_check_links_later name pattern what)
  get_property(pending GLOBAL PROPERTY VOXTRAIL_LINK_CHECKS)
  if(NOT pending)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _voxtrail_check_links)
  endif()
  set_property(GLOBAL APPEND PROPERTY VOXTRAIL_LINK_CHECKS ${name})
  set_property(GLOBAL PROPERTY VOXTRAIL_LINK_CHECK_PATTERN_${name} "${pattern}")
  set_property(GLOBAL PROPERTY VOXTRAIL_LINK_CHECK_WHAT_${name} "${what}")
endfunction()

function(_voxtrail_check_links)
  get_property(targets GLOBAL PROPERTY VOXTRAIL_LINK_CHECKS)
  foreach(target IN LISTS targets)
    get_property(pattern GLOBAL PROPERTY VOXTRAIL_LINK_CHECK_PATTERN_${target})
    get_property(what GLOBAL PROPERTY VOXTRAIL_LINK_CHECK_WHAT_${target})
    set(seen "")
    set(queue ${target})
    while(queue)
      list(POP_FRONT queue item)
      # $<LINK_ONLY:x> and the like: the name inside counts.
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" item "${item}")
      # "::@(...)" marks items linked from another folder's scope: no library of its own.
      if(item IN_LIST seen OR item MATCHES "^::@")
        continue()
      endif()
      list(APPEND seen ${item})
      if(item MATCHES "${pattern}")
        message(FATAL_ERROR "${target} must not use ${what}, but it links ${item} (among ${seen})")
      endif()
      if(TARGET ${item})
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
          list(APPEND queue ${aliased})
        endif()
        foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
          get_target_property(libs ${item} ${prop})
          if(libs)
            list(APPEND queue ${libs})
          endif()
        endforeach()
      endif()
    endwhile()
  endforeach()
endfunction()

# voxtrail_tests(<module>): tests/<module>/*.cpp become <module>_tests; tests/<module>/threads/*.cpp
# become <module>_threads_tests, labelled "threads" so the ThreadSanitizer build runs them.
function(voxtrail_tests module)
  if(NOT TARGET ${module})
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${module})
  file(GLOB plain CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  file(GLOB threaded CONFIGURE_DEPENDS ${dir}/threads/*.cpp ${dir}/threads/*.h)
  _voxtrail_test_exe(${module}_tests "${module}" "${plain}")
  _voxtrail_test_exe(${module}_threads_tests "${module};threads" "${threaded}")
endfunction()

function(_voxtrail_test_exe exe labels srcs)
  set(has_cpp FALSE)
  foreach(f IN LISTS srcs)
    if(f MATCHES "\\.cpp$")
      set(has_cpp TRUE)
    endif()
  endforeach()
  if(NOT has_cpp)
    return()
  endif()
  list(GET labels 0 module)
  add_executable(${exe} ${srcs})
  _voxtrail_refresh_autogen(${exe} "${srcs}")
  target_compile_options(${exe} PRIVATE ${VOXTRAIL_WARNINGS})
  target_link_libraries(${exe} PRIVATE ${module} voxtrail_testmain)
  # The box and worker-error checks belong to the modules built on applib.
  if(TARGET voxtrail_testchecks AND module MATCHES "^(applib|store|mailviews|browser|speech)$")
    target_link_libraries(${exe} PRIVATE voxtrail_testchecks)
  endif()
  target_compile_definitions(${exe} PRIVATE
    VOXTRAIL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VOXTRAIL_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${exe}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    # GLib (under GMime) otherwise hands out memory from per-thread slice magazines guarded by
    # locks the sanitizers cannot see; it reads this when it loads, before main.
    PROPERTIES TIMEOUT 300 ENVIRONMENT G_SLICE=always-malloc)
  # Labels are set after discovery: a list value passed through gtest_discover_tests' PROPERTIES
  # is split into separate words, which would leave every test with the module label alone.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_labels.cmake)
  file(WRITE ${label_file}
    "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  if("threads" IN_LIST labels)
    add_dependencies(voxtrail_threads_tests ${exe})
  endif()
  add_dependencies(voxtrail_all_tests ${exe})
  # Tests read the language files and the word list from the data folder as the program does.
  if(TARGET voxtrail_data)
    add_dependencies(${exe} voxtrail_data)
  endif()
endfunction()

# With Ninja the moc step reruns only when a file it already knew changes, so a source that
# arrives later (a new unit, a merge) would never be moc'ed. The globs rerun the configuration
# whenever files come or go: then drop the step's stamp so that it runs again.
function(_voxtrail_refresh_autogen target srcs)
  if(NOT "${srcs}" STREQUAL "${VOXTRAIL_KNOWN_SOURCES_${target}}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    set(VOXTRAIL_KNOWN_SOURCES_${target} "${srcs}" CACHE INTERNAL "Sources of ${target} at the last configuration")
  endif()
endfunction()

# voxtrail_add_debug_info(<executable>): after each link, crashreport/tools/vyxdbg writes the
# program's functions, units and lines into its ".vyxexcept" section, so the crash reporter
# names them wherever the program goes.
function(voxtrail_add_debug_info target)
  if(NOT TARGET vyxdbg)
    return()
  endif()
  add_dependencies(${target} vyxdbg)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:vyxdbg> $<TARGET_FILE:${target}>
    COMMENT "Writing the debug information of ${target}"
    VERBATIM)
endfunction()
