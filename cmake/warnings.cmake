# Warnings every target of ours builds clean with.
function(velko_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra              # the usual suspects
        -Wconversion               # silent narrowing of register words and floats
        -Wnon-virtual-dtor         # devices are destroyed through host base pointers
        -Wsuggest-override         # every override of a host slot says so
    )
endfunction()
