# The Python extension module Quillmere: the Cython binding in src/pyinterop.pyx
# compiled to C++ at build time and linked with the native core.
find_package(Python COMPONENTS Interpreter Development.Module REQUIRED)

set(QUILLMERE_PYX ${CMAKE_CURRENT_SOURCE_DIR}/src/pyinterop.pyx)
set(QUILLMERE_PYX_DEPS
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pyinterop.pxd
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pyinterop_errors.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/pyinterop_fill.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/tables.h
  ${CMAKE_CURRENT_SOURCE_DIR}/src/arrow_c.h)
set(QUILLMERE_PYX_CPP ${CMAKE_CURRENT_BINARY_DIR}/pyinterop.cpp)

add_custom_command(
  OUTPUT ${QUILLMERE_PYX_CPP}
  COMMAND ${Python_EXECUTABLE} -m cython --cplus -3 --module-name Quillmere
          -I ${CMAKE_CURRENT_SOURCE_DIR}/src
          -o ${QUILLMERE_PYX_CPP} ${QUILLMERE_PYX}
  DEPENDS ${QUILLMERE_PYX} ${QUILLMERE_PYX_DEPS}
  COMMENT "Cythonizing pyinterop.pyx"
  VERBATIM)

Python_add_library(Quillmere MODULE WITH_SOABI ${QUILLMERE_PYX_CPP})
target_link_libraries(Quillmere PRIVATE quillmere_core)
target_include_directories(Quillmere PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
# Cython's generated code is not held to the core's warning set.
target_compile_options(Quillmere PRIVATE -Wno-unused-function)

install(TARGETS Quillmere LIBRARY DESTINATION .)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/src/Quillmere.pyi DESTINATION .)
