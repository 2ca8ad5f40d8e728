# Warnings for our own code; system headers stay quiet through SYSTEM includes.
function(tandrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# One test executable per area: every *_test.cpp under DIR (recursively).
# CONTAINING / NOT_CONTAINING keep only the files whose text does, and does not,
# match a regular expression (used to give loopback tests their own label).
# SUPPORT names the test support library (default: the one over the whole
# Matrix library). RESOURCE_LOCK keeps the tests of the executable from running
# at the same time as each other.
# tandrel_add_tests(NAME name DIR dir LIBS libs... LABELS labels...
#                   [CONTAINING regex] [NOT_CONTAINING regex] [SUPPORT target]
#                   [RESOURCE_LOCK name])
function(tandrel_add_tests)
  cmake_parse_arguments(T "" "NAME;DIR;CONTAINING;NOT_CONTAINING;SUPPORT;RESOURCE_LOCK" "LIBS;LABELS" ${ARGN})
  if(NOT T_SUPPORT)
    set(T_SUPPORT tandrel_test_support)
  endif()
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  set(sources)
  foreach(file ${all})
    if(T_CONTAINING)
      file(STRINGS ${file} hits REGEX "${T_CONTAINING}")
      if(NOT hits)
        continue()
      endif()
    endif()
    if(T_NOT_CONTAINING)
      file(STRINGS ${file} hits REGEX "${T_NOT_CONTAINING}")
      if(hits)
        continue()
      endif()
    endif()
    list(APPEND sources ${file})
  endforeach()
  if(NOT sources)
    return()
  endif()
  add_executable(${T_NAME} ${sources})
  tandrel_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} ${T_SUPPORT} GTest::gmock GTest::gtest GTest::gtest_main)
  set(lock)
  if(T_RESOURCE_LOCK)
    set(lock RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300 ${lock})
endfunction()

# GTK programs of sanitized builds leave the toolkit's process-long caches to
# the leak check's suppressions.
function(tandrel_gtk_program target)
  if(TANDREL_SANITIZE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizer_suppressions.cpp)
  endif()
endfunction()
