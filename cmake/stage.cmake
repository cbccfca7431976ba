# Mirrors the pure-Python files of the package into the staging tree as symbolic links, so that a
# development build of the extension can be imported as plovan.sdk without installing it.
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*)
foreach(f ${files})
  if(f MATCHES "__pycache__")
    continue()
  endif()
  get_filename_component(dir ${DST}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  if(NOT IS_SYMLINK ${DST}/${f})
    file(CREATE_LINK ${SRC}/${f} ${DST}/${f} SYMBOLIC)
  endif()
endforeach()
# A file moved or removed in the source leaves a dangling link behind: remove it, so that nothing
# imports what the package no longer has.
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE ${DST} ${DST}/*)
foreach(f ${staged})
  if(IS_SYMLINK ${DST}/${f} AND NOT EXISTS ${DST}/${f})
    file(REMOVE ${DST}/${f})
  endif()
endforeach()
