# Writes ai_providers.inc from common/ai-providers.json, the one table of AI service presets that
# the document imports as it is: the backend embeds the same text and reads it at start. Run at
# configure time; an edit of the table configures again.
set(_providers_json "${PROJECT_SOURCE_DIR}/common/ai-providers.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_providers_json}")
file(READ "${_providers_json}" _providers)
if(_providers MATCHES "\\)nuvolet_presets\"")
  message(FATAL_ERROR "common/ai-providers.json holds the raw string's closing mark")
endif()
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/generated/ai_providers.inc" CONTENT
"// Generated from common/ai-providers.json at configure time; edit the table there.
inline constexpr std::string_view kAiProvidersJson = R\"nuvolet_presets(@_providers@)nuvolet_presets\";
" @ONLY)
