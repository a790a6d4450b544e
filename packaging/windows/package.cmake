# The Windows installer (NSIS) and zip: both executables and a short README.
# They link everything in but the system's DLLs and libusb and hidapi, which
# go beside them.
install(TARGETS voka-zuroziz-adudiv RUNTIME DESTINATION .)
if(TARGET voka-pack)
  install(TARGETS voka-pack RUNTIME DESTINATION .)
endif()
install(FILES ${VOKA_WINDOWS_DEPS}/bin/libusb-1.0.dll ${VOKA_WINDOWS_DEPS}/bin/libhidapi.dll DESTINATION .)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/windows/README.txt DESTINATION .)

set(CPACK_PACKAGE_NAME "VOKA Zuroziz Adudiv")
set(CPACK_PACKAGE_VENDOR "VOKA")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "The desktop companion of the VOKA Steering Tiller")
set(CPACK_PACKAGE_FILE_NAME "VOKA-ZurozizAdudiv-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "VOKA Zuroziz Adudiv")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/windows/README.txt)
set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_NSIS_DISPLAY_NAME "VOKA Zuroziz Adudiv")
set(CPACK_NSIS_PACKAGE_NAME "VOKA Zuroziz Adudiv")
set(CPACK_NSIS_INSTALLED_ICON_NAME "voka-zuroziz-adudiv.exe")
set(CPACK_NSIS_MUI_ICON ${CMAKE_BINARY_DIR}/app/voka.ico)
set(CPACK_NSIS_MUI_UNIICON ${CMAKE_BINARY_DIR}/app/voka.ico)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# A per-machine install under Program Files, with a Start-menu entry.
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_PACKAGE_EXECUTABLES "voka-zuroziz-adudiv" "VOKA Zuroziz Adudiv")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
include(CPack)
