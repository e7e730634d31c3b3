# Part of `cmake --install`: writes vandelor.desktop with the panel's absolute path under the
# prefix being installed to. Set by the caller: VANDELOR_DESKTOP_TEMPLATE,
# VANDELOR_DESKTOP_STAGING, VANDELOR_INSTALL_APPDIR, VANDELOR_INSTALL_DATADIR.
set(panel "${CMAKE_INSTALL_PREFIX}/${VANDELOR_INSTALL_APPDIR}/vandelor_gui")

# Exec takes a quoted argument, in which \ " ` $ are escaped with a backslash, and then the
# whole value is a desktop entry string, in which \ itself is escaped; % is doubled.
set(quoted "${panel}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "\"" "\\\"" quoted "${quoted}")
string(REPLACE "`" "\\`" quoted "${quoted}")
string(REPLACE "$" "\\$" quoted "${quoted}")
string(REPLACE "\\" "\\\\" quoted "${quoted}")
string(REPLACE "%" "%%" quoted "${quoted}")
set(VANDELOR_DESKTOP_EXEC "\"${quoted}\"")
string(REPLACE "\\" "\\\\" VANDELOR_DESKTOP_TRYEXEC "${panel}")

file(READ "${VANDELOR_DESKTOP_TEMPLATE}" entry)
string(CONFIGURE "${entry}" entry @ONLY)
file(WRITE "${VANDELOR_DESKTOP_STAGING}/vandelor.desktop" "${entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${VANDELOR_INSTALL_DATADIR}/applications"
     TYPE FILE FILES "${VANDELOR_DESKTOP_STAGING}/vandelor.desktop")
