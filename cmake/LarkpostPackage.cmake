# Installation and the Debian package: the two programs in bin/, nothing
# else of the build (the libraries are static and private to them), with a
# README for users and the licence.
#   cmake --install build [--prefix DIR]
#   cpack --config build/CPackConfig.cmake     (build/larkpost-mcp_VERSION_ARCH.deb)

include(GNUInstallDirs)

set(LARKPOST_HOMEPAGE "https://github.com/larkpost/larkpost-mcp")
set(CPACK_PACKAGE_CONTACT "larkpost developers <dev@larkpost.invalid>")

install(TARGETS larkpost-mcp larkpost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The installed README: the source tree's, less the sections about building,
# the sandbox and the benchmarks (nothing of which is installed), with links
# into the tree pointing at this version's files on the project's site.
function(larkpost_user_readme out)
  set(drop "Two commands" "Install" "Try it by hand" "Performance")
  file(READ ${CMAKE_SOURCE_DIR}/README.md text)
  set(kept "")
  set(rest "${text}")
  set(keep TRUE)
  while(TRUE)
    string(FIND "${rest}" "\n## " at)
    if(at EQUAL -1)
      if(keep)
        string(APPEND kept "${rest}")
      endif()
      break()
    endif()
    math(EXPR next "${at} + 1")
    string(SUBSTRING "${rest}" 0 ${next} section)
    if(keep)
      string(APPEND kept "${section}")
    endif()
    string(SUBSTRING "${rest}" ${next} -1 rest)
    string(REGEX MATCH "^## ([^\n]*)" heading "${rest}")
    set(heading "${CMAKE_MATCH_1}")
    set(keep TRUE)
    foreach(d IN LISTS drop)
      if(heading MATCHES "^${d}")
        set(keep FALSE)
      endif()
    endforeach()
  endwhile()
  string(REGEX REPLACE "\\]\\(((docs|bench|sandbox|scripts)/[^)]*)\\)"
         "](${LARKPOST_HOMEPAGE}/blob/v${PROJECT_VERSION}/\\1)" kept "${kept}")
  file(WRITE ${out} "${kept}")
endfunction()
larkpost_user_readme(${CMAKE_BINARY_DIR}/package/README.md)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE)
install(FILES ${CMAKE_BINARY_DIR}/package/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The licence as Debian's machine-readable copyright file: the MIT text of
# LICENSE under the name Debian gives it (Expat), each line indented and
# blank lines as " .".
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE license_lines)
set(license_body "")
set(in_body FALSE)
foreach(l IN LISTS license_lines)
  if(l MATCHES "^Copyright \\(c\\) (.*)$")
    set(copyright "${CMAKE_MATCH_1}")
    set(in_body TRUE)
  elseif(in_body)
    if(l STREQUAL "")
      string(APPEND license_body " .\n")
    else()
      string(APPEND license_body " ${l}\n")
    endif()
  endif()
endforeach()
if(NOT copyright)
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line")
endif()
string(REGEX REPLACE "^ \\.\n" "" license_body "${license_body}")
file(WRITE ${CMAKE_BINARY_DIR}/package/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: larkpost-mcp
Upstream-Contact: ${CPACK_PACKAGE_CONTACT}
Source: ${LARKPOST_HOMEPAGE}

Files: *
Copyright: ${copyright}
License: Expat
${license_body}")
install(FILES ${CMAKE_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A native package's changelog, which Debian's policy asks of every package:
# one entry for this version (the date honours SOURCE_DATE_EPOCH), gzip -9n
# so that the file has no time stamp of its own.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_BINARY_DIR}/package/changelog
"larkpost-mcp (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${CPACK_PACKAGE_CONTACT}  ${changelog_date}
")
execute_process(COMMAND gzip -9nc INPUT_FILE ${CMAKE_BINARY_DIR}/package/changelog
                OUTPUT_FILE ${CMAKE_BINARY_DIR}/package/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_BINARY_DIR}/package/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME larkpost-mcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "larkpost")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "email mailbox and ecash wallet for AI agents, as an MCP tool server")
set(CPACK_PACKAGE_DESCRIPTION
    "larkpost-mcp gives an AI agent an email mailbox of its own, served as an MCP
tool server over standard input and output: disposable addresses for sign-ups,
waiting for one-time codes, reading and sending mail, and a small built-in
Cashu ecash wallet that pays for what costs sats within limits the principal
sets. The agent's identity is one Nostr key; there is no account and no
password. The package also holds larkpost, the principal's command for the
key and the wallet.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
# The package and cpack's work tree go into the build directory, not into
# whatever directory cpack runs in (the source tree, usually).
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LARKPOST_HOMEPAGE}")
set(CPACK_STRIP_FILES ON)

# libcurl is opened with dlopen on the first request (so that start-up does
# not pay for it), which dpkg-shlibdeps cannot see: it is named here, at the
# first version with CURLOPT_PROTOCOLS_STR.
set(larkpost_dlopened "libcurl4 (>= 7.85.0)")
# The linked libraries, at the least versions Debian 12's symbol files give
# for what we use; dpkg-shlibdeps works them out from the binaries where it is
# installed (it comes with dpkg-dev), and this list stands in where it is not.
set(larkpost_linked
    "libc6 (>= 2.34)" "libsecp256k1-1 (>= 0.2.0)" "libsodium23 (>= 1.0.14)")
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
