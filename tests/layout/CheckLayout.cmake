# What the library's folders promise, checked on the sources:
#   - the platform layer's kernel/ includes nothing of socket/ or window/,
#     and socket/ and window/ include nothing of each other;
#   - nothing in the platform layer includes a service's header;
#   - namespace wirekit::detail holds exactly what the detail/ folders hold:
#     their headers declare nothing else, and no other header declares
#     anything in it;
#   - the programs written as an application would write them (examples,
#     the README programs, the installed-package consumer) name nothing of
#     namespace detail.
# Run as: cmake -DSOURCE=<repository> -P CheckLayout.cmake
if(NOT SOURCE)
  message(FATAL_ERROR "CheckLayout: SOURCE is not set")
endif()

set(faults "")
set(services parse nettext netstream netstream2 ksocket window module)
string(JOIN "|" service_pattern ${services})

# `rule` is a regular expression that no wirekit include of the files
# under `folder` may match.
function(forbid_includes folder rule why)
  file(GLOB_RECURSE files ${SOURCE}/wirekit/${folder}/*.h ${SOURCE}/wirekit/${folder}/*.cpp)
  if(NOT files)
    set(faults "${faults}\n  ${folder}: no files found" PARENT_SCOPE)
    return()
  endif()
  foreach(file IN LISTS files)
    file(STRINGS ${file} includes REGEX "^#include \"wirekit/")
    foreach(line IN LISTS includes)
      if(line MATCHES "${rule}")
        file(RELATIVE_PATH name ${SOURCE} ${file})
        set(faults "${faults}\n  ${name}: ${line} (${why})")
      endif()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

forbid_includes(platform/kernel "wirekit/platform/(socket|window)/" "kernel stands on nothing of the layer")
forbid_includes(platform/socket "wirekit/platform/window/" "socket and window never meet")
forbid_includes(platform/window "wirekit/platform/socket/" "socket and window never meet")
forbid_includes(platform "wirekit/(${service_pattern})/" "the platform layer stands below every service")

# Namespace lines at the start of a line: inside detail/ only
# "namespace wirekit::detail {" (and anonymous namespaces) may open one.
file(GLOB_RECURSE headers ${SOURCE}/wirekit/*.h)
foreach(header IN LISTS headers)
  file(RELATIVE_PATH name ${SOURCE} ${header})
  file(STRINGS ${header} opens REGEX "^ *namespace [A-Za-z_:]+ *\\{")
  if(name MATCHES "/detail/")
    foreach(line IN LISTS opens)
      if(NOT line MATCHES "^namespace wirekit::detail \\{")
        set(faults "${faults}\n  ${name}: ${line} (a detail header declares only in wirekit::detail)")
      endif()
    endforeach()
  else()
    foreach(line IN LISTS opens)
      if(line MATCHES "(^| |:)detail *\\{")
        set(faults "${faults}\n  ${name}: ${line} (wirekit::detail lives in detail/ headers only)")
      endif()
    endforeach()
  endif()
endforeach()

file(GLOB_RECURSE programs ${SOURCE}/examples/*.cpp ${SOURCE}/examples/*.h
     ${SOURCE}/tests/readme/*.cpp ${SOURCE}/tests/install/*.cpp)
foreach(program IN LISTS programs)
  file(STRINGS ${program} uses REGEX "detail")
  if(uses)
    file(RELATIVE_PATH name ${SOURCE} ${program})
    list(GET uses 0 first)
    set(faults "${faults}\n  ${name}: ${first} (an application needs nothing of namespace detail)")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "layout faults:${faults}")
endif()
message(STATUS "layout: kernel, socket and window apart; detail names only in detail/")
