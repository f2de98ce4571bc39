# Refreshes the menu's and the icon theme's caches below DATADIR after an install or a removal on
# the live system. A missing tool is said, not an error: the desktop then reads the folders itself.
function(velmora_refresh_desktop_caches datadir)
  foreach(_step "update-desktop-database;-q;${datadir}/applications"
                "gtk-update-icon-cache;-q;-t;-f;${datadir}/icons/hicolor")
    list(GET _step 0 _tool)
    unset(_path)
    find_program(_path ${_tool} NO_CACHE)
    if(NOT _path)
      message(STATUS "${_tool} is not installed; the desktop reads ${datadir} without its cache")
      continue()
    endif()
    list(SUBLIST _step 1 -1 _args)
    execute_process(COMMAND ${_path} ${_args} RESULT_VARIABLE _status)
    if(NOT _status EQUAL 0)
      message(WARNING "${_tool} ${_args} failed (${_status})")
    endif()
  endforeach()
endfunction()
