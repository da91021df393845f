# Run by CPack after it built the Debian package. dpkg-shlibdeps puts every
# library a program links into Depends, but librabbitmq is needed by kzbroker
# (and the broker backend) only: it moves to Recommends, with the version
# dpkg-shlibdeps found, so that an installation without the broker library
# works as ever.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(dir "${deb}.unpacked")
  file(REMOVE_RECURSE "${dir}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${dir}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${deb}")
  endif()
  file(READ "${dir}/DEBIAN/control" control)
  if(control MATCHES "\nDepends:([^\n]*)")
    set(depends "${CMAKE_MATCH_1}")
    if(depends MATCHES "(librabbitmq4[^,]*)")
      set(library "${CMAKE_MATCH_1}")
      string(REGEX REPLACE ", *librabbitmq4[^,]*" "" depends "${depends}")
      string(REGEX REPLACE "^ *librabbitmq4[^,]*, *" " " depends "${depends}")
      string(REGEX REPLACE "\nDepends:[^\n]*" "\nDepends:${depends}" control "${control}")
      string(REGEX REPLACE "\nRecommends: *librabbitmq4\n" "\nRecommends: ${library}\n" control
             "${control}")
      file(WRITE "${dir}/DEBIAN/control" "${control}")
      execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -b "${dir}" "${deb}"
                      OUTPUT_QUIET RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot rebuild ${deb}")
      endif()
    endif()
  endif()
  file(REMOVE_RECURSE "${dir}")
endforeach()
