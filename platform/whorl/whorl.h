/* Crash handler: keeps the process's last error message and, when the
 * process dies of a fatal signal, writes it to standard error before the
 * default action (core dump, exit status) runs. */
#ifndef WHORL_H
#define WHORL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT under
 * `name`, which must stay valid for the life of the process. Returns 0, or
 * -1 when a handler cannot be installed. */
int install_crash_handler(const char* name);

/* Sets the message reported on a crash (printf-like; cut to the internal
 * buffer). Thread-safe against other callers serialised by the caller;
 * returns the length stored, or -1. */
int crash_set_errormsg(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* WHORL_H */
