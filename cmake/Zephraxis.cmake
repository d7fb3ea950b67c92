# One line per test: zx_add_test(Database TestDatabasePool [XVFB] [TIMEOUT seconds] [SOURCES extra.cpp]
# [WRAPPER script]) builds tests/<Subsystem>/<Name>.cpp against zephraxis_core and the shared test
# support, and registers it with CTest. WRAPPER runs it through a script that starts a private
# service first (the script gets the test program as its arguments; not with XVFB).
# XVFB runs it under xvfb-run with a real X11 display;
# every other test uses the offscreen platform, carries the CTest label "nodisplay"
# and joins the target nodisplay_tests, which the sanitizer runs of CI build and run.
function(zx_add_test subsystem name)
  cmake_parse_arguments(ZX "XVFB" "TIMEOUT;WRAPPER" "SOURCES" ${ARGN})
  add_executable(${name} ${name}.cpp ${ZX_SOURCES})
  target_link_libraries(${name} PRIVATE zephraxis_core zx_test_support Qt6::Test)
  if(NOT ZX_TIMEOUT)
    set(ZX_TIMEOUT 300)
  endif()
  if(ZX_XVFB)
    # Each display test starts its search for a free display at its own number:
    # with one shared start, tests started together by `ctest -j` can race for
    # the same display and end up sharing one server and its window manager.
    get_property(display_count GLOBAL PROPERTY ZX_XVFB_COUNT)
    if(NOT display_count)
      set(display_count 0)
    endif()
    math(EXPR display_number "100 + 4 * ${display_count}")
    math(EXPR display_count "${display_count} + 1")
    set_property(GLOBAL PROPERTY ZX_XVFB_COUNT ${display_count})
    add_test(NAME ${subsystem}.${name}
             COMMAND xvfb-run -a -n ${display_number} -s "-screen 0 1280x1024x24" $<TARGET_FILE:${name}>)
    set(environment "QT_QPA_PLATFORM=xcb")
  else()
    add_test(NAME ${subsystem}.${name} COMMAND ${ZX_WRAPPER} $<TARGET_FILE:${name}>)
    set(environment "QT_QPA_PLATFORM=offscreen")
    set_tests_properties(${subsystem}.${name} PROPERTIES LABELS nodisplay)
    set_property(GLOBAL APPEND PROPERTY ZX_NODISPLAY_TESTS ${name})
  endif()
  list(APPEND environment ${ZX_SANITIZER_ENVIRONMENT})
  set_tests_properties(${subsystem}.${name} PROPERTIES TIMEOUT ${ZX_TIMEOUT} ENVIRONMENT "${environment}")
endfunction()

# The test executables that need no display, in one target (call once, after
# every zx_add_test).
function(zx_add_nodisplay_target)
  get_property(targets GLOBAL PROPERTY ZX_NODISPLAY_TESTS)
  add_custom_target(nodisplay_tests DEPENDS ${targets})
endfunction()

# One line per benchmark program: zx_add_bench(BenchDatabase)
function(zx_add_bench name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE zephraxis_core zx_test_support benchmark::benchmark)
endfunction()
