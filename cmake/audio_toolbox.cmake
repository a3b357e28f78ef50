# A process that loads Audio Unit components exports the Audio Unit calls to them, as it
# does the CoreFoundation values: a unit's view sets parameters and raises gestures
# through the host's own functions. Each archive member is pulled in even when the
# program calls none of them.
function(orvane_export_audio_toolbox target)
  target_link_options(${target} PRIVATE
    "LINKER:--undefined=AudioComponentFindNext"
    "LINKER:--undefined=AudioComponentInstanceNew"
    "LINKER:--undefined=AUParameterSet"
    "LINKER:--dynamic-list=${PROJECT_SOURCE_DIR}/cmake/audio_toolbox.dynamic-list")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/audio_toolbox.dynamic-list)
endfunction()
