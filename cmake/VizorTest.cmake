# vizor_add_test(NAME name SOURCES ... LIBS ... [QT] [OWN_MAIN] [TIMEOUT s]
#                [SHARDS n] [SERIAL_FILTER pattern [TIMED_UNSANITIZED]] [COST s]
#                [LABELS ...])
# One GoogleTest executable registered with ctest. QT tests run on Qt's
# offscreen platform, so no display is needed, and bring their own main(),
# as do OWN_MAIN tests.
#
# Long programs whose tests mostly wait on the line run side by side: SHARDS
# registers the program n times, each running its share of the tests
# (GoogleTest's own sharding, so no test is left out). SERIAL_FILTER names
# the tests that measure timing; they run in a ctest entry of their own that
# keeps every other test off the cores. TIMED_UNSANITIZED says that those
# tests leave their timing figures out in the sanitizer builds
# (VIZOR_SANITIZED): there they run beside the others.
#
# COST is about how many seconds one entry (one shard) takes. ctest starts
# the costliest first, so that a long one does not begin last and hold up
# the end of the run; a build that has run before uses its measured times.
function(vizor_add_test)
  cmake_parse_arguments(T "QT;OWN_MAIN;TIMED_UNSANITIZED" "NAME;TIMEOUT;SHARDS;SERIAL_FILTER;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest)
  if(NOT T_QT AND NOT T_OWN_MAIN)
    target_link_libraries(${T_NAME} PRIVATE GTest::gtest_main)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  set(environment "")
  if(T_QT)
    list(APPEND environment "QT_QPA_PLATFORM=offscreen")
  endif()

  set(names "")
  set(filter "")
  if(T_SERIAL_FILTER)
    add_test(NAME ${T_NAME}_timing COMMAND ${T_NAME} --gtest_filter=${T_SERIAL_FILTER})
    if(NOT T_TIMED_UNSANITIZED OR NOT (VIZOR_SANITIZE OR VIZOR_SANITIZE_THREADS))
      set_tests_properties(${T_NAME}_timing PROPERTIES RUN_SERIAL TRUE)
    endif()
    if(environment)
      set_tests_properties(${T_NAME}_timing PROPERTIES ENVIRONMENT "${environment}")
    endif()
    list(APPEND names ${T_NAME}_timing)
    set(filter --gtest_filter=-${T_SERIAL_FILTER})
  endif()
  if(T_SHARDS GREATER 1)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(index RANGE ${last})
      set(name ${T_NAME}_${index})
      add_test(NAME ${name} COMMAND ${T_NAME} ${filter})
      set_tests_properties(${name} PROPERTIES ENVIRONMENT
        "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND names ${name})
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${filter})
    if(environment)
      set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${environment}")
    endif()
    list(APPEND names ${T_NAME})
  endif()
  set_tests_properties(${names} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_COST)
    set_tests_properties(${names} PROPERTIES COST ${T_COST})
  endif()
  if(T_LABELS)
    set_tests_properties(${names} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
