# Writes OUT, a header naming the build: the project's VERSION and the commit of SOURCE_DIR
# ("unknown" outside a git checkout). Run at every build; the file changes only when they do,
# so only what includes it is rebuilt, and two builds of one commit hold the same bytes.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR commit STREQUAL "")
  set(commit unknown)
endif()
file(WRITE "${OUT}.new"
     "// Made by cmake/build-info.cmake.\n#pragma once\n\n"
     "#define SERVICE_BUILD_VERSION \"${VERSION}\"\n"
     "#define SERVICE_BUILD_COMMIT \"${commit}\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
