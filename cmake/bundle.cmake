# The installed app: `cmake --install BUILD --prefix FOLDER` lays out
#   FOLDER/Velmora.app/Contents/Info.plist
#   FOLDER/Velmora.app/Contents/MacOS/{velmora,velmora-tray,tsy-domains,velmora-attach} (velmora-tray with the GUI)
#   FOLDER/Velmora.app/Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS/VelmoraProvider
# (the extension's host when it is part of the build).
set(VELMORA_BUNDLE Velmora.app)
configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${PROJECT_BINARY_DIR}/Info.plist @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/Info.plist DESTINATION ${VELMORA_BUNDLE}/Contents)
foreach(program velmora velmora-tray tsy-domains velmora-attach)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${VELMORA_BUNDLE}/Contents/MacOS)
  endif()
endforeach()
if(TARGET VelmoraProvider)
  install(PROGRAMS $<TARGET_FILE:VelmoraProvider>
          DESTINATION ${VELMORA_BUNDLE}/Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS
          RENAME VelmoraProvider)
endif()

if(VELMORA_TESTS AND TARGET velmora)
  add_test(NAME bundle_install
           COMMAND /bin/sh ${PROJECT_SOURCE_DIR}/cmake/bundle_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR})
endif()

# The installed tree and the installed app presenting a Location.
if(TARGET VelmoraProvider AND TARGET tsy-domains AND TARGET velmora-attach AND TARGET velmora)
  velmora_test(bundle SOURCES cmake/bundle_test.cc
               DEPS velmora_app_uninstall velmora_provider velmora_mount velmora_graph_testing velmora_base_testing)
  if(TARGET bundle_test)
    add_dependencies(bundle_test velmora tsy-domains velmora-attach VelmoraProvider)
    target_compile_definitions(bundle_test PRIVATE VELMORA_CMAKE="${CMAKE_COMMAND}")
    if(TARGET velmora-tray)
      target_compile_definitions(bundle_test PRIVATE VELMORA_WITH_GUI)
    endif()
  endif()
endif()
