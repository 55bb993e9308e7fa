/* A program outside the project that uses the installed library. */
#include <veskutils.h>

#include <string.h>

int main(void) {
    if (strcmp(log_strerror(SUCCESS), "SUCCESS") != 0 || strcmp(log_strerror(14), "UNKNOWN") != 0) return 1;
    return quenvale_endpoint() != NULL ? 0 : 1;
}
