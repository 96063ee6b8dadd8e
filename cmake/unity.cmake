# Unity batches: eight sources of one target compiled as one translation unit, which parses the
# shared headers once instead of eight times. The batch files are written into build/unity/ and
# include their sources by names relative to an include folder of the target (src/ or tests/), so
# that they read the same in every clone and ccache, with the source root as its base folder, hits
# across clones. A file-local name must then be unique in its batch, hence in its module.
set(VS_UNITY_BATCH 8)

# vs_unity_sources(<out-var> <include root> <batch name> <sources...>): the sources to compile,
# batched when VS_UNITY is on. A source with SKIP_UNITY_BUILD_INCLUSION stays on its own.
function(vs_unity_sources out root name)
  if(NOT VS_UNITY)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  set(_result)
  set(_batch "")
  set(_count 0)
  set(_index 0)
  foreach(_f ${ARGN})
    get_source_file_property(_skip ${_f} SKIP_UNITY_BUILD_INCLUSION)
    if(_skip)
      list(APPEND _result ${_f})
      continue()
    endif()
    file(RELATIVE_PATH _rel ${root} ${_f})
    string(APPEND _batch "#include \"${_rel}\"\n")
    math(EXPR _count "${_count} + 1")
    if(_count EQUAL VS_UNITY_BATCH)
      set(_file ${CMAKE_BINARY_DIR}/unity/${name}_${_index}.cpp)
      file(GENERATE OUTPUT ${_file} CONTENT "${_batch}")
      list(APPEND _result ${_file})
      math(EXPR _index "${_index} + 1")
      set(_batch "")
      set(_count 0)
    endif()
  endforeach()
  if(_count GREATER 0)
    set(_file ${CMAKE_BINARY_DIR}/unity/${name}_${_index}.cpp)
    file(GENERATE OUTPUT ${_file} CONTENT "${_batch}")
    list(APPEND _result ${_file})
  endif()
  set(${out} ${_result} PARENT_SCOPE)
endfunction()

# Types in anonymous namespaces of the batched files are no longer in the "main file": the
# warning about them is switched off for batched targets.
function(vs_unity_options target)
  if(VS_UNITY)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()
