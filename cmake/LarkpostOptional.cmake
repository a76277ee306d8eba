# larkpost_optional(<out> <setting> <what> <package> <targets>...): sets <out>
# to whether to build a part that needs <package> (a CMake config package
# providing <targets>). The setting is AUTO, or a CMake truth value.
#   AUTO  build it when the package and all its targets are found; say so
#         either way, so that a build without tests is never a surprise.
#   ON    the package is required: configuration fails without it.
#   OFF   leave the part out, and do not look for the package.
function(larkpost_optional out setting what package)
  set(value "${${setting}}")
  if(value STREQUAL "AUTO")
    find_package(${package} QUIET)
    set(found ${${package}_FOUND})
    foreach(t IN LISTS ARGN)
      if(NOT TARGET ${t})
        set(found FALSE)
      endif()
    endforeach()
    if(found)
      message(STATUS "${what}: building them (${package} found; ${setting}=OFF leaves them out)")
    else()
      message(STATUS "${what}: not built, ${package} not found (${setting}=ON requires it)")
    endif()
    set(${out} ${found} PARENT_SCOPE)
  elseif(value)
    find_package(${package} REQUIRED)
    foreach(t IN LISTS ARGN)
      if(NOT TARGET ${t})
        message(FATAL_ERROR "${setting}=ON: ${package} was found without ${t}")
      endif()
    endforeach()
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
