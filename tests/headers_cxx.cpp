// Every public header compiles on its own as C++ under -Wpedantic -Werror (the build makes one
// unit per header, beside this one), and a C++ program links and runs against the shared
// library alone.
#include <veskutils.h>

#include <cstring>

int main() {
    msg_request request;
    std::memset(&request, 0, sizeof request);
    request.type = MSG_TYPE_KEEPALIVE;
    return std::strcmp(log_strerror(SUCCESS), "SUCCESS") == 0 ? 0 : 1;
}
