# A Debian package of this build, made by CPack ('cpack' in the build folder,
# or scripts/make-packages.sh for every MPI): mpi-hello-<MPI>, laid out as
# Debian lays out MPI programs, so that the packages of both MPIs install
# side by side. Everything real is in a folder of the MPI's own,
# /usr/libexec/mpi-hello.<MPI>/, where the check finds the program and what
# it reads beside itself; /usr/bin/mpi-hello.<MPI> and
# /usr/bin/mpi-hello-check.<MPI> point into it, and the maintainer scripts
# make mpi-hello and mpi-hello-check alternatives over the installed MPIs.
# These files are the 'debian' component, which a plain 'cmake --install'
# leaves out.

set(deb_suffix ${LAUNCHER_FLAVOUR})
set(deb_name mpi-hello-${deb_suffix})
set(deb_private_dir ${CMAKE_INSTALL_LIBEXECDIR}/mpi-hello.${deb_suffix})
set(deb_stage ${PROJECT_BINARY_DIR}/debian)

# The check, finding what it reads in its own folder.
set(CHECK_SUPPORT_DIR .)
configure_file(check/mpi-hello-check.in ${deb_stage}/mpi-hello-check @ONLY)
install(TARGETS mpi-hello mpi-hello-pairs RUNTIME DESTINATION ${deb_private_dir}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(PROGRAMS ${deb_stage}/mpi-hello-check ${check_support_programs}
        DESTINATION ${deb_private_dir} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${check_support_files} DESTINATION ${deb_private_dir}
        COMPONENT debian EXCLUDE_FROM_ALL)
install(DIRECTORY ${check_package_dir} DESTINATION ${deb_private_dir}
        COMPONENT debian EXCLUDE_FROM_ALL PATTERN __pycache__ EXCLUDE)

# The suffixed commands, as links into the private folder, and their manual
# pages under the same names.
file(RELATIVE_PATH bin_to_private /${CMAKE_INSTALL_BINDIR} /${deb_private_dir})
foreach(command IN ITEMS mpi-hello mpi-hello-check)
  file(CREATE_LINK ${bin_to_private}/${command}
       ${deb_stage}/${command}.${deb_suffix} SYMBOLIC)
  install(FILES ${deb_stage}/${command}.${deb_suffix}
          DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_BINARY_DIR}/man/${command}.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          RENAME ${command}.${deb_suffix}.1.gz COMPONENT debian EXCLUDE_FROM_ALL)
endforeach()

# Debian's own files: the copyright and the changelog.
string(TIMESTAMP deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(MPI_HELLO_PACKAGE_MAINTAINER "mpi-hello developers <mpi-hello@users.noreply.github.com>"
    CACHE STRING "The Maintainer of the Debian packages, 'Name <address>'")
configure_file(packaging/debian/changelog.in ${deb_stage}/changelog @ONLY)
add_custom_command(
  OUTPUT ${deb_stage}/changelog.gz
  COMMAND gzip -9nf -k ${deb_stage}/changelog
  DEPENDS ${deb_stage}/changelog)
add_custom_target(debian-changelog ALL DEPENDS ${deb_stage}/changelog.gz)
install(FILES packaging/debian/copyright ${deb_stage}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_name}
        COMPONENT debian EXCLUDE_FROM_ALL)
# The examples: Slurm jobs, a cron line and a systemd timer.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb_name}/examples
        COMPONENT debian EXCLUDE_FROM_ALL)

# What the package needs: the libraries the program links (found by
# dpkg-shlibdeps), the package of the launcher this build recorded, and
# Python for the check.
execute_process(
  COMMAND dpkg-query --search ${MPIEXEC_EXECUTABLE}
  OUTPUT_VARIABLE launcher_owner
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE launcher_owner_status
  ERROR_QUIET)
string(REGEX REPLACE ":.*" "" launcher_package "${launcher_owner}")
if(NOT launcher_owner_status EQUAL 0 OR launcher_package STREQUAL "")
  set(launcher_package "")
  message(STATUS "No Debian package owns ${MPIEXEC_EXECUTABLE}: 'cpack' "
                 "will make a package that does not depend on the launcher")
endif()

configure_file(packaging/debian/postinst.in ${deb_stage}/control/postinst @ONLY)
configure_file(packaging/debian/prerm.in ${deb_stage}/control/prerm @ONLY)
file(CHMOD ${deb_stage}/control/postinst ${deb_stage}/control/prerm
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${deb_name})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${MPI_HELLO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "first check that MPI works, with ${LAUNCHER_NAME}")
# The long description; CPack indents it and marks its empty lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "mpi-hello is the program that an MPI launcher starts as every process of a
group: rank 0 counts the group and sends a greeting to rank 1, which prints
it. mpi-hello-check runs it on this machine, over a list of hosts (entered
with ssh) or in a Slurm allocation, proves where every rank ran and every
byte it wrote, and names the host or the link that fails.

This package is built for ${LAUNCHER_NAME}. It installs mpi-hello.${deb_suffix}
and mpi-hello-check.${deb_suffix}; mpi-hello and mpi-hello-check are
alternatives, which follow the machine's own MPI launcher (mpirun).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3 (>= 3.11)")
if(launcher_package)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${launcher_package}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS openssh-client)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS slurm-client)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb_stage}/control/postinst
                                       ${deb_stage}/control/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL debian)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
include(CPack)
