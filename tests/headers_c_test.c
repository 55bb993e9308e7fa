/* Every public header compiles as plain C11, and a C program links and runs
 * against the shared library alone. */
#include <veskutils.h>

#include <string.h>

int main(void) {
    msg_request request;
    memset(&request, 0, sizeof request);
    request.type = MSG_TYPE_KEEPALIVE;
    return strcmp(log_strerror(SUCCESS), "SUCCESS") == 0 ? 0 : 1;
}
