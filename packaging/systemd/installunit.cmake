# Install-time step: fills kelvard.service.in with the programs' directory under the prefix of
# this install and installs it. Set beforehand: KEL_UNIT_TEMPLATE, KEL_UNIT_WORK_DIR,
# KEL_UNIT_BINDIR (CMAKE_INSTALL_BINDIR) and KEL_UNIT_DIR (KEL_SYSTEMD_UNIT_DIR).
if(IS_ABSOLUTE "${KEL_UNIT_BINDIR}")
    set(CMAKE_INSTALL_FULL_BINDIR "${KEL_UNIT_BINDIR}")
else()
    set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${KEL_UNIT_BINDIR}")
endif()
if(IS_ABSOLUTE "${KEL_UNIT_DIR}")
    set(unitDir "${KEL_UNIT_DIR}")
else()
    set(unitDir "${CMAKE_INSTALL_PREFIX}/${KEL_UNIT_DIR}")
endif()
# One work file per destination, so that installs to several prefixes at once (the tests do)
# do not write over each other's unit.
string(MD5 destinationKey "$ENV{DESTDIR}|${CMAKE_INSTALL_FULL_BINDIR}|${unitDir}")
set(workDir "${KEL_UNIT_WORK_DIR}/unit-${destinationKey}")
configure_file("${KEL_UNIT_TEMPLATE}" "${workDir}/kelvard.service" @ONLY)
file(INSTALL DESTINATION "${unitDir}" TYPE FILE FILES "${workDir}/kelvard.service")
file(REMOVE_RECURSE "${workDir}")
