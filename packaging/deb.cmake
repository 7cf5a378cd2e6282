# The Debian package, made by cpack -G DEB from a build configured with
# -DIMAGEGRAFT_DEB=ON: the imagegraft command and its man page, and the Octave modules
# with their help files in the folder Octave searches first by default, so that a new
# Octave session finds them with no addpath and no pkg load.

find_program(OCTAVE_CONFIG octave-config)
if(NOT OCTAVE_CONFIG)
  message(FATAL_ERROR "the Debian package needs octave-config (install octave-dev)")
endif()
execute_process(COMMAND ${OCTAVE_CONFIG} --oct-site-dir OUTPUT_VARIABLE octaveSiteDir
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${OCTAVE_CONFIG} --version OUTPUT_VARIABLE octaveVersion
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT octaveSiteDir MATCHES "^/usr/")
  message(FATAL_ERROR "Octave's site folder ${octaveSiteDir} is not under /usr")
endif()
# The help file goes beside its module: Octave takes the help of a compiled function
# only from a .m file in the same folder.
string(REGEX REPLACE "^/usr/" "" octaveSiteDir "${octaveSiteDir}")
set(IMAGEGRAFT_OCTAVE_DIR "${octaveSiteDir}" CACHE STRING "" FORCE)
# Debian's libc stays shared, so that its security updates reach the command.
set(IMAGEGRAFT_COMMAND_LINK runtime CACHE STRING "" FORCE)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION share/doc/imagegraft RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME imagegraft)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "graft a model file into the model section of a boot image")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "Overwrites the start of a boot image's first stored section named model.dlm\n"
       "with a model file's bytes, in place, when they fit; every other byte and the\n"
       "image's length stay as they were, and a refused graft changes nothing. Holds\n"
       "the imagegraft command (graft, check, list, extract) and the GNU Octave\n"
       "functions imagegraft and imagegraft_sections.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The imagegraft developers")
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The modules are built for this Octave and installed in its own versioned folder.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "octave (>= ${octaveVersion}), octave (<< ${octaveVersion}.~)")
include(CPack)
