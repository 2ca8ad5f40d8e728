# Warnings for our own code; system headers stay quiet through SYSTEM includes.
# GCC 12's optimiser reports false -Wrestrict and -Wmaybe-uninitialized hits
# inside libstdc++ (std::string, std::optional); keep them as warnings.
function(tandrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-error=restrict
    $<$<CONFIG:Release>:-Wno-error=maybe-uninitialized -Wno-error=array-bounds -Wno-error=stringop-overflow>)
endfunction()

# One test executable per area: every *_test.cpp under DIR (recursively).
# tandrel_add_tests(NAME name DIR dir LIBS libs... LABELS labels...)
function(tandrel_add_tests)
  cmake_parse_arguments(T "" "NAME;DIR" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${T_NAME} ${sources})
  tandrel_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tandrel_test_support GTest::gmock GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()
