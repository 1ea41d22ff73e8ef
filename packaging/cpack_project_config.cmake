# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE).
string(STRIP "${CPACK_KAVEX_BUILD}" kavex_build)
if(NOT kavex_build MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  message(WARNING "Packaging a \"${kavex_build}\" build: a package for users is built from an "
                  "optimised tree without sanitizers, such as the one scripts/run.sh and "
                  "scripts/test.sh build in build/")
endif()
