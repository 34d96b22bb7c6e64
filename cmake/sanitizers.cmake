# VELKO_SANITIZE=address,undefined or thread: instrument everything we build.
if(VELKO_SANITIZE)
    add_compile_options(-fsanitize=${VELKO_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${VELKO_SANITIZE})
    # Reports name file and line: line tables at least, where the build type
    # brings no debug information of its own.
    if(NOT CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
        add_compile_options(-g1)
    endif()
    if(VELKO_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()
