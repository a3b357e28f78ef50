# A process that loads Audio Unit components exports the CoreFoundation values to them:
# the components leave those functions undefined and the dynamic loader binds them to
# the host's. The archive member is pulled in even when the program itself calls none of
# them, and only the CF names are exported (not every symbol, as -rdynamic would).
function(orvane_export_core_foundation target)
  target_link_options(${target} PRIVATE
    "LINKER:--undefined=CFRetain"
    "LINKER:--dynamic-list=${PROJECT_SOURCE_DIR}/cmake/core_foundation.dynamic-list")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/core_foundation.dynamic-list)
endfunction()
