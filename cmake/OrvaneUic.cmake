# orvane_wrap_ui(<out-var> <file.ui>...): runs uic on Designer files whose
# widgets are named by their control ids ("1002"). uic takes object names
# as C++ identifiers, so in the generated header every id that is not in a
# string gets a "c" prefix (the object names themselves stay the ids).
set(ORVANE_UIC_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DIN=raw.h -DOUT=ui_x.h -P OrvaneUic.cmake
  file(READ ${IN} text)
  foreach(pass 1 2)  # two passes: neighbours like "(1002,1001)" share a delimiter
    string(REGEX REPLACE "([^\"A-Za-z0-9_])(10[0-9][0-9])([^\"A-Za-z0-9_])" "\\1c\\2\\3" text "${text}")
  endforeach()
  file(WRITE ${OUT} "${text}")
  return()
endif()

function(orvane_wrap_ui out)
  set(headers)
  foreach(ui ${ARGN})
    get_filename_component(name ${ui} NAME_WE)
    set(raw ${CMAKE_CURRENT_BINARY_DIR}/ui_${name}.raw.h)
    set(header ${CMAKE_CURRENT_BINARY_DIR}/ui_${name}.h)
    add_custom_command(OUTPUT ${header}
      COMMAND Qt6::uic -o ${raw} ${ui}
      COMMAND ${CMAKE_COMMAND} -DIN=${raw} -DOUT=${header} -P ${ORVANE_UIC_SCRIPT}
      DEPENDS ${ui} ${ORVANE_UIC_SCRIPT}
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  set(${out} ${headers} PARENT_SCOPE)
endfunction()
