# package-windows: OrvantaS-<version>-win64.zip in the build folder, with the
# relay program, its ini and a README.txt, both text files with Windows line
# ends (Notepad before Windows 10 shows LF-only files on one line).
set(ORVANTA_WINDOWS_PACKAGE ${CMAKE_BINARY_DIR}/package-windows)
set(ORVANTA_WINDOWS_ZIP ${CMAKE_BINARY_DIR}/OrvantaS-${PROJECT_VERSION}-win64.zip)

function(orvanta_write_crlf source destination)
    file(READ ${source} text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${destination} "${text}")
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

set(ORVANTA_VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt.in ${ORVANTA_WINDOWS_PACKAGE}/README.lf @ONLY)
orvanta_write_crlf(${ORVANTA_WINDOWS_PACKAGE}/README.lf ${ORVANTA_WINDOWS_PACKAGE}/README.txt)
orvanta_write_crlf(${PROJECT_SOURCE_DIR}/data/OrvantaS.ini ${ORVANTA_WINDOWS_PACKAGE}/OrvantaS.ini)

find_program(ORVANTA_ZIP zip)
if(NOT ORVANTA_ZIP)
    set(ORVANTA_ZIP_MISSING ${CMAKE_COMMAND} -E echo "zip is not installed (Debian: zip)")
endif()
add_custom_target(package-windows
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:OrvantaS> ${ORVANTA_WINDOWS_PACKAGE}/OrvantaS.exe
    # The debugging information stays in the build; the package gets the program.
    COMMAND ${CMAKE_STRIP} --strip-debug ${ORVANTA_WINDOWS_PACKAGE}/OrvantaS.exe
    COMMAND ${CMAKE_COMMAND} -E rm -f ${ORVANTA_WINDOWS_ZIP}
    COMMAND ${ORVANTA_ZIP_MISSING} ${ORVANTA_ZIP} -j -X -q ${ORVANTA_WINDOWS_ZIP} ${ORVANTA_WINDOWS_PACKAGE}/OrvantaS.exe
            ${ORVANTA_WINDOWS_PACKAGE}/OrvantaS.ini ${ORVANTA_WINDOWS_PACKAGE}/README.txt
    COMMAND ${CMAKE_COMMAND} -E echo "Made ${ORVANTA_WINDOWS_ZIP}"
    DEPENDS OrvantaS
    VERBATIM)
