# Install rules (cmake --install, DESTDIR and the prefix honoured): the
# daemon in sbin, pelorin and the helper tools in bin, the pages and the
# configuration in the configuration folder, the man pages, the systemd,
# sysusers, tmpfiles, logrotate, fail2ban and bash completion files.
include(GNUInstallDirs)

# The configuration folder is the daemon's default (/etc/Orvane/config),
# whatever the prefix.
set(ORVANE_CONFDIR "/etc/Orvane" CACHE PATH "Configuration folder and document root of the pages")
set(ORVANE_LOGROTATEDIR "/etc/logrotate.d" CACHE PATH "logrotate folder")
# Relative folders are below the prefix (cmake --install --prefix may change it).
set(ORVANE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE PATH "systemd unit folder")
set(ORVANE_SYSUSERSDIR "lib/sysusers.d" CACHE PATH "sysusers.d folder")
set(ORVANE_TMPFILESDIR "lib/tmpfiles.d" CACHE PATH "tmpfiles.d folder")
set(ORVANE_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/orvane" CACHE PATH "Documentation folder")
set(ORVANE_FAIL2BANDIR "/etc/fail2ban" CACHE PATH "fail2ban configuration folder")

install(TARGETS Orvane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS pelorin Orvcheck Orvprio RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Simulation mode runs the verification tool as Orvcheck-dummy.
install(CODE "file(CREATE_LINK Orvcheck \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/Orvcheck-dummy\" SYMBOLIC)")

if(ORVANE_INSTALL_VDRIVE)
  # The development stand-in for the drive tools, with its tool links.
  set(vdrive_dir "${CMAKE_INSTALL_LIBEXECDIR}/orvane/vdrive")
  install(TARGETS vdrive RUNTIME DESTINATION ${vdrive_dir})
  get_directory_property(vdrive_tools DIRECTORY ${PROJECT_SOURCE_DIR}/tools/vdrive DEFINITION VDRIVE_TOOL_NAMES)
  foreach(tool ${vdrive_tools})
    foreach(name ${tool} ${tool}-dummy)
      install(CODE "file(CREATE_LINK vdrive \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${vdrive_dir}/${name}\" SYMBOLIC)")
    endforeach()
  endforeach()
endif()

# The configuration a fresh installation gets, generated from the key table.
set(default_config ${CMAKE_BINARY_DIR}/share/config)
add_custom_command(OUTPUT ${default_config}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/share
  COMMAND orvkeys --defaults ${default_config}
  DEPENDS orvkeys VERBATIM)
add_custom_target(orvane_default_config ALL DEPENDS ${default_config})

# Pages, templates, translations, the logo, the example and the default
# configuration, and the notices clients see (the greeting and the text of a
# writer's reservation; the daemon writes its own, naming their paths, only
# where they are missing or empty): configuration files, so an installation
# over an older one keeps the administrator's copies (dpkg treats them as
# conffiles).
file(GLOB page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/data/*)
set(notice_files ${PROJECT_SOURCE_DIR}/dist/greeting ${PROJECT_SOURCE_DIR}/dist/waitForCD)
foreach(source ${page_files} ${default_config} ${notice_files})
  get_filename_component(name ${source} NAME)
  install(CODE "
    if(EXISTS \"\$ENV{DESTDIR}${ORVANE_CONFDIR}/${name}\")
      message(STATUS \"Kept: \$ENV{DESTDIR}${ORVANE_CONFDIR}/${name}\")
    else()
      file(INSTALL DESTINATION \"${ORVANE_CONFDIR}\" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES \"${source}\")
    endif()")
endforeach()
install(DIRECTORY DESTINATION ${ORVANE_CONFDIR}/export)
install(FILES ${PROJECT_SOURCE_DIR}/data/config.eg DESTINATION ${ORVANE_DOCDIR})
# The schema of /status.json, for those who read the document.
install(FILES ${PROJECT_SOURCE_DIR}/docs/status-json.md ${PROJECT_SOURCE_DIR}/docs/status.schema.json
        DESTINATION ${ORVANE_DOCDIR})
# The README, which the man pages name for what they leave out.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${ORVANE_DOCDIR})

install(FILES ${PROJECT_SOURCE_DIR}/man/pelorin.1 ${PROJECT_SOURCE_DIR}/man/Orvcheck.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(CODE "file(CREATE_LINK Orvcheck.1 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/Orvcheck-dummy.1\" SYMBOLIC)")
install(FILES ${PROJECT_SOURCE_DIR}/man/Orvane.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${PROJECT_SOURCE_DIR}/man/Orvane.8 ${PROJECT_SOURCE_DIR}/man/Orvprio.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The unit names the daemon by the prefix it is installed under.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/dist/Orvane.service.in\" unit)
  string(REPLACE \"@ORVANE_SBIN@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\" unit \"\${unit}\")
  string(REPLACE \"@ORVANE_CONFDIR@\" \"${ORVANE_CONFDIR}\" unit \"\${unit}\")
  set(unit_dir \"${ORVANE_SYSTEMD_UNITDIR}\")
  if(NOT IS_ABSOLUTE \"\${unit_dir}\")
    set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${unit_dir}\")
  endif()
  message(STATUS \"Installing: \$ENV{DESTDIR}\${unit_dir}/Orvane.service\")
  file(WRITE \"\$ENV{DESTDIR}\${unit_dir}/Orvane.service\" \"\${unit}\")")
install(FILES ${PROJECT_SOURCE_DIR}/dist/orvane.sysusers DESTINATION ${ORVANE_SYSUSERSDIR} RENAME orvane.conf)
install(FILES ${PROJECT_SOURCE_DIR}/dist/orvane.tmpfiles DESTINATION ${ORVANE_TMPFILESDIR} RENAME orvane.conf)
install(FILES ${PROJECT_SOURCE_DIR}/dist/orvane.logrotate DESTINATION ${ORVANE_LOGROTATEDIR} RENAME orvane)
# fail2ban: the filter of the failed logins and a jail for it, shipped off.
install(FILES ${PROJECT_SOURCE_DIR}/dist/orvane.fail2ban-filter DESTINATION ${ORVANE_FAIL2BANDIR}/filter.d
        RENAME orvane.conf)
install(FILES ${PROJECT_SOURCE_DIR}/dist/orvane.fail2ban-jail DESTINATION ${ORVANE_FAIL2BANDIR}/jail.d
        RENAME orvane.conf)
install(FILES ${PROJECT_SOURCE_DIR}/dist/pelorin.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME pelorin)
