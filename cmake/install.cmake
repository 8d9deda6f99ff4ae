# What `cmake --install` puts where (FHS through GNUInstallDirs): the four programs in bin/, the
# sample configuration and channel list in <sysconfdir>/movrel-nerio/, the player page with the
# npm files it loads in <datadir>/movrel-nerio/web/, the systemd unit, and the empty log and data
# folders. With the prefix /usr the configuration goes to /etc and the folders under /var.
include(GNUInstallDirs)

set(MV_CONFDIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/movrel-nerio" CACHE PATH
    "Folder of the installed configuration and channel list")
set(MV_LOGDIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/log/movrel-nerio" CACHE PATH
    "Folder of the server's daily log files and backtrace.txt")
set(MV_STATEDIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/movrel-nerio" CACHE PATH
    "The service's working folder and the usual home of file media")
set(MV_WEBDIR "${CMAKE_INSTALL_DATADIR}/movrel-nerio/web" CACHE PATH
    "Folder of the installed player page (relative to the prefix)")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(MV_SYSTEMD_DEFAULT systemd systemdsystemunitdir)
  if(NOT MV_SYSTEMD_DEFAULT)
    set(MV_SYSTEMD_DEFAULT "/lib/systemd/system")
  endif()
else()
  set(MV_SYSTEMD_DEFAULT "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(MV_SYSTEMD_UNITDIR "${MV_SYSTEMD_DEFAULT}" CACHE PATH "Folder of the installed systemd unit")
set(MV_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")

# systemd creates /var/lib/<x> and /var/log/<x> for the service's own user itself; elsewhere the
# unit opens the installed folders for writing.
if(MV_STATEDIR STREQUAL "/var/lib/movrel-nerio" AND MV_LOGDIR STREQUAL "/var/log/movrel-nerio")
  set(MV_UNIT_FOLDERS "StateDirectory=movrel-nerio\nLogsDirectory=movrel-nerio")
else()
  set(MV_UNIT_FOLDERS "ReadWritePaths=${MV_STATEDIR} ${MV_LOGDIR}")
endif()

set(pkg ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/movrel-nerio.cfg.in ${pkg}/movrel-nerio.cfg @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/movrel-nerio.service.in ${pkg}/movrel-nerio.service
               @ONLY)

install(TARGETS movrel-nerio movrel-vod-push movrel-stb-probe RUNTIME
        DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET movrel-vs-storage-tool)
  install(TARGETS movrel-vs-storage-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${pkg}/movrel-nerio.cfg DESTINATION ${MV_CONFDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/channels.lst DESTINATION ${MV_CONFDIR})
install(FILES ${pkg}/movrel-nerio.service DESTINATION ${MV_SYSTEMD_UNITDIR})
install(DIRECTORY DESTINATION ${MV_LOGDIR})
install(DIRECTORY DESTINATION ${MV_STATEDIR})

# The player page and the two npm files it loads, copied from web/node_modules (installed by
# scripts/setup.sh, never committed) under the same relative paths the page names.
install(FILES ${CMAKE_SOURCE_DIR}/web/player.html ${CMAKE_SOURCE_DIR}/web/player.js
              ${CMAKE_SOURCE_DIR}/web/player-url.js ${CMAKE_SOURCE_DIR}/web/player-live.js
              ${CMAKE_SOURCE_DIR}/web/player-ws.js
        DESTINATION ${MV_WEBDIR})
set(mv_web_npm hls.js/dist/hls.min.js hls.js/LICENSE mux.js/dist/mux.min.js mux.js/LICENSE)
foreach(f ${mv_web_npm})
  set(src ${CMAKE_SOURCE_DIR}/web/node_modules/${f})
  get_filename_component(sub ${f} DIRECTORY)
  if(EXISTS ${src})
    install(FILES ${src} DESTINATION ${MV_WEBDIR}/node_modules/${sub})
  else()
    message(WARNING "web/node_modules/${f} is missing: the installed player page will lack it "
                    "(scripts/setup.sh installs it with npm ci in web/)")
  endif()
endforeach()

# The operator guides, next to the unit's Documentation= line.
file(GLOB mv_docs ${CMAKE_SOURCE_DIR}/docs/*.md)
list(FILTER mv_docs EXCLUDE REGEX ".*/architecture\\.md$")
install(FILES ${mv_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Manual pages: the server in section 8, the tools in section 1.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/movrel-nerio.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/man/movrel-vs-storage-tool.1
              ${CMAKE_SOURCE_DIR}/packaging/man/movrel-vod-push.1
              ${CMAKE_SOURCE_DIR}/packaging/man/movrel-stb-probe.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
