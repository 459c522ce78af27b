# Pins how a program of the installer links: the installer's heap is its one
# replacement of operator new, and the foundation heap is not in it at all.
# Run as: cmake -DPROGRAM=<program> -DNM=<nm> -P link_check.cmake
execute_process(COMMAND ${NM} -C -l --defined-only ${PROGRAM}
                OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${PROGRAM}")
endif()

foreach(name SysMemInit SysMemAlloc SysMemFree SysMemExit)
  if(syms MATCHES "[ \t]${name}\\(")
    message(FATAL_ERROR "${PROGRAM} holds the foundation heap (${name})")
  endif()
endforeach()
if(NOT syms MATCHES "[ \t]InstMemAlloc\\(")
  message(FATAL_ERROR "${PROGRAM} lacks the installer heap")
endif()

# Each form of operator new is defined once, in installer/heap.cpp.
foreach(form "operator new\\(unsigned long\\)"
             "operator new\\[\\]\\(unsigned long\\)"
             "operator new\\(unsigned long, std::nothrow_t const&\\)"
             "operator new\\(unsigned long, std::align_val_t\\)"
             "operator delete\\(void\\*\\)"
             "operator delete\\(void\\*, unsigned long\\)")
  string(REGEX MATCHALL "[^\n]* [TW] ${form}[^\n]*" defs "${syms}")
  list(LENGTH defs n)
  if(NOT n EQUAL 1)
    message(FATAL_ERROR "${form}: ${n} definitions in ${PROGRAM}:\n${defs}")
  endif()
  if(NOT defs MATCHES "installer/heap\\.cpp")
    message(FATAL_ERROR "${form} is not the installer's: ${defs}")
  endif()
endforeach()
