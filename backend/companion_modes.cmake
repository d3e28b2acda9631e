# Writes companion_modes.inc from common/companion-modes.json, the one table of the interaction
# and proactive modes that the document imports as it is: the backend's labels and words come
# from the same lines. Run at configure time; an edit of the table configures again.
set(_modes_json "${PROJECT_SOURCE_DIR}/common/companion-modes.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_modes_json}")
file(READ "${_modes_json}" _modes)

function(_modes_rows list_name text_member out)
  string(JSON _count LENGTH "${_modes}" ${list_name})
  math(EXPR _last "${_count} - 1")
  set(_rows "")
  foreach(i RANGE ${_last})
    string(JSON _value GET "${_modes}" ${list_name} ${i} value)
    string(JSON _text GET "${_modes}" ${list_name} ${i} ${text_member})
    string(APPEND _rows "    {\"${_value}\", \"${_text}\"},\n")
  endforeach()
  set(${out} "${_rows}" PARENT_SCOPE)
endfunction()

_modes_rows(interaction_modes label _interaction_rows)
_modes_rows(proactive_modes words _proactive_rows)
set(_generated_dir "${CMAKE_CURRENT_BINARY_DIR}/generated")
file(CONFIGURE OUTPUT "${_generated_dir}/companion_modes.inc" CONTENT
"// Generated from common/companion-modes.json at configure time; edit the table there.
inline constexpr ModeText kInteractionModes[] = {
${_interaction_rows}};
inline constexpr ModeText kProactiveModes[] = {
${_proactive_rows}};
" @ONLY)
