# Warnings and hardening of the project's own targets: vesk_harden(TARGET).
set(VESK_WARNINGS -Wall -Wextra -Werror)
set(VESK_HARDENING -fstack-protector-strong -ftrapv)

function(vesk_harden target)
    target_compile_options(${target} PRIVATE ${VESK_WARNINGS} ${VESK_HARDENING}
        $<$<AND:$<NOT:$<CONFIG:Debug>>,$<STREQUAL:${VESK_SANITIZE},>>:-D_FORTIFY_SOURCE=2>)
    target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endfunction()
