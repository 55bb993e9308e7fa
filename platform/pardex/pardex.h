/* Service control: tells the service manager that a daemon is ready. */
#ifndef PARDEX_H
#define PARDEX_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sends "READY=1" to the datagram socket named by NOTIFY_SOCKET (a path, or
 * "@name" for the abstract namespace). Returns 1 on success, 0 when the
 * variable is unset or the send fails. */
int pardex_notify_ready(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PARDEX_H */
