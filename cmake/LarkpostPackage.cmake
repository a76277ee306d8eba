# Installation and the Debian package: the two programs in bin/, nothing
# else of the build (the libraries are static and private to them).
#   cmake --install build [--prefix DIR]
#   cpack --config build/CPackConfig.cmake     (larkpost-mcp_VERSION_ARCH.deb)

include(GNUInstallDirs)

install(TARGETS larkpost-mcp larkpost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkpost-mcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "larkpost")
set(CPACK_PACKAGE_CONTACT "larkpost developers <dev@larkpost.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "email mailbox and ecash wallet for AI agents, as an MCP tool server")
set(CPACK_PACKAGE_DESCRIPTION
    "larkpost-mcp gives an AI agent an email mailbox of its own, served as an MCP
tool server over standard input and output: disposable addresses for sign-ups,
waiting for one-time codes, reading and sending mail, and a small built-in
Cashu ecash wallet that pays for what costs sats within limits the principal
sets. The agent's identity is one Nostr key; there is no account and no
password. The package also holds larkpost, the principal's command for the
key and the wallet.")
if(EXISTS ${CMAKE_SOURCE_DIR}/LICENSE)
  set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/larkpost/larkpost-mcp")
set(CPACK_STRIP_FILES ON)

# libcurl is opened with dlopen on the first request (so that start-up does
# not pay for it), which dpkg-shlibdeps cannot see: it is named here, at the
# first version with CURLOPT_PROTOCOLS_STR.
set(larkpost_dlopened "libcurl4 (>= 7.85.0)")
# The linked libraries, at the least versions Debian 12's symbol files give
# for what we use; dpkg-shlibdeps works them out from the binaries where it is
# installed (it comes with dpkg-dev), and this list stands in where it is not.
set(larkpost_linked
    "libc6 (>= 2.34)" "libsecp256k1-1 (>= 0.2.0)" "libsodium23 (>= 1.0.14)" "libssl3 (>= 3.0.0)")
if(NOT LARKPOST_STATIC_CXX_RUNTIME)
  list(APPEND larkpost_linked "libgcc-s1 (>= 3.0)" "libstdc++6 (>= 12)")
endif()
find_program(LARKPOST_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LARKPOST_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${larkpost_dlopened}")
else()
  list(PREPEND larkpost_linked "${larkpost_dlopened}")
  list(JOIN larkpost_linked ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()

include(CPack)
