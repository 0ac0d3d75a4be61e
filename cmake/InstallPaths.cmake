# Where an installation puts each program, and so what the programs compile in about one another: the helper
# serves only the installed Tarnwick, Tarnwick and the units start the installed helper, Tarnwick loads its
# windows module beside it. GNUInstallDirs' folders may be given relative to the prefix or absolute (as
# distributions pass them); only the FULL forms are used to build a path.
include(GNUInstallDirs)

set(TARNWICK_INSTALLED_APP_PATH "${CMAKE_INSTALL_FULL_BINDIR}/Tarnwick")
set(TARNWICK_HELPER_INSTALL_DIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/tarnwick")
set(TARNWICK_HELPER_EXECUTABLE "${TARNWICK_HELPER_INSTALL_DIR}/pendrake-helper")
set(TARNWICK_MODULE_INSTALL_DIR "${CMAKE_INSTALL_FULL_LIBDIR}/tarnwick")
# Tarnwick finds the module by this path from its own folder, in the build tree as where it is installed.
file(RELATIVE_PATH TARNWICK_WINDOWED_MODULE "${CMAKE_INSTALL_FULL_BINDIR}"
     "${TARNWICK_MODULE_INSTALL_DIR}/tarnwick-windows.so")
cmake_path(ABSOLUTE_PATH TARNWICK_WINDOWED_MODULE BASE_DIRECTORY "${CMAKE_BINARY_DIR}/bin" NORMALIZE
           OUTPUT_VARIABLE tarnwick_built_module)
cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${tarnwick_built_module}" NORMALIZE tarnwick_module_in_build)
if(NOT tarnwick_module_in_build)
  message(FATAL_ERROR "Tarnwick would find its module at ${TARNWICK_WINDOWED_MODULE} from its own folder, "
                      "which leaves the build tree: give CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_BINDIR a common "
                      "parent")
endif()
cmake_path(GET tarnwick_built_module PARENT_PATH TARNWICK_MODULE_BUILD_DIR)

# systemd reads units below /usr/lib, /usr/local/lib and /etc, not below any prefix: a package whose prefix
# is none of these names the unit folder.
set(TARNWICK_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the helper's systemd units are installed (relative to the prefix, or absolute)")
# polkitd reads its actions from this one folder, whatever the installation prefix.
set(TARNWICK_POLKIT_ACTIONS_DIR "/usr/share/polkit-1/actions" CACHE STRING
    "Where the helper's polkit action is installed")
