# Refuses compiler and linker flags that turn on fast-math start-up code.
#
# GCC and Clang link crtfastmath.o into any executable or shared object built
# with -ffast-math, -Ofast or -funsafe-math-optimizations (and with -mdaz-ftz,
# or Clang's -ffp-model=fast/aggressive). Its constructor sets flush-to-zero
# and denormals-are-zero for the whole process as soon as the module is
# loaded, and the same flags let the compiler reassociate and contract sums.
# Either breaks what the core promises: distances bit-identical to the
# element-by-element double loop, and a float pass whose error bound assumes
# gradual underflow. So such a build is refused at configure time rather than
# left to give different answers.

# Sets <out> to the first fast-math flag in <flags> (a command-line string or
# a list), or to "" when there is none. -fno-fast-math and the like pass.
function(lumetra_fast_math_flag out flags)
  string(REGEX REPLACE "[; \t\r\n]+" " " flags " ${flags} ")
  set(${out} "" PARENT_SCOPE)
  foreach(flag -ffast-math -Ofast -funsafe-math-optimizations -mdaz-ftz
               -ffp-model=fast -ffp-model=aggressive)
    string(FIND "${flags}" " ${flag} " at)
    if(NOT at EQUAL -1)
      set(${out} "${flag}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  # The start-up object named outright, e.g. in the linker flags.
  string(REGEX MATCH "[^ \t]*crtfastmath[^ \t]*" named "${flags}")
  if(named)
    set(${out} "${named}" PARENT_SCOPE)
  endif()
endfunction()

# Stops the configuration when any compiler or linker flag variable, for any
# build type, or the CXXFLAGS / LDFLAGS environment holds such a flag.
function(lumetra_refuse_fast_math)
  set(names CMAKE_CXX_FLAGS CMAKE_CXX_COMPILER_ARG1)
  foreach(kind EXE SHARED MODULE)
    list(APPEND names CMAKE_${kind}_LINKER_FLAGS)
  endforeach()
  set(configs DEBUG RELEASE RELWITHDEBINFO MINSIZEREL ${CMAKE_CONFIGURATION_TYPES})
  if(CMAKE_BUILD_TYPE)
    list(APPEND configs ${CMAKE_BUILD_TYPE})
  endif()
  foreach(config ${configs})
    string(TOUPPER "${config}" config)
    foreach(base CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS CMAKE_SHARED_LINKER_FLAGS
                 CMAKE_MODULE_LINKER_FLAGS)
      list(APPEND names ${base}_${config})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(where "")
  foreach(name ${names})
    lumetra_fast_math_flag(flag "${${name}}")
    if(flag)
      set(where "${name}")
      break()
    endif()
  endforeach()
  if(NOT flag)
    foreach(name CXXFLAGS LDFLAGS)
      lumetra_fast_math_flag(flag "$ENV{${name}}")
      if(flag)
        set(where "the ${name} environment variable")
        break()
      endif()
    endforeach()
  endif()
  if(flag)
    message(FATAL_ERROR
      "${where} contains ${flag}: lumetra refuses fast-math flags. They link "
      "crtfastmath.o, whose start-up code turns on flush-to-zero and "
      "denormals-are-zero for every thread of the process that loads the "
      "module, and they let the compiler reorder and fuse sums; both break "
      "the exact distances. Remove the flag (from a fresh build directory: "
      "the cache keeps flags from earlier runs).")
  endif()
endfunction()
