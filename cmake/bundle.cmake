# The installed app: `cmake --install BUILD --prefix FOLDER` lays out
#   FOLDER/Velmora.app/Contents/Info.plist
#   FOLDER/Velmora.app/Contents/MacOS/{velmora,tsy-domains,velmora-attach}
#   FOLDER/Velmora.app/Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS/VelmoraProvider
# (the extension's host when it is part of the build).
set(VELMORA_BUNDLE Velmora.app)
configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${PROJECT_BINARY_DIR}/Info.plist @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/Info.plist DESTINATION ${VELMORA_BUNDLE}/Contents)
foreach(program velmora tsy-domains velmora-attach)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${VELMORA_BUNDLE}/Contents/MacOS)
  endif()
endforeach()
if(TARGET velmora-provider)
  install(PROGRAMS $<TARGET_FILE:velmora-provider>
          DESTINATION ${VELMORA_BUNDLE}/Contents/PlugIns/VelmoraProvider.appex/Contents/MacOS
          RENAME VelmoraProvider)
endif()

if(VELMORA_TESTS AND TARGET velmora)
  add_test(NAME bundle_install
           COMMAND /bin/sh ${PROJECT_SOURCE_DIR}/cmake/bundle_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR})
endif()
