# Debian packages, made after the build by "cpack -G DEB" in the build folder:
#   orvane-server_<version>-1_<arch>.deb  the service, its worker, the systemd unit and /etc/orvane-server
#   orvane_<version>-1_<arch>.deb         the desktop program, its menu entry, icon and file types
# Only install rules and small files are made here, so the ordinary build costs nothing more.
# Programs live in /usr/lib/<package>/ with ffmpeg's copy beside them (the program and the worker
# look for tools/ffmpeg beside themselves; the server for orvane-worker beside itself), and
# /usr/bin holds a link to each.

set(ORVANE_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)
set(ORVANE_PACKAGE_STAGE ${PROJECT_BINARY_DIR}/packaging)
find_program(ORVANE_GZIP gzip REQUIRED)

# Files of one package's /usr/share/doc and man page: the copyright, a compressed changelog.
string(TIMESTAMP ORVANE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
function(orvane_package_docs package manpage)
  set(stage ${ORVANE_PACKAGE_STAGE}/${package})
  file(MAKE_DIRECTORY ${stage})
  file(WRITE ${stage}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: Orvane\n\n"
    "Files: *\n"
    "Copyright: 2026 The Orvane authors\n"
    "License: proprietary\n"
    " All rights reserved. Distributed by the Orvane authors to their users.\n\n"
    "Files: usr/lib/${package}/tools/ffmpeg/*\n"
    "Copyright: the FFmpeg developers\n"
    "License: GPL-2+\n"
    " Unchanged copies of the ffmpeg and ffprobe programs of Debian's ffmpeg package, which\n"
    " the programs look for beside themselves; see /usr/share/doc/ffmpeg/copyright of that\n"
    " package. On Debian systems the licence is in /usr/share/common-licenses/GPL-2.\n")
  file(WRITE ${stage}/changelog.Debian
    "${package} (${PROJECT_VERSION}-1) unstable; urgency=medium\n\n"
    "  * Release ${PROJECT_VERSION}.\n\n"
    " -- Orvane maintainers <packages@orvane.invalid>  ${ORVANE_PACKAGE_DATE}\n")
  configure_file(${ORVANE_DEPLOY_DIR}/debian/${manpage} ${stage}/${manpage} COPYONLY)
  foreach(file changelog.Debian ${manpage})
    execute_process(COMMAND ${ORVANE_GZIP} -9nf ${stage}/${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  install(FILES ${stage}/copyright ${stage}/changelog.Debian.gz DESTINATION share/doc/${package} COMPONENT ${ARGN})
  install(FILES ${stage}/${manpage}.gz DESTINATION share/man/man1 COMPONENT ${ARGN})
  # /usr/bin/<program> -> ../lib/<package>/<program>
  file(CREATE_LINK ../lib/${package}/${package} ${stage}/link/${package} SYMBOLIC)
  install(FILES ${stage}/link/${package} DESTINATION bin COMPONENT ${ARGN})
endfunction()
file(MAKE_DIRECTORY ${ORVANE_PACKAGE_STAGE}/orvane-server/link ${ORVANE_PACKAGE_STAGE}/orvane/link)

set(ORVANE_FFMPEG_COPIES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/tools/ffmpeg/ffmpeg ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/tools/ffmpeg/ffprobe)

# The service.
install(TARGETS orvane-server orvane-worker RUNTIME DESTINATION lib/orvane-server COMPONENT server)
install(PROGRAMS ${ORVANE_FFMPEG_COPIES} DESTINATION lib/orvane-server/tools/ffmpeg COMPONENT server)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/server/web/ DESTINATION lib/orvane-server/web COMPONENT server)
install(FILES ${ORVANE_DEPLOY_DIR}/systemd/orvane-server.service DESTINATION /lib/systemd/system COMPONENT server)
install(FILES ${ORVANE_DEPLOY_DIR}/orvane-server.conf DESTINATION /etc/orvane-server COMPONENT server)
orvane_package_docs(orvane-server orvane-server.1 server)

# The desktop program.
install(TARGETS orvane RUNTIME DESTINATION lib/orvane COMPONENT desktop)
install(PROGRAMS ${ORVANE_FFMPEG_COPIES} DESTINATION lib/orvane/tools/ffmpeg COMPONENT desktop)
install(FILES ${ORVANE_DEPLOY_DIR}/desktop/orvane.desktop DESTINATION share/applications COMPONENT desktop)
install(FILES ${ORVANE_DEPLOY_DIR}/desktop/orvane.svg DESTINATION share/icons/hicolor/scalable/apps COMPONENT desktop)
install(FILES ${ORVANE_DEPLOY_DIR}/desktop/orvane-mime.xml DESTINATION share/mime/packages RENAME orvane.xml
        COMPONENT desktop)
orvane_package_docs(orvane orvane.1 desktop)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "The Orvane authors")
set(CPACK_PACKAGE_CONTACT "Orvane maintainers <packages@orvane.invalid>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL server desktop)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvane-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    "${ORVANE_DEPLOY_DIR}/debian/postinst;${ORVANE_DEPLOY_DIR}/debian/prerm;${ORVANE_DEPLOY_DIR}/debian/postrm;${ORVANE_DEPLOY_DIR}/debian/conffiles")
set(CPACK_COMPONENT_SERVER_DESCRIPTION "cloud service of the Orvane pixel-LED designer
The service behind Orvane's cloud features: accounts, teams, shared
projects and assets, and the event channels that keep the programs of
a team in step. It runs as the systemd service orvane-server on the
embedded store in /var/lib/orvane-server or on a PostgreSQL database,
configured in /etc/orvane-server/orvane-server.conf.")

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_COMPONENT_DESKTOP_DESCRIPTION "pixel-LED installation designer
Orvane lays out the lamps of pixel-LED installations, animates them
from effects, videos and sound, and exports the frames to LED
controllers.")

include(CPack)
