# Copies every sample moc3 into the fuzzing corpus folder (run with -P).
file(GLOB_RECURSE _mocs "${SAMPLES}/*.moc3")
foreach(_moc ${_mocs})
  get_filename_component(_name "${_moc}" NAME)
  file(COPY_FILE "${_moc}" "${CORPUS}/${_name}" ONLY_IF_DIFFERENT)
endforeach()
