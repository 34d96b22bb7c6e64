# VELKO_SANITIZE=address,undefined or thread: instrument everything we build.
if(VELKO_SANITIZE)
    add_compile_options(-fsanitize=${VELKO_SANITIZE} -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=${VELKO_SANITIZE})
    if(VELKO_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize-recover=undefined)
    endif()
endif()
